#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// The regular files of a walk turned into entries on threads of their own
// while the walk goes on: each file is opened, sniffed, hashed, its
// attributes read and its entry built where it was read, so the walking
// thread only lists folders and stats items. Entries are handed on in the
// order the walk met their items, whatever order the threads finish in, and
// at most `window` items are held at once, so a walk of any size keeps a
// bounded backlog. Entries are built without an identifier: the sink gives
// each its identifier in walk order. Used by one walking thread; `build` runs
// on the worker threads, `sink` on the walking thread.
class WalkFileWorkers {
public:
    // One item's outcome: its entry (without an identifier), or nothing when
    // the item is dropped. `identified`: the item takes an identifier in its
    // turn, as it would had it been built in walk order (an entry begun and
    // then dropped still took one).
    struct Built {
        std::optional<ManifestEntry> entry;
        bool identified = false;
    };
    using Build = std::function<Built(const std::string& path, const FileInfo& info)>;
    using Sink = std::function<void(Built built, const std::string& path)>;

    WalkFileWorkers(std::size_t threads, std::size_t window, Build build, Sink sink);
    // Stops the threads; items not handed on by then are dropped.
    ~WalkFileWorkers();
    WalkFileWorkers(const WalkFileWorkers&) = delete;
    WalkFileWorkers& operator=(const WalkFileWorkers&) = delete;

    // A regular file for a worker to build.
    void submit(std::string path, FileInfo info);
    // An item already built, handed on after everything submitted before it.
    void ready(Built built, std::string path);
    // Waits for every item and hands it on. What `build` or `sink` throws is
    // thrown here or from `submit`/`ready`, in its item's turn.
    void finish();

private:
    struct Item {
        std::string path;
        FileInfo info;
        Built built;
        std::exception_ptr error;       // of `build`
        std::atomic<bool> done{false};  // set last (and waited on), by whoever built the item
    };

    void run();
    void stop();
    void flush();
    void handOn(bool wait);

    Build build_;
    Sink sink_;
    std::size_t window_;
    std::deque<Item> items_;    // walk order; only the walking thread adds and removes
    std::vector<Item*> batch_;  // submitted, not yet offered to the workers
    std::deque<Item*> queue_;   // offered, under mutex_
    std::mutex mutex_;
    bool stop_ = false;         // under mutex_
    // Moves on whenever work is offered or the threads are stopped; idle
    // threads wait on it. An atomic wait, not a condition variable: waking
    // them never blocks the walking thread.
    std::atomic<std::uint32_t> offered_{0};
    std::vector<std::thread> threads_;
};

}  // namespace orvo
