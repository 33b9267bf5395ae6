/*
 * Drains the upload queue. One read takes declared and uploaded rows, which are grouped by tier in
 * queue order. Each tier is then handed to UploadWorkers, whose workers load an entry, send it,
 * release its staged copy and add to one shared result. A tier finishes before the next one
 * starts, and the loop ends early when told to stop or when an outcome could not be recorded.
 */
#include "OrvoCollectorAgent/Runtime/QueueDrain.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

QueueDrain::Result QueueDrain::run(const std::set<Tier>& allowed, std::int64_t limit) const noexcept {
    Result result;
    std::vector<CollectorStore::QueueItem> rows;
    try {
        // Every tier is read, not only the allowed ones, so those held back are counted as
        // waiting; `limit` caps the rows across all tiers together.
        rows = store->queue({Tier::T1, Tier::T2, Tier::T3}, {EntryState::declared, EntryState::uploaded}, limit);
    } catch (...) {
        logCaught(log, "queue.read_failed");
        return {};
    }
    // Tier by tier: the uploads of a later tier start once every entry of the
    // earlier ones has been sent (or has settled); queue order within a tier.
    std::map<Tier, std::vector<CollectorStore::QueueItem>> byTier;
    try {
        for (auto& row : rows) {
            if (!allowed.count(row.tier)) {
                ++result.waiting;
            } else if (row.manifestID && row.ordinal) {
                byTier[row.tier].push_back(std::move(row));
            }
        }
    } catch (...) {
        logCaught(log, "queue.read_failed");
        return {};
    }

    // Workers may run on several threads, so the counters change only under this mutex; the flag
    // is atomic because every worker's continue check reads it.
    std::mutex resultMutex;
    std::atomic<bool> notRecorded = false;
    const UploadWorkers workers{inFlight, log};
    for (const auto& tierEntries : byTier) {
        // Named, not a structured binding: lambdas below capture it.
        const auto& sendable = tierEntries.second;
        const std::size_t taken = workers.run(
            sendable.size(), [this, &notRecorded] { return !notRecorded && !(shouldStop && shouldStop()); },
            [&](std::size_t i) {
                const CollectorStore::QueueItem& row = sendable[i];
                std::optional<ManifestEntry> entry;
                try {
                    // The store lock is held only for this read and is dropped before the send.
                    CollectorStore::Lock held(store->lock());
                    entry = store->entryLocked(held, row.entryID);
                } catch (...) {
                    logCaught(log, "queue.entry_unreadable");
                    return;
                }
                // An entry no longer in the store is skipped and is not counted as sent.
                if (!entry) return;
                {
                    const std::lock_guard counted(resultMutex);
                    ++result.sent;
                }
                FreezePlan::Outcome outcome = FreezePlan::Outcome::notCounted();
                try {
                    outcome = transfer.send(*entry, *row.manifestID, *row.ordinal, row);
                } catch (const EntryNotRecordedError& error) {
                    const std::lock_guard counted(resultMutex);
                    // Only the first entry that failed to be recorded is kept; setting the flag
                    // makes every later check refuse new entries.
                    if (!result.notRecorded) result.notRecorded = error.entryID();
                    notRecorded = true;
                    return;
                }
                const auto released = static_cast<std::int64_t>(janitor.release({row.entryID}, *store, log));
                const std::lock_guard counted(resultMutex);
                switch (outcome.outcomeCase()) {
                case FreezePlan::Outcome::Case::held:
                case FreezePlan::Outcome::Case::verified: ++result.verified; break;
                case FreezePlan::Outcome::Case::withheld: ++result.withheld; break;
                case FreezePlan::Outcome::Case::notCounted: break;  // still queued for a later drain
                }
                result.released += released;
            });
        if (taken < sendable.size() || notRecorded) break;  // told to stop, or the store failed
    }
    return result;
}

}  // namespace orvo
