#pragma once
#include <atomic>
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
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// The regular files of a walk read and hashed on threads of their own while
// the walk goes on. Only the reading runs there: each file's entry is begun
// and finished on the walking thread, in walk order, so the memory the
// entries keep comes from one place. Entries are handed on in the order the
// walk met their items, whatever order the threads finish in, and at most
// `window` items are held at once, so a walk of any size keeps a bounded
// backlog. Used by one walking thread; `read` runs on the worker threads.
class WalkFileWorkers {
public:
    using Read = std::function<FileSystemSource::WalkedFile(const std::string& path, const FileInfo& info)>;
    // Finishes a begun entry with what `read` gave (the callable returns it,
    // or throws what `read` threw); nothing: the file is dropped.
    using Finish = std::function<std::optional<ManifestEntry>(
        ManifestEntry begun, const std::function<FileSystemSource::WalkedFile()>& read)>;
    // Receives every entry in walk order, on the walking thread.
    using Sink = std::function<void(ManifestEntry entry, const std::string& path)>;

    WalkFileWorkers(std::size_t threads, std::size_t window, Read read, Finish finish, Sink sink);
    // Stops the threads; items not handed on by then are dropped.
    ~WalkFileWorkers();
    WalkFileWorkers(const WalkFileWorkers&) = delete;
    WalkFileWorkers& operator=(const WalkFileWorkers&) = delete;

    // A regular file for a worker to read, with its begun entry.
    void submit(std::string path, FileInfo info, ManifestEntry begun);
    // An entry already built, handed on after everything submitted before it.
    void ready(ManifestEntry entry, std::string path);
    // Waits for every item and hands it on. What `finish` throws is thrown
    // here, in its item's turn.
    void finish();

private:
    struct Item {
        std::string path;
        FileInfo info;
        std::optional<ManifestEntry> entry;  // begun, or (not read) complete
        bool toRead = false;
        FileSystemSource::WalkedFile read;
        std::exception_ptr error;  // of `read`
        std::atomic<bool> done{false};  // set last, by whoever built the entry
    };

    void run();
    void flush();
    void handOn(bool wait);

    Read read_;
    Finish finish_;
    Sink sink_;
    std::size_t window_;
    std::deque<Item> items_;          // walk order; only the walking thread adds and removes
    std::vector<Item*> batch_;        // submitted, not yet offered to the workers
    std::deque<Item*> queue_;         // offered, under mutex_
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable item_done_;
    std::atomic<bool> waiting_{false};  // the walking thread waits for the oldest item
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvo
