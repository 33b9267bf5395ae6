#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// Sends every queued entry whose tier may move now, tier by tier (T1 before
// T2 before T3, queue order within a tier), up to `inFlight` at once, and
// releases staged copies as entries leave the queue.
struct QueueDrain {
    struct Result {
        std::int64_t sent = 0;
        std::int64_t verified = 0;
        std::int64_t withheld = 0;
        std::int64_t waiting = 0;
        std::int64_t released = 0;
        // An entry whose outcome the store did not take (EntryNotRecordedError):
        // the drain took no further entry, and its caller stops as a pass
        // does when a part's acceptance cannot be recorded.
        std::optional<std::string> notRecorded{};
        bool operator==(const Result&) const = default;
    };

    std::shared_ptr<CollectorStore> store;
    EntryTransfer transfer;
    StagingJanitor janitor;
    // Asked before each entry: true ends the drain there (the device was
    // revoked meanwhile, or the program was told to stop). None: never.
    std::function<bool()> shouldStop;
    // Uploads in flight at once (UploadWorkers); 1 sends one after another
    // on the calling thread. The program sets its --uploads here.
    std::int64_t inFlight = 1;
    // Hears of the reads and uploads that fail and are carried on from.
    CollectorLog log = {};

    // Reads up to `limit` declared or uploaded entries in queue order. Never
    // throws: a queue that cannot be read gives all zeros, an entry that
    // cannot be read is skipped. Returns once every upload it started has
    // been settled in the store, or has failed to be (then `notRecorded`).
    Result run(const std::set<Tier>& allowed, std::int64_t limit) const noexcept;
};

}  // namespace orvo
