#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"

#include <algorithm>
#include <utility>

namespace orvo {

namespace {

// Items offered to the workers together, and taken by one worker at a time:
// one lock and wake-up per few files, not per file.
constexpr std::size_t batchSize = 32;
constexpr std::size_t takeAtOnce = 4;

}  // namespace

WalkFileWorkers::WalkFileWorkers(std::size_t threads, std::size_t window, Read read, Finish finish, Sink sink)
    : read_(std::move(read)), finish_(std::move(finish)), sink_(std::move(sink)), window_(std::max<std::size_t>(window, batchSize)) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_available_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

WalkFileWorkers::~WalkFileWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_available_.notify_all();
    for (auto& t : threads_) t.join();
}

void WalkFileWorkers::submit(std::string path, FileInfo info, ManifestEntry begun) {
    Item& item = items_.emplace_back();
    item.path = std::move(path);
    item.info = std::move(info);
    item.entry = std::move(begun);
    item.toRead = true;
    batch_.push_back(&item);
    if (batch_.size() >= batchSize) flush();
    handOn(false);
}

void WalkFileWorkers::ready(ManifestEntry entry, std::string path) {
    if (items_.empty()) {
        sink_(std::move(entry), path);
        return;
    }
    Item& item = items_.emplace_back();
    item.path = std::move(path);
    item.entry = std::move(entry);
    item.done.store(true, std::memory_order_relaxed);  // never offered to a worker: no one else sees it
    handOn(false);
}

void WalkFileWorkers::finish() {
    flush();
    while (!items_.empty()) handOn(true);
}

void WalkFileWorkers::flush() {
    if (batch_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    }
    batch_.clear();
    for (std::size_t i = 0; i < batchSize / takeAtOnce; ++i) work_available_.notify_one();
}

// Hands on the oldest items that are done; with `wait`, or when the window is
// full, waits for the oldest one first.
void WalkFileWorkers::handOn(bool wait) {
    while (!items_.empty()) {
        Item& front = items_.front();
        if (!front.done.load()) {
            if (!wait && items_.size() < window_) return;
            if (std::find(batch_.begin(), batch_.end(), &front) != batch_.end()) flush();
            std::unique_lock<std::mutex> lock(mutex_);
            // Set before the last look at `done`; a worker that finishes after
            // that look sees it and wakes us.
            waiting_.store(true);
            item_done_.wait(lock, [&] { return front.done.load(); });
            waiting_.store(false);
        }
        std::optional<ManifestEntry> entry = std::move(front.entry);
        if (front.toRead) {
            entry = finish_(std::move(*entry), [&front]() -> FileSystemSource::WalkedFile {
                if (front.error) std::rethrow_exception(front.error);
                return std::move(front.read);
            });
        }
        const std::string path = std::move(front.path);
        items_.pop_front();
        if (entry) sink_(std::move(*entry), path);
        wait = false;
    }
}

void WalkFileWorkers::run() {
    Item* taken[takeAtOnce];
    for (;;) {
        std::size_t count = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_available_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            while (count < takeAtOnce && !queue_.empty()) {
                taken[count++] = queue_.front();
                queue_.pop_front();
            }
            if (!queue_.empty()) work_available_.notify_one();
        }
        for (std::size_t i = 0; i < count; ++i) {
            Item* item = taken[i];
            try {
                item->read = read_(item->path, item->info);
            } catch (...) {
                item->error = std::current_exception();
            }
            item->done.store(true);
            if (waiting_.load()) {
                // Taking the lock orders this wake-up after the walking thread's look at `done`.
                { std::lock_guard<std::mutex> lock(mutex_); }
                item_done_.notify_one();
            }
        }
    }
}

}  // namespace orvo
