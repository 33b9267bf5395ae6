#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/AgentAction.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatContext.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatExchange.h"

namespace orvo {

// Beats for the background agent: runs one heartbeat exchange, hands its
// actions or the revocation to the agent, then sleeps until the next beat is
// due or a poke asks for one now. The first beat comes at once; the interval
// is 300 s until a beat succeeds, then what the last successful beat set
// (the server's next_heartbeat_s held to 60 ... 3600 s). A failed beat leaves
// it unchanged. A `revoke` command gets one more beat, so that its "wiping"
// acknowledgement reaches the server, before onRevoked.
//
// run() occupies the thread that calls it (the agent gives it a std::jthread
// of its own); poke() may be called from any thread. A poke during a sleep
// ends it at once; a poke during a beat makes the loop beat again right after
// it. Between beats the thread blocks on a condition variable and does
// nothing else.
class HeartbeatLoop {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // One beat: the exchange with a fresh context at the current time.
    using Beat = std::function<HeartbeatExchange::Result(const HeartbeatContext&, std::chrono::system_clock::time_point)>;
    using ContextSource = std::function<HeartbeatContext()>;
    using ActionsHandler = std::function<void(const std::vector<AgentAction>&)>;
    using RevokedHandler = std::function<void()>;

    // How the loop waits between beats. wait() is called with `lock` (the
    // loop's own) held and returns with it held: after `interval`, once
    // `woken()` is true (checked under the lock; `wakeup` is notified when it
    // becomes true), or once `stop` is requested, whichever comes first.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wakeup,
                          std::stop_token stop, std::chrono::seconds interval,
                          const std::function<bool()>& woken) = 0;
    };
    // Waits on the condition variable against the steady clock.
    class SystemTimer final : public Timer {
    public:
        void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wakeup, std::stop_token stop,
                  std::chrono::seconds interval, const std::function<bool()>& woken) override;
    };

    static constexpr std::int64_t initialIntervalSeconds = HeartbeatExchange::defaultIntervalSeconds;

    HeartbeatLoop(HeartbeatExchange exchange, ContextSource context, ActionsHandler onActions,
                  RevokedHandler onRevoked, Clock now = {}, std::shared_ptr<Timer> timer = {});
    // The same with any beat in place of an exchange (tests script it);
    // `log` hears of callbacks that throw (the exchange's own log above).
    HeartbeatLoop(Beat beat, ContextSource context, ActionsHandler onActions, RevokedHandler onRevoked,
                  Clock now = {}, std::shared_ptr<Timer> timer = {}, CollectorLog log = {});
    HeartbeatLoop(const HeartbeatLoop&) = delete;
    HeartbeatLoop& operator=(const HeartbeatLoop&) = delete;

    // Asks for the next beat now.
    void poke();

    // Beats until `stop` is requested, the device is revoked (after
    // onRevoked), or `beats()` has reached maxBeats (tested after each beat,
    // so 0 still gives one beat). A stop request also ends a sleep at once,
    // without another beat. Never throws: a callback that throws counts as
    // nothing done (a context that cannot be had is a failed beat). One run
    // at a time: a call while another runs returns at once.
    void run(std::stop_token stop, std::optional<std::int64_t> maxBeats = std::nullopt);

    std::int64_t beats() const;
    bool poked() const;
    // True while run() waits between beats.
    bool sleeping() const;

private:
    HeartbeatExchange::Result beatOnce();
    void sleepOrPoke(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::int64_t seconds);

    Beat beat_;
    ContextSource context_;
    ActionsHandler onActions_;
    RevokedHandler onRevoked_;
    Clock now_;
    std::shared_ptr<Timer> timer_;
    CollectorLog log_;

    mutable std::mutex mutex_;
    std::condition_variable_any wakeup_;
    bool poked_ = false;     // guarded by mutex_
    bool sleeping_ = false;  // guarded by mutex_
    bool running_ = false;   // guarded by mutex_
    std::int64_t beats_ = 0; // guarded by mutex_
};

}  // namespace orvo
