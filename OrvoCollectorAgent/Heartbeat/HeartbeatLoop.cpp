/*
 * Repeats heartbeats on one thread until stopped, revoked or out of beats. Each pass clears
 * `poked_`, runs one beat without holding the mutex, and counts it. It then acts on the result and
 * sleeps for the interval from the last `ok` result, waking early on a poke or a stop request.
 * `poked_`, `beats_`, `sleeping_` and `running_` are shared with other threads and read or written
 * only under `mutex_`. The beat function, the clock and the timer can be supplied, and a missing
 * clock or timer falls back to the system ones.
 */
#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

void HeartbeatLoop::SystemTimer::wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wakeup,
                                      std::stop_token stop, std::chrono::seconds interval,
                                      const std::function<bool()>& woken) {
    // The wait ends when the predicate holds, a stop is requested, or the deadline passes. It uses
    // the steady clock, so changes to the wall clock do not move the deadline.
    wakeup.wait_until(lock, stop, std::chrono::steady_clock::now() + interval, woken);
}

HeartbeatLoop::HeartbeatLoop(HeartbeatExchange exchange, ContextSource context, ActionsHandler onActions,
                             RevokedHandler onRevoked, Clock now, std::shared_ptr<Timer> timer)
    : HeartbeatLoop(
          Beat([exchange](const HeartbeatContext& c, std::chrono::system_clock::time_point t) {
              // The exchange is copied into the beat function.
              return exchange.run(c, t);
          }),
          std::move(context), std::move(onActions), std::move(onRevoked), std::move(now), std::move(timer),
          exchange.log()) {}

HeartbeatLoop::HeartbeatLoop(Beat beat, ContextSource context, ActionsHandler onActions, RevokedHandler onRevoked,
                             Clock now, std::shared_ptr<Timer> timer, CollectorLog log)
    : beat_(std::move(beat)),
      context_(std::move(context)),
      onActions_(std::move(onActions)),
      onRevoked_(std::move(onRevoked)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      timer_(timer ? std::move(timer) : std::make_shared<SystemTimer>()),
      log_(std::move(log)) {}

void HeartbeatLoop::poke() {
    {
        std::lock_guard held(mutex_);
        poked_ = true;
    }
    wakeup_.notify_all();
}

std::int64_t HeartbeatLoop::beats() const {
    std::lock_guard held(mutex_);
    return beats_;
}

bool HeartbeatLoop::poked() const {
    std::lock_guard held(mutex_);
    return poked_;
}

bool HeartbeatLoop::sleeping() const {
    std::lock_guard held(mutex_);
    return sleeping_;
}

HeartbeatExchange::Result HeartbeatLoop::beatOnce() {
    try {
        // A fresh context is built for every beat. A throw from the context source or the beat
        // becomes `failed` with no status.
        const HeartbeatContext context = context_();
        return beat_(context, now_());
    } catch (...) {
        logCaught(log_, "heartbeat.beat_failed");
        return HeartbeatExchange::Result::failed(std::nullopt);
    }
}

void HeartbeatLoop::sleepOrPoke(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::int64_t seconds) {
    sleeping_ = true;
    try {
        timer_->wait(lock, wakeup_, stop, std::chrono::seconds(seconds), [this] { return poked_; });
    } catch (...) {
        // A timer that cannot wait must not turn the loop into a busy one.
        logCaught(log_, "heartbeat.timer_failed");
        // A throwing timer may have released the lock, so it is taken again before the fallback
        // wait.
        if (!lock.owns_lock()) lock.lock();
        SystemTimer().wait(lock, wakeup_, stop, std::chrono::seconds(seconds), [this] { return poked_; });
    }
    sleeping_ = false;
}

void HeartbeatLoop::run(std::stop_token stop, std::optional<std::int64_t> maxBeats) {
    {
        std::lock_guard held(mutex_);
        // A second concurrent call returns at once, without beating.
        if (running_) return;
        running_ = true;
    }
    struct Stopped {
        HeartbeatLoop& loop;
        // `running_` is cleared on every exit from `run`, including exceptions.
        ~Stopped() {
            std::lock_guard held(loop.mutex_);
            loop.running_ = false;
        }
    } stopped{*this};

    // The interval changes only on `ok`; after a failed beat the previous interval is used again.
    std::int64_t interval = initialIntervalSeconds;
    const auto revoked = [this] {
        try {
            onRevoked_();
        } catch (...) {
            logCaught(log_, "heartbeat.revoke_failed");
        }
    };
    if (stop.stop_requested()) return;
    for (;;) {
        {
            std::lock_guard held(mutex_);
            // The flag is cleared before the beat, so a poke that arrives during the beat causes
            // another beat right away.
            poked_ = false;
        }
        const HeartbeatExchange::Result result = beatOnce();
        std::int64_t beats;
        {
            std::lock_guard held(mutex_);
            // Every beat counts, failed ones included; the extra beat before a wipe is not
            // counted.
            beats = ++beats_;
        }
        switch (result.resultCase()) {
            case HeartbeatExchange::Result::Case::ok: {
                const auto& actions = result.actions();
                const bool wipe = std::any_of(actions.begin(), actions.end(), [](const AgentAction& a) {
                    return a.actionCase() == AgentAction::Case::wipe;
                });
                if (wipe) {
                    // One more beat carries the "wiping" acknowledgement; its result does not matter.
                    beatOnce();
                    revoked();
                    return;
                }
                if (!actions.empty()) {
                    try {
                        onActions_(actions);
                    } catch (...) {
                        // The actions are in the store; the agent loop finds them there.
                        logCaught(log_, "heartbeat.actions_failed");
                    }
                }
                interval = result.nextIntervalSeconds();
                break;
            }
            case HeartbeatExchange::Result::Case::revoked:
                revoked();
                return;
            case HeartbeatExchange::Result::Case::failed:
                break;
        }
        // For example, with `maxBeats` 1 the loop returns right after the first beat, without
        // sleeping.
        if (maxBeats && beats >= *maxBeats) return;
        {
            std::unique_lock held(mutex_);
            if (!poked_) sleepOrPoke(held, stop, interval);
        }
        // A stop request ends the wait early, and this check then leaves the loop instead of
        // beating again.
        if (stop.stop_requested()) return;
    }
}

}  // namespace orvo
