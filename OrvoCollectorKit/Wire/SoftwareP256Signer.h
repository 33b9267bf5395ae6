#pragma once
#include <memory>

#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/SecretBytes.h"

namespace orvo {

// A P-256 key held in memory ("software" protection). Copies share the key.
class SoftwareP256Signer final : public CollectorSigner {
public:
    // From the 32-byte big-endian private scalar; throws SignerError(invalidKey)
    // unless it is a valid key (1 <= d < n).
    explicit SoftwareP256Signer(const SecretBytes& rawPrivateKey);
    // A new random key.
    static SoftwareP256Signer generate();

    // The 32-byte big-endian private scalar.
    SecretBytes rawRepresentation() const;

    Bytes publicKeyDER() const override;
    KeyProtection protection() const override { return KeyProtection::software; }
    Bytes sign(const Bytes& data) const override;

private:
    struct Key;
    explicit SoftwareP256Signer(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
    std::shared_ptr<const Key> key_;
};

}  // namespace orvo
