#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"

#include <algorithm>
#include <utility>

namespace orvo {

namespace {

// Items offered to the workers together: one wake-up per batch, not per file.
constexpr std::size_t batchSize = 16;

}  // namespace

WalkFileWorkers::WalkFileWorkers(std::size_t threads, std::size_t window, Work work, Sink sink)
    : work_(std::move(work)), sink_(std::move(sink)), window_(std::max<std::size_t>(window, batchSize)) {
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

void WalkFileWorkers::submit(std::string path, FileInfo info, std::string entryId) {
    Item& item = items_.emplace_back();
    item.path = std::move(path);
    item.info = std::move(info);
    item.entryId = std::move(entryId);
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
    item.done = true;  // never offered to a worker: no one else sees it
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
    work_available_.notify_all();
}

// Hands on the oldest items that are done; with `wait`, or when the window is
// full, waits for the oldest one first.
void WalkFileWorkers::handOn(bool wait) {
    while (!items_.empty()) {
        Item& front = items_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!front.done) {
                if (!wait && items_.size() < window_) return;
                if (std::find(batch_.begin(), batch_.end(), &front) != batch_.end()) {
                    lock.unlock();
                    flush();
                    lock.lock();
                }
                waiting_ = true;
                item_done_.wait(lock, [&] { return front.done; });
                waiting_ = false;
            }
        }
        std::optional<ManifestEntry> entry = std::move(front.entry);
        const std::exception_ptr error = front.error;
        const std::string path = std::move(front.path);
        items_.pop_front();
        if (error) std::rethrow_exception(error);
        if (entry) sink_(std::move(*entry), path);
        wait = false;
    }
}

void WalkFileWorkers::run() {
    for (;;) {
        Item* item = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_available_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            item = queue_.front();
            queue_.pop_front();
        }
        std::optional<ManifestEntry> entry;
        std::exception_ptr error;
        try {
            entry = work_(item->path, item->info, std::move(item->entryId));
        } catch (...) {
            error = std::current_exception();
        }
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item->entry = std::move(entry);
            item->error = error;
            item->done = true;
            notify = waiting_;
        }
        if (notify) item_done_.notify_one();
    }
}

}  // namespace orvo
