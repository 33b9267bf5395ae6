#pragma once
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"

namespace orvo {

// Linux has no Secure Enclave: the availability check says no, and every key
// operation fails with SignerError(unavailable), so callers fall back to
// software keys.
class LinuxSecureEnclave final : public SecureEnclave {
public:
    bool isAvailable() const override { return false; }
    Bytes generateKey() override;
    Bytes publicKeyDER(const Bytes& storedForm) const override;
    Bytes sign(const Bytes& storedForm, const Bytes& data) const override;
};

}  // namespace orvo
