#pragma once
#include <stdexcept>
#include <string>

#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/KeyProtection.h"

namespace orvo {

// A failure of the platform's key operations (bad key bytes, key generation,
// signing, a Secure Enclave that is missing or refuses a key).
class SignerError : public std::runtime_error {
public:
    enum class Code { invalidKey, keyGenerationFailed, signingFailed, unavailable, keyRefused };
    SignerError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// A P-256 signing key, wherever it lives.
class CollectorSigner {
public:
    virtual ~CollectorSigner() = default;

    // DER X.509 SubjectPublicKeyInfo with the uncompressed point.
    virtual Bytes publicKeyDER() const = 0;
    virtual KeyProtection protection() const = 0;
    // Raw ECDSA P-256 signature (r || s, 32 bytes each) over SHA-256 of the data.
    // Throws SignerError.
    virtual Bytes sign(const Bytes& data) const = 0;

    // Lower-case hex SHA-256 of publicKeyDER().
    std::string keyID() const;
};

}  // namespace orvo
