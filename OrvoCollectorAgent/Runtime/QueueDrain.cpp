#include "OrvoCollectorAgent/Runtime/QueueDrain.h"

#include <optional>
#include <vector>

namespace orvo {

QueueDrain::Result QueueDrain::run(const std::set<Tier>& allowed, std::int64_t limit) const noexcept {
    Result result;
    std::vector<CollectorStore::QueueItem> rows;
    try {
        rows = store->queue({Tier::T1, Tier::T2, Tier::T3}, {EntryState::declared, EntryState::uploaded}, limit);
    } catch (...) {
        return {};
    }
    for (const auto& row : rows) {
        if (!allowed.count(row.tier)) {
            ++result.waiting;
            continue;
        }
        if (!row.manifestID || !row.ordinal) continue;
        std::optional<ManifestEntry> entry;
        try {
            CollectorStore::Lock held(store->lock());
            entry = store->entryLocked(held, row.entryID);
        } catch (...) {
            continue;
        }
        if (!entry) continue;
        if (shouldStop && shouldStop()) break;

        ++result.sent;
        const FreezePlan::Outcome outcome = transfer.send(*entry, *row.manifestID, *row.ordinal, row);
        switch (outcome.outcomeCase()) {
        case FreezePlan::Outcome::Case::held:
        case FreezePlan::Outcome::Case::verified: ++result.verified; break;
        case FreezePlan::Outcome::Case::withheld: ++result.withheld; break;
        case FreezePlan::Outcome::Case::notCounted: break;  // still queued for a later drain
        }
        result.released += static_cast<std::int64_t>(janitor.release({row.entryID}, *store));
    }
    return result;
}

}  // namespace orvo
