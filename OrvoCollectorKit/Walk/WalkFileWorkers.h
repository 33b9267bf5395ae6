#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// The regular files of a walk turned into entries on threads of their own
// while the walk goes on: each file is examined (unless the walking thread
// did), opened, sniffed, hashed, its attributes read and its entry built
// where it was read, so the walking thread only lists folders and applies
// the exclusions. Entries are handed on in the
// order the walk met their items, whatever order the threads finish in, and
// at most `window` items are held at once, so a walk of any size keeps a
// bounded backlog. Files go to the threads in batches taken whole, and a
// thread or the walking thread is woken only when it waits. Entries are built without an identifier: the sink gives
// each its identifier in walk order. Used by one walking thread; `build` runs
// on the worker threads, `sink` on the walking thread.
class WalkFileWorkers {
public:
    // One item's outcome: its entry (without an identifier), or nothing when
    // the item is dropped. `identified`: the item takes an identifier in its
    // turn, as it would had it been built in walk order (an entry begun and
    // then dropped still took one).
    // `folder`: the item was listed as a file but is a folder by the time it
    // was examined; the sink walks into it in its turn.
    struct Built {
        std::optional<ManifestEntry> entry;
        bool identified = false;
        bool folder = false;
    };
    // `info`: the item as the walking thread examined it, or nothing for an
    // item its folder's listing named a regular file, examined by `build`.
    using Build = std::function<Built(const std::string& path, const std::optional<FileInfo>& info)>;
    using Sink = std::function<void(Built built, const std::string& path)>;

    WalkFileWorkers(std::size_t threads, std::size_t window, Build build, Sink sink);
    // Stops the threads; items not handed on by then are dropped.
    ~WalkFileWorkers();
    WalkFileWorkers(const WalkFileWorkers&) = delete;
    WalkFileWorkers& operator=(const WalkFileWorkers&) = delete;

    // A regular file for a worker to build (without `info`: to examine first).
    void submit(std::string path, std::optional<FileInfo> info);
    // An item already built, handed on after everything submitted before it.
    void ready(Built built, std::string path);
    // Waits for every item and hands it on. What `build` or `sink` throws is
    // thrown here or from `submit`/`ready`, in its item's turn.
    void finish();

private:
    struct Item {
        std::string path;
        std::optional<FileInfo> info;
        Built built;
        std::exception_ptr error;           // of `build`
        std::atomic<std::uint32_t> done{0};  // set last (and waited on), by whoever built the item
    };
    // Items submitted one after another, built together by one worker: one
    // lock and one wake-up per batch, not per file.
    static constexpr std::size_t batchSize = 32;
    struct Batch {
        Item* items[batchSize];
        std::size_t count = 0;
    };

    void run();
    void stop();
    void flush();
    void handOn(bool wait);
    // Waits until a worker has built `item`.
    void await(Item& item);
    // An item at the back of the walk order: a spare one when there is one.
    Item& add();

    Build build_;
    Sink sink_;
    std::size_t window_;
    // Walk order; only the walking thread adds and removes. Items handed on
    // are kept as spares, so a walk allocates about a window of them, not
    // one per file.
    std::deque<std::unique_ptr<Item>> items_;
    std::vector<std::unique_ptr<Item>> spares_;
    Batch batch_;               // submitted, not yet offered to the workers
    std::deque<Batch> queue_;   // offered, under mutex_
    std::mutex mutex_;
    bool stop_ = false;         // under mutex_
    // Moves on whenever work is offered or the threads are stopped; idle
    // threads wait on it. An atomic wait, not a condition variable: waking
    // them never blocks the walking thread. Woken only when some thread is
    // idle (`idle_`), one per batch.
    std::atomic<std::uint32_t> offered_{0};
    std::atomic<std::size_t> idle_{0};
    // The item the walking thread waits for, if any: its builder wakes it,
    // and no other item's builder makes a system call for it.
    std::atomic<Item*> awaited_{nullptr};
    std::vector<std::thread> threads_;
};

}  // namespace orvo
