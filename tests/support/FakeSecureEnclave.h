/*
 * Implements SecureEnclave with software P256 keys kept in a map under short byte handles that
 * generateKey returns; publicKeyDER and sign look a handle up and delegate to its key. Two public
 * flags switch availability and key-generation failure.
 */
#pragma once
#include <cstdint>
#include <map>

#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"

namespace orvo::test {

// An enclave stand-in keeping software keys under opaque handles; it can be
// made unavailable or made to fail key generation.
class FakeSecureEnclave final : public SecureEnclave {
public:
    // Affects only what isAvailable reports; generateKey does not check it.
    bool available = true;
    bool failGenerate = false;
    bool isAvailable() const override { return available; }
    Bytes generateKey() override {
        // Throws before any key is stored.
        if (failGenerate) throw SignerError(SignerError::Code::keyGenerationFailed, "no");
        // The handle is the key count plus one, followed by 0xEE, so the first key is {1, 0xEE}
        // and the second is {2, 0xEE}.
        Bytes handle{static_cast<std::uint8_t>(keys_.size() + 1), 0xEE};
        keys_.emplace(handle, SoftwareP256Signer::generate());
        return handle;
    }
    Bytes publicKeyDER(const Bytes& stored) const override { return key(stored).publicKeyDER(); }
    Bytes sign(const Bytes& stored, const Bytes& data) const override { return key(stored).sign(data); }

private:
    const SoftwareP256Signer& key(const Bytes& stored) const {
        auto it = keys_.find(stored);
        // A handle this object did not generate is refused.
        if (it == keys_.end()) throw SignerError(SignerError::Code::keyRefused, "unknown key");
        return it->second;
    }
    std::map<Bytes, SoftwareP256Signer> keys_;
};

}  // namespace orvo::test
