#pragma once
#include <memory>
#include <mutex>

#include "OrvoCollectorAgent/Runtime/DeviceCredential.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"

namespace orvo::pass {

// The device key and credential this run signs and authenticates with. A key
// rotation replaces both at once, and everything that signs (manifests,
// freezes, the heartbeat's pause records) sees the new key from then on.
class CurrentIdentity {
public:
    CurrentIdentity(std::shared_ptr<const CollectorSigner> signer, DeviceCredential credential);

    std::shared_ptr<const CollectorSigner> signer() const;
    DeviceCredential credential() const;
    std::string deviceID() const { return credential().deviceId; }
    void replace(std::shared_ptr<const CollectorSigner> signer, DeviceCredential credential);

    // A signer that always signs with the identity's current key; hand it to
    // objects that keep a signer for their whole life.
    static std::shared_ptr<const CollectorSigner> following(std::shared_ptr<const CurrentIdentity> identity);

private:
    class Following;
    mutable std::mutex mutex_;
    std::shared_ptr<const CollectorSigner> signer_;
    DeviceCredential credential_;
};

}  // namespace orvo::pass
