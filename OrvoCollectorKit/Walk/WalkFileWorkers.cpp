#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace orvo {

namespace {

// glibc gives each thread a heap of its own and grows it a page at a time,
// each step an mprotect that takes the process's address-space lock. The
// entries built on a worker are kept by the walk, so a worker grew its heap
// thousands of times per walk and stalled the other threads' page faults
// (20,000 mprotect calls for 100,000 files on 6 threads). Room made in one
// go instead: pieces taken at once and given back, all but the last, which
// keeps them from going back to the top of the heap (where they would be
// trimmed and grown again page by page); later allocations are cut from the
// freed stretch. The pages are only touched when used.
class HeapRoom {
public:
    HeapRoom() = default;
    HeapRoom(const HeapRoom&) = delete;
    HeapRoom& operator=(const HeapRoom&) = delete;
    ~HeapRoom() { std::free(keeper_); }

    void make() {
#ifdef __GLIBC__
        constexpr std::size_t room = std::size_t{16} << 20;
        constexpr std::size_t piece = std::size_t{96} << 10;  // below the size malloc maps on its own
        std::free(keeper_);
        keeper_ = nullptr;
        std::vector<void*> pieces;
        pieces.reserve(room / piece);
        for (std::size_t i = 0; i < room / piece; ++i) {
            void* p = std::malloc(piece);
            if (!p) break;
            pieces.push_back(p);
        }
        if (pieces.empty()) return;
        keeper_ = pieces.back();
        pieces.pop_back();
        for (void* p : pieces) std::free(p);
#endif
    }

private:
    void* keeper_ = nullptr;
};

// Entries a worker builds between two rooms: about 1.4 KB each, well inside one.
constexpr std::size_t itemsPerRoom = 8192;

}  // namespace

WalkFileWorkers::WalkFileWorkers(std::size_t threads, std::size_t window, Build build, Sink sink)
    : build_(std::move(build)), sink_(std::move(sink)), window_(std::max<std::size_t>(window, batchSize)) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

WalkFileWorkers::~WalkFileWorkers() { stop(); }

void WalkFileWorkers::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    offered_.fetch_add(1);
    offered_.notify_all();
    for (auto& t : threads_) t.join();
}

WalkFileWorkers::Item& WalkFileWorkers::add() {
    if (spares_.empty()) {
        items_.push_back(std::make_unique<Item>());
    } else {
        items_.push_back(std::move(spares_.back()));
        spares_.pop_back();
    }
    return *items_.back();
}

void WalkFileWorkers::submit(std::string path, std::optional<FileInfo> info) {
    Item& item = add();
    item.path = std::move(path);
    item.info = std::move(info);
    batch_.items[batch_.count++] = &item;
    if (batch_.count == batchSize) flush();
    handOn(false);
}

void WalkFileWorkers::ready(Built built, std::string path) {
    if (items_.empty()) {
        sink_(std::move(built), path);
        return;
    }
    Item& item = add();
    item.path = std::move(path);
    item.built = std::move(built);
    item.done.store(1, std::memory_order_relaxed);  // never offered to a worker: no one else sees it
    handOn(false);
}

void WalkFileWorkers::finish() {
    flush();
    while (!items_.empty()) handOn(true);
}

void WalkFileWorkers::flush() {
    if (batch_.count == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(batch_);
    }
    batch_.count = 0;
    // One batch is one thread's work: one idle thread is woken for it. A
    // thread about to wait sees `offered_` move on and does not.
    offered_.fetch_add(1);
    if (idle_.load() > 0) offered_.notify_one();
}

void WalkFileWorkers::await(Item& item) {
    if (item.done.load(std::memory_order_acquire)) return;
    flush();
    // Said before looking again, so that a builder either sees it and wakes
    // this thread, or had finished before the look.
    awaited_.store(&item);
    while (!item.done.load()) item.done.wait(0);
    awaited_.store(nullptr, std::memory_order_relaxed);
}

// Hands on the oldest items that are done; with `wait`, waits for the
// oldest one first. When the window is full, waits for the middle one, so
// that the walk goes on with half a window to fill rather than one item.
void WalkFileWorkers::handOn(bool wait) {
    if (!wait && items_.size() >= window_) await(*items_[items_.size() / 2]);
    while (!items_.empty()) {
        Item& front = *items_.front();
        if (!front.done.load(std::memory_order_acquire)) {
            if (!wait) return;
            await(front);
        }
        const std::exception_ptr error = std::move(front.error);
        front.error = nullptr;
        Built built = std::move(front.built);
        front.built.entry.reset();
        // Kept as a spare once handed on; its path is lent to the sink.
        std::unique_ptr<Item> done = std::move(items_.front());
        items_.pop_front();
        done->done.store(0, std::memory_order_relaxed);
        if (error) {
            spares_.push_back(std::move(done));
            std::rethrow_exception(error);
        }
        sink_(std::move(built), done->path);
        spares_.push_back(std::move(done));
        wait = false;
    }
}

void WalkFileWorkers::run() {
    std::size_t built = 0;
    HeapRoom room;
    room.make();
    for (;;) {
        // Counted idle before looking, so that work offered after the look
        // wakes this thread (see flush).
        idle_.fetch_add(1);
        const std::uint32_t seen = offered_.load();
        Batch taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            if (!queue_.empty()) {
                taken = queue_.front();
                queue_.pop_front();
            }
        }
        if (taken.count == 0) {
            offered_.wait(seen);
            idle_.fetch_sub(1);
            continue;
        }
        idle_.fetch_sub(1);
        for (std::size_t i = 0; i < taken.count; ++i) {
            Item* item = taken.items[i];
            try {
                item->built = build_(item->path, item->info);
            } catch (...) {
                item->error = std::current_exception();
            }
            item->done.store(1);
            if (awaited_.load() == item) item->done.notify_one();
            if (++built % itemsPerRoom == 0) room.make();
        }
    }
}

}  // namespace orvo
