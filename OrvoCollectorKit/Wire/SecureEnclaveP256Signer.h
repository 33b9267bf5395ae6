#pragma once
#include <memory>

#include "OrvoCollectorKit/Wire/CollectorSigner.h"

namespace orvo {

// The platform seam of hardware-held P-256 keys. A key is known only by its
// opaque stored form, which only this device's enclave can use. Methods throw
// SignerError. Implementations live with the platform code; tests use fakes.
class SecureEnclave {
public:
    virtual ~SecureEnclave() = default;
    virtual bool isAvailable() const = 0;
    // A new key usable after the first unlock of this device only, with no
    // user-presence or biometry flags; returns its stored form.
    virtual Bytes generateKey() = 0;
    // Throws SignerError(keyRefused) when the stored form is not usable here.
    virtual Bytes publicKeyDER(const Bytes& storedForm) const = 0;
    virtual Bytes sign(const Bytes& storedForm, const Bytes& data) const = 0;
};

// A device key in the Secure Enclave ("secure_enclave" protection). Copying
// the signer does not copy the key.
class SecureEnclaveP256Signer final : public CollectorSigner {
public:
    static bool isAvailable(const SecureEnclave& enclave);
    // A new key; throws SignerError.
    static SecureEnclaveP256Signer generate(std::shared_ptr<SecureEnclave> enclave);
    // Restores a signer from its stored form; throws SignerError(keyRefused).
    SecureEnclaveP256Signer(std::shared_ptr<SecureEnclave> enclave, Bytes dataRepresentation);

    const Bytes& dataRepresentation() const noexcept { return data_; }

    Bytes publicKeyDER() const override { return publicKey_; }
    KeyProtection protection() const override { return KeyProtection::secureEnclave; }
    Bytes sign(const Bytes& data) const override;

private:
    std::shared_ptr<SecureEnclave> enclave_;
    Bytes data_;
    Bytes publicKey_;
};

}  // namespace orvo
