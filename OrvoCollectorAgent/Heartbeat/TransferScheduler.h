#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/DeviceConditions.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// Which tiers may move content now (pause flags, the firm's policy and the
// machine's conditions together), and which queued entries to send in which
// order. Lives beside the policy it reads.
struct TransferScheduler {
    struct Decision {
        std::set<Tier> allowed;
        std::vector<CollectorStore::QueueItem> items;  // in sending order
        std::int64_t held = 0;                         // queued, tier not allowed now
        bool operator==(const Decision&) const = default;
    };

    // The most queued entries one decision looks at.
    static constexpr std::int64_t queueWindow = 10000;

    std::shared_ptr<CollectorStore> store;
    std::shared_ptr<const DeviceConditionsProbe> probe;

    // Any pause or a revocation: nothing. Otherwise the conditions' gate within
    // the policy's tiers, narrowed further on battery and on a metered network.
    static std::set<Tier> allowedTiers(const DeviceConditions& conditions, const CollectorPolicy& policy,
                                       const PauseFlags& flags);

    // Reads the policy, the pause flags, the conditions and up to queueWindow
    // declared or uploaded entries; returns at most min(limit, maxParallel)
    // allowed entries, T1 first and in queue order within a tier. Throws what
    // the store throws. `limit` must not be negative.
    Decision decide(std::int64_t limit) const;
};

}  // namespace orvo
