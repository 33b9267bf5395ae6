/*
 * Runs drains of the shared queue on one background thread, woken by request() and ended by
 * stop(). All coordination goes through lock_ and changed_, which wakes both the thread and
 * waitIdle callers. Each round clears the request, begins a worker run and drains until it is
 * stopped or past the deadline.
 */
#include "OrvoCollectorAgent/Index/IndexDrainer.h"

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexQueue.h"

namespace orvo {

IndexDrainer::IndexDrainer(std::shared_ptr<IndexQueue> queue, std::shared_ptr<ExtractionWorker> worker,
                           Clock::duration budget)
    : queue_(std::move(queue)), worker_(std::move(worker)), budget_(budget) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

IndexDrainer::~IndexDrainer() { end(); }

void IndexDrainer::end() noexcept {
    stop();
    // Joined here, while the members the thread uses are still alive.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void IndexDrainer::request() noexcept {
    {
        std::lock_guard held(lock_);
        if (stopped_) return;
        requested_ = true;
        // The drain's stop check reads the deadline afresh, so a request during a drain extends
        // it, and requested_ makes another round follow.
        until_ = Clock::now() + budget_;
    }
    changed_.notify_all();
}

bool IndexDrainer::waitIdle(Clock::duration most) {
    std::unique_lock held(lock_);
    changed_.wait_for(held, most, [this] { return stopped_ || (!requested_ && !draining_); });
    held.unlock();
    return pending() == 0;
}

void IndexDrainer::stop() noexcept {
    {
        std::lock_guard held(lock_);
        stopped_ = true;
    }
    changed_.notify_all();
    // Interrupting ends an item already in the worker, so the drain reaches its next stop check
    // promptly.
    if (worker_) worker_->interrupt();
}

std::size_t IndexDrainer::pending() const { return queue_ ? queue_->pending() : 0; }

void IndexDrainer::run(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock held(lock_);
            changed_.wait(held, stop, [this] { return stopped_ || requested_; });
            if (stopped_ || stop.stop_requested()) return;
            // Cleared before draining, so a request that arrives during this round starts the next
            // one.
            requested_ = false;
            draining_ = true;
        }
        if (worker_) worker_->beginRun();
        if (queue_)
            queue_->drain([this, &stop] {
                std::lock_guard held(lock_);
                return stopped_ || stop.stop_requested() || Clock::now() >= until_;
            });
        {
            std::lock_guard held(lock_);
            draining_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace orvo
