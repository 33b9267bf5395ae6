#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// The regular files of a walk read and hashed on threads of their own while
// the walk goes on. Entries are handed on in the order the walk met their
// items, whatever order the threads finish in, and at most `window` items are
// held at once, so a walk of any size keeps a bounded backlog. Used by one
// walking thread; `work` runs on the worker threads.
class WalkFileWorkers {
public:
    // The entry of one regular file (nothing: the file is dropped).
    using Work = std::function<std::optional<ManifestEntry>(const std::string& path, const FileInfo& info,
                                                            std::string entryId)>;
    // Receives every entry in walk order, on the walking thread.
    using Sink = std::function<void(ManifestEntry entry, const std::string& path)>;

    WalkFileWorkers(std::size_t threads, std::size_t window, Work work, Sink sink);
    // Stops the threads; items not handed on by then are dropped.
    ~WalkFileWorkers();
    WalkFileWorkers(const WalkFileWorkers&) = delete;
    WalkFileWorkers& operator=(const WalkFileWorkers&) = delete;

    // A regular file whose entry a worker builds.
    void submit(std::string path, FileInfo info, std::string entryId);
    // An entry already built, handed on after everything submitted before it.
    void ready(ManifestEntry entry, std::string path);
    // Waits for every item and hands it on. A failure of `work` (other than
    // what it turns into an entry) is thrown here, in its item's turn.
    void finish();

private:
    struct Item {
        std::string path;
        FileInfo info;
        std::string entryId;
        std::optional<ManifestEntry> entry;
        std::exception_ptr error;
        bool done = false;  // under mutex_
    };

    void run();
    void flush();
    void handOn(bool wait);

    Work work_;
    Sink sink_;
    std::size_t window_;
    std::deque<Item> items_;          // walk order; only the walking thread adds and removes
    std::vector<Item*> batch_;        // submitted, not yet offered to the workers
    std::deque<Item*> queue_;         // offered, under mutex_
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable item_done_;
    bool waiting_ = false;  // the walking thread waits for the oldest item
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvo
