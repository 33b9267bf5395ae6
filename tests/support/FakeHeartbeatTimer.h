#pragma once
// A timer for the heartbeat loop that never waits for real time: it records
// each interval the loop asks to sleep, then either returns at once (the
// interval "passed") or blocks until the loop is poked or stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"

namespace orvo::test {

class FakeHeartbeatTimer final : public HeartbeatLoop::Timer {
public:
    // elapse: every sleep ends at once, as if its interval had passed.
    explicit FakeHeartbeatTimer(bool elapse) : elapse_(elapse) {}

    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wakeup, std::stop_token stop,
              std::chrono::seconds interval, const std::function<bool()>& woken) override {
        {
            std::lock_guard held(mutex_);
            intervals_.push_back(interval.count());
        }
        changed_.notify_all();
        if (!elapse_) wakeup.wait(lock, stop, woken);
    }

    std::vector<std::int64_t> intervals() const {
        std::lock_guard held(mutex_);
        return intervals_;
    }

    // Blocks until the loop has begun its n-th sleep; false after 30 s.
    bool awaitSleeps(std::size_t n) const {
        std::unique_lock held(mutex_);
        return changed_.wait_for(held, std::chrono::seconds(30), [&] { return intervals_.size() >= n; });
    }

private:
    const bool elapse_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::int64_t> intervals_;
};

}  // namespace orvo::test
