#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvo::collect {

// What the agent loop sleeps on between turns. Every event source pokes it: a
// poke ends the current sleep at once. A poke while nothing sleeps is not
// remembered, so work that arrives during a turn does not shorten the sleep
// after it (the turn itself reads the store afresh).
//
// Only one thread sleeps on a wake object at a time; poke() may be called
// from any thread. The lock is held only for a few instructions, never
// across the wait itself.
class Wake {
public:
    // Longest sleep: about a century. Longer intervals are cut to it, so that
    // the deadline always fits the clock.
    static constexpr std::int64_t maxSleepSeconds = std::int64_t{100} * 366 * 24 * 3600;

    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Wakes the sleeper, if one sleeps. Never throws.
    void poke() noexcept;
    // A poke that is remembered when nothing sleeps: the next sleep returns at
    // once. For news the turn under way may have read the store too early to
    // see (a revocation). Never throws.
    void alert() noexcept;
    // Ends the sleep in progress and every later one at once: the agent is
    // stopping. Unlike a poke it is remembered. Never throws.
    void stop() noexcept;
    bool stopped() const;

    // Sleeps until `seconds` have passed (none or fewer than none: returns at
    // once), a poke comes or the wake is stopped. True when a poke or the stop
    // ended it (after a stop: at once, without sleeping).
    bool sleep(std::int64_t seconds);

    // True while a sleep is in progress (tests wait for it).
    bool sleeping() const;

private:
    mutable std::mutex lock_;
    std::condition_variable woken_;
    bool parked_ = false;   // guarded by lock_
    bool poked_ = false;    // guarded by lock_; set only while parked_
    bool alerted_ = false;  // guarded by lock_; ends the next sleep at once
    bool stopped_ = false;  // guarded by lock_
};

}  // namespace orvo::collect
