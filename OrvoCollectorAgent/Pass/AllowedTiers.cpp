/*
 * Works out which tiers may transfer now: it loads the stored collector policy, reads the current
 * device conditions, and hands both, with the pause flags, to TransferScheduler::allowedTiers.
 */
#include "OrvoCollectorAgent/Pass/AllowedTiers.h"

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Heartbeat/TransferScheduler.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::pass {

std::set<Tier> allowedTiersNow(const PassEnvironment& env, const PauseFlags& flags) {
    CollectorPolicy policy;
    try {
        policy = CollectorPolicy::load(*env.store);
    } catch (...) {
        logCaught(env.log, "policy.unread");
        policy = CollectorPolicy::defaultPolicy();
    }
    // Without a conditions source, default-constructed conditions are used.
    const DeviceConditions conditions = env.conditions ? env.conditions->current() : DeviceConditions{};
    return TransferScheduler::allowedTiers(conditions, policy, flags);
}

}  // namespace orvo::pass
