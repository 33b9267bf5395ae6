/*
 * Keeps a signer and a device credential behind one mutex, so that `replace` swaps both together
 * while readers take copies. `following` hands out a signer that asks the identity for its current
 * signer on every call, so whoever holds it signs with whatever `replace` last installed, without
 * being handed a new object.
 */
#include "OrvoCollectorAgent/Pass/CurrentIdentity.h"

namespace orvo::pass {

// Holds its owner through a shared pointer, which keeps the identity alive as long as this signer
// is in use; each method looks up the owner's signer again rather than caching it.
class CurrentIdentity::Following final : public CollectorSigner {
public:
    explicit Following(std::shared_ptr<const CurrentIdentity> owner) : owner_(std::move(owner)) {}
    Bytes publicKeyDER() const override { return owner_->signer()->publicKeyDER(); }
    KeyProtection protection() const override { return owner_->signer()->protection(); }
    Bytes sign(const Bytes& data) const override { return owner_->signer()->sign(data); }

private:
    std::shared_ptr<const CurrentIdentity> owner_;
};

CurrentIdentity::CurrentIdentity(std::shared_ptr<const CollectorSigner> signer, DeviceCredential credential)
    : signer_(std::move(signer)), credential_(std::move(credential)) {}

std::shared_ptr<const CollectorSigner> CurrentIdentity::signer() const {
    const std::lock_guard lock(mutex_);
    return signer_;
}

DeviceCredential CurrentIdentity::credential() const {
    const std::lock_guard lock(mutex_);
    return credential_;
}

// Both fields change under one lock. `signer()` and `credential()` each take the lock on their
// own, though, so two separate reads can come from different replacements.
void CurrentIdentity::replace(std::shared_ptr<const CollectorSigner> signer, DeviceCredential credential) {
    const std::lock_guard lock(mutex_);
    signer_ = std::move(signer);
    credential_ = std::move(credential);
}

std::shared_ptr<const CollectorSigner> CurrentIdentity::following(std::shared_ptr<const CurrentIdentity> identity) {
    return std::make_shared<Following>(std::move(identity));
}

}  // namespace orvo::pass
