#include "orvo_collect/AgentUploads.h"

#include <algorithm>

namespace orvo::collect {

namespace {

// No wait between rounds outlasts what the server may ask for (an hour).
constexpr std::uint64_t maxBackoffNanoseconds = std::uint64_t{3600} * 1'000'000'000;

}  // namespace

AgentUploads::AgentUploads(Operations operations) : ops_(std::move(operations)) {}

AgentUploads::~AgentUploads() { stop(); }

void AgentUploads::start() {
    const std::lock_guard held(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void AgentUploads::poke() noexcept {
    {
        const std::lock_guard held(mutex_);
        poked_ = true;
    }
    changed_.notify_all();
}

void AgentUploads::stop() noexcept {
    {
        const std::lock_guard held(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

AgentUploads::Hold AgentUploads::hold() {
    std::unique_lock held(mutex_);
    ++holds_;
    changed_.wait(held, [this] { return !running_; });
    return Hold(this);
}

AgentUploads::Hold::~Hold() {
    if (uploads_) uploads_->release();
}

void AgentUploads::release() noexcept {
    {
        const std::lock_guard held(mutex_);
        --holds_;
        // What the pass left queued is looked at again at once.
        poked_ = true;
    }
    changed_.notify_all();
}

std::int64_t AgentUploads::rounds() const {
    const std::lock_guard held(mutex_);
    return rounds_;
}

bool AgentUploads::yieldNow() const {
    const std::lock_guard held(mutex_);
    return holds_ > 0 || stopping_;
}

void AgentUploads::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::int64_t fruitless = 0;  // rounds in a row that settled no entry
    Clock::time_point due = Clock::now();
    const std::function<bool()> yield = [this] { return yieldNow(); };
    for (;;) {
        bool asked = false;
        {
            std::unique_lock held(mutex_);
            // A poke ends an idle look's wait, never a back-off: the server
            // that failed the last round gets its whole pause.
            const auto poked = [&] { return poked_ && fruitless == 0; };
            for (;;) {
                if (stop.stop_requested() || stopping_) return;
                if (holds_ == 0 && (poked() || Clock::now() >= due)) break;
                if (holds_ > 0)
                    changed_.wait(held, stop, [this] { return holds_ == 0 || stopping_; });
                else
                    changed_.wait_until(held, stop, due, [&] { return poked() || holds_ > 0 || stopping_; });
            }
            asked = poked();
            poked_ = false;
            running_ = true;
        }
        const std::int64_t before = ops_.sendable();
        std::int64_t after = 0;
        // Asked for (a turn of the loop, a pass ended), a round also asks for
        // the freezes due, as the loop's own drain did; a timed look only
        // drains what may be sent.
        if (before > 0 || asked) {
            ops_.drain(yield);
            after = ops_.sendable();
        }
        bool yielded;
        {
            const std::lock_guard held(mutex_);
            running_ = false;
            ++rounds_;
            yielded = holds_ > 0 || stopping_;
        }
        changed_.notify_all();

        if (after == 0) {
            fruitless = 0;
            due = Clock::now() + idleLook;
        } else if (yielded) {
            // Cut short for a pass: the next round comes once it has ended.
            due = Clock::now();
        } else {
            fruitless = after < before ? 1 : fruitless + 1;
            due = Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     std::min<std::uint64_t>(ops_.backoff(fruitless), maxBackoffNanoseconds)));
        }
    }
}

}  // namespace orvo::collect
