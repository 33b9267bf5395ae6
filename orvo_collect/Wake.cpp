/*
 * Parks the agent loop on a condition variable: poke, alert and stop set flags under the lock and
 * notify after releasing it, while sleep reads and clears them, so alerts and stops outlive an
 * idle moment and plain pokes do not.
 */
#include "orvo_collect/Wake.h"

#include <algorithm>

namespace orvo::collect {

void Wake::poke() noexcept {
    {
        const std::lock_guard held(lock_);
        if (!parked_) return;
        poked_ = true;
    }
    woken_.notify_all();
}

void Wake::alert() noexcept {
    {
        const std::lock_guard held(lock_);
        alerted_ = true;
        if (parked_) poked_ = true;
    }
    woken_.notify_all();
}

void Wake::stop() noexcept {
    {
        const std::lock_guard held(lock_);
        stopped_ = true;
    }
    woken_.notify_all();
}

bool Wake::stopped() const {
    const std::lock_guard held(lock_);
    return stopped_;
}

bool Wake::sleep(std::int64_t seconds) {
    const std::int64_t capped = std::min(seconds, maxSleepSeconds);
    std::unique_lock held(lock_);
    if (stopped_) return true;
    if (alerted_) {
        alerted_ = false;
        return true;
    }
    if (capped <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(capped);
    parked_ = true;
    poked_ = false;
    // The predicate absorbs spurious wakeups; on timeout wait_until still returns the predicate's
    // value, so a poke landing at the deadline counts.
    const bool poked = woken_.wait_until(held, deadline, [this] { return poked_ || stopped_; });
    parked_ = false;
    poked_ = false;
    // Cleared even when a poke ended this sleep, since an alert arriving mid-sleep already woke it
    // through poked_.
    alerted_ = false;
    return poked;
}

bool Wake::sleeping() const {
    const std::lock_guard held(lock_);
    return parked_;
}

}  // namespace orvo::collect
