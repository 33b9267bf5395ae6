/*
 * Decides what may be sent now. allowedTiers merges the pause flags, the policy and the device
 * conditions into a set of tiers. decide reads the policy, the flags, the conditions and the queue
 * fresh from the store on each call, keeps the entries whose tier is allowed, orders them by tier
 * and cuts them to the cap.
 */
#include "OrvoCollectorAgent/Heartbeat/TransferScheduler.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Walk/TransferGate.h"

namespace orvo {

namespace {

// Needs both inputs sorted, which std::set guarantees; if either side is empty, the result is
// empty.
std::set<Tier> intersect(const std::set<Tier>& a, const std::set<Tier>& b) {
    std::set<Tier> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

std::set<Tier> TransferScheduler::allowedTiers(const DeviceConditions& conditions, const CollectorPolicy& policy,
                                               const PauseFlags& flags) {
    // Any single flag empties the set before the policy or the conditions are looked at.
    if (flags.custodianPaused || flags.firmPaused || flags.revoked || flags.portalPaused) return {};
    std::set<Tier> allowed = TransferGate::allowedTiers(conditions, policy.allowedTiers);
    // Battery and metered narrowing stack: on battery over a metered network, only tiers in both
    // lists survive.
    if (conditions.onBattery) allowed = intersect(allowed, policy.batteryTiers);
    if (conditions.meteredNetwork) allowed = intersect(allowed, policy.meteredTiers);
    return allowed;
}

TransferScheduler::Decision TransferScheduler::decide(std::int64_t limit) const {
    const CollectorPolicy policy = CollectorPolicy::load(*store);
    const PauseFlags flags = PauseController(store).flags();
    const DeviceConditions conditions = probe->current();

    Decision decision;
    decision.allowed = allowedTiers(conditions, policy, flags);
    // A negative limit becomes 0, giving no items; for example, limit 8 with maxParallel 3 gives a
    // cap of 3.
    std::int64_t cap = std::max<std::int64_t>(limit, 0);
    if (policy.maxParallel) cap = std::min(cap, *policy.maxParallel);

    std::vector<CollectorStore::QueueItem> queued =
        store->queue({Tier::T1, Tier::T2, Tier::T3}, {EntryState::declared, EntryState::uploaded}, queueWindow);

    // The queue is already in store order, so a stable sort by tier keeps that
    // order within each tier.
    std::vector<CollectorStore::QueueItem> kept;
    for (auto& item : queued)
        if (decision.allowed.count(item.tier)) kept.push_back(std::move(item));
    // Counts only the entries within the window, not queued entries beyond queueWindow.
    decision.held = static_cast<std::int64_t>(queued.size() - kept.size());
    std::stable_sort(kept.begin(), kept.end(),
                     [](const CollectorStore::QueueItem& a, const CollectorStore::QueueItem& b) {
                         // Tiers are compared by their text, not by their enum values.
                         return text(a.tier) < text(b.tier);
                     });
    // The cut comes after the sort, so it drops the entries that sort last by tier.
    if (static_cast<std::int64_t>(kept.size()) > cap) kept.resize(static_cast<std::size_t>(cap));
    decision.items = std::move(kept);
    return decision;
}

}  // namespace orvo
