#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

class IndexFeeder;
class OnDeviceIndex;

// Index work gathered while a pass walks and done after it, so that text
// extraction never holds up the walk, the manifests or the uploads. A staged
// file that an upload or the source removes meanwhile stays readable: it is
// hard-linked into `holdFolder` (0700) when queued, or, where that cannot be,
// held open (a bounded number of descriptors). An item of the file walk read
// by its raw path is the custodian's own file and is never linked (that
// would change its metadata): it is held open. Past that bound the file is
// remembered by its path and identity (device, inode, size, modification
// time) and reopened after the pass, never through a link; a file that is no
// longer the one queued is left out and `changed` hears of it once.
// Only the head of the queue stays in memory: past `keptInMemory` items the
// work is written to an unnamed file in `holdFolder` and read back in batches,
// so a walk of a million files does not grow the process by a million entries.
// The file is gone with the process, as the queue always was.
class IndexQueue {
public:
    static constexpr std::size_t maxHeldOpen = 256;
    static constexpr std::size_t batchSize = 64;
    static constexpr std::size_t defaultKeptInMemory = 1024;
    // Told the entry id of an item whose file changed or went before it was indexed.
    using Changed = std::function<void(const std::string& entryID)>;

    // Makes `holdFolder` (a folder inside the state folder) and empties it of
    // what an earlier run left. Throws FileSystemError when it is a link, not
    // a folder, or not this user's (EACCES): nothing in it is touched then.
    IndexQueue(std::shared_ptr<OnDeviceIndex> index, std::shared_ptr<const IndexFeeder> feeder, std::string holdFolder,
               Changed changed = {}, std::size_t keptInMemory = defaultKeptInMemory);
    ~IndexQueue();
    IndexQueue(const IndexQueue&) = delete;
    IndexQueue& operator=(const IndexQueue&) = delete;

    // Queues the entries; `contentRefs` maps entry ids to their staged files. Never throws.
    void add(const std::vector<ManifestEntry>& entries, const std::map<std::string, std::string>& contentRefs) noexcept;
    // Indexes what is queued, oldest first, until `stopped` says so between
    // batches (the rest stays queued). Gives the items written. Never throws.
    std::int64_t drain(const std::function<bool()>& stopped = {}) noexcept;
    // What is queued, the items a drain has in hand included: those are
    // still to index until each is written.
    std::size_t pending() const;

private:
    struct Work {
        ManifestEntry entry;
        std::optional<std::string> heldPath;  // a link in the hold folder
        std::optional<std::string> path;      // a file that stays where it is, reopened by path
        std::shared_ptr<FileDescriptor> open;
        FileStamp identity;                   // of `path` when queued; its change time is not compared
    };

    // The stamp of an open regular file; none for anything else.
    static std::optional<FileStamp> identityOf(int fd);
    // Reopens a queued path: none when it is gone or no longer the file queued.
    static std::shared_ptr<FileDescriptor> reopen(const Work& work);
    // Removes a held link through the held folder.
    void unhold(const std::string& heldPath) const noexcept;

    // The spilled tail, oldest first. Each record is its length (4 bytes,
    // little-endian) and then the work: how its file is held, its fields and
    // the entry's canonical JSON. A descriptor held open stays in `spilledOpen_`
    // under a number the record carries. False when nothing could be written
    // (the work then stays in memory).
    bool spill(const Work& work);
    bool flushSpill();
    // Up to `most` spilled items, oldest first; one that cannot be read back is dropped.
    void readSpilled(std::size_t most, std::vector<Work>& into);
    bool fill(std::size_t bytes);

    std::shared_ptr<OnDeviceIndex> index_;
    std::shared_ptr<const IndexFeeder> feeder_;
    CollectorLog log_;  // the index's
    std::string holdFolder_;
    FileDescriptor hold_;  // the hold folder, opened without following links
    Changed changed_;
    mutable std::mutex lock_;
    std::deque<Work> queue_;
    std::size_t keptInMemory_;
    std::size_t heldOpen_ = 0;
    std::uint64_t nextHold_ = 0;
    FileDescriptor spill_;
    std::string spillOut_;        // written records not yet in the file
    std::uint64_t spillEnd_ = 0;  // bytes in the file
    std::uint64_t spillRead_ = 0; // bytes of the file read back
    std::string spillIn_;         // read from the file, not yet taken
    std::size_t spillInAt_ = 0;
    std::size_t spilled_ = 0;     // items written and not yet read back
    std::size_t inHand_ = 0;      // items a drain took and has not finished
    std::uint64_t nextSpilledOpen_ = 0;
    std::map<std::uint64_t, std::shared_ptr<FileDescriptor>> spilledOpen_;
};

}  // namespace orvo
