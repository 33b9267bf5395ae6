#pragma once
// A timer for the heartbeat loop that never waits for real time: it records
// each interval the loop asks to sleep, then either returns at once (the
// interval "passed") or blocks until the loop is stopped, or poked once the
// test has released it (so that a test can poke several times within one sleep).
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
            loopMutex_ = lock.mutex();
            wakeup_ = &wakeup;
        }
        changed_.notify_all();
        if (elapse_) return;
        wakeup.wait(lock, stop, [&] { return released_ && woken(); });
        released_ = false;
    }

    // Lets the current sleep end at the loop's next (or an earlier) poke.
    void release() {
        std::mutex* loopMutex;
        std::condition_variable_any* wakeup;
        {
            std::lock_guard held(mutex_);
            loopMutex = loopMutex_;
            wakeup = wakeup_;
        }
        {
            std::lock_guard held(*loopMutex);
            released_ = true;
        }
        wakeup->notify_all();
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
    std::mutex* loopMutex_ = nullptr;                   // guarded by mutex_
    std::condition_variable_any* wakeup_ = nullptr;    // guarded by mutex_
    bool released_ = false;                             // guarded by the loop's mutex
};

}  // namespace orvo::test
