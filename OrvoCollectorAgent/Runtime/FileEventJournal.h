#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/FileChange.h"
#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"

namespace orvo {

// The durable re-walk plan of file events, kept in the queue store
// (CollectorStore::fileEventRecordLocked) so that events survive a busy, sleeping or stopped agent. The stream
// records its batches here; the agent loop reads the plan, re-walks it and
// says what it covered. The journal never walks or wakes anybody itself.
//
// `record` and `markRewalked` each hold the store's lock across their read,
// fold and write, so a batch recorded on the stream's thread can never fall
// between the loop's read of the plan and its write-back.
class FileEventJournal {
public:
    // The store's names of the journal's three values (tests lay down old or
    // damaged ones through them).
    static constexpr const char* lastEventIDKey = MetaKeys::fileEventsLastEventID;
    static constexpr const char* pendingKey = MetaKeys::fileEventsPending;
    static constexpr const char* fullKey = MetaKeys::fileEventsFull;
    static constexpr std::size_t maxPendingRoots = RewalkPlan::maxPendingRoots;

    // `scopeRoots`: the scope's file roots as absolute paths, in scope order;
    // one trailing "/" is removed from each ("/" stays).
    FileEventJournal(std::shared_ptr<CollectorStore> store, std::vector<std::string> scopeRoots);

    const std::shared_ptr<CollectorStore>& store() const noexcept { return store_; }
    const std::vector<std::string>& scopeRoots() const noexcept { return scopeRoots_; }

    // The highest event id recorded so far; none before the first, or when
    // the stored text is not an unsigned decimal. Throws store errors.
    std::optional<std::uint64_t> lastEventID() const;
    // The pending plan, or none when nothing is pending. Throws store errors.
    std::optional<RewalkPlan> pendingPlan() const;
    // Folds one batch into the plan and the last event id; true when the plan
    // changed. An empty batch reads and writes nothing. Throws store errors.
    bool record(const std::vector<FileChange>& changes) const;
    // Removes from the plan what a re-walk covered: `full` or the re-walked
    // `roots`, with `lastEventIDBefore` the id lastEventID gave before the
    // re-walk began. When no event was recorded since, the whole plan is
    // cleared; otherwise a full plan, or any root the re-walk did not cover,
    // stays pending. Throws store errors.
    void markRewalked(bool full, const std::vector<std::string>& roots,
                      std::optional<std::uint64_t> lastEventIDBefore) const;

private:
    std::optional<std::uint64_t> lastEventIDLocked(const CollectorStore::Lock& held) const;
    std::optional<RewalkPlan> pendingPlanLocked(const CollectorStore::Lock& held) const;
    void persistLocked(const CollectorStore::Lock& held, bool full, const std::vector<std::string>& roots,
                       std::uint64_t lastEventID) const;

    std::shared_ptr<CollectorStore> store_;
    std::vector<std::string> scopeRoots_;
};

}  // namespace orvo
