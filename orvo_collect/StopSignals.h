#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

// A request to stop the program, made once (by SIGINT or SIGTERM, or by a test)
// and seen by whoever registered for it. The actions only flag and wake: they
// cancel the run's requests and waits and end the agent's sleep, so that the
// work in hand is settled in the store before the program ends.
class StopRequest {
public:
    // The first request wins; its actions run on the caller's thread. Never throws.
    void request(int signal) noexcept;
    // The signal of the first request, if one came.
    std::optional<int> signal() const noexcept;
    bool requested() const noexcept { return signal().has_value(); }
    // Runs `action` on every request from now on; at once when one already came.
    void onStop(std::function<void()> action);
    // Where an action that fails is told; standard error until set.
    void setLog(CollectorLog log);
    // The last word before a second signal, or the end of the grace, ends the
    // process at once (the agent's record of why it ended); replaces the one
    // set before, none clears it. Runs on the signal watcher's thread.
    void onForcedEnd(std::function<void()> action);
    // Runs the last word, if one is set. Never throws.
    void forcedEnd() noexcept;

    // The agent ends with 0 when it is told to stop; a one-shot run with 128
    // plus the signal (130 for SIGINT, 143 for SIGTERM).
    void setAgent(bool agent) noexcept { agent_ = agent; }
    int exitCode() const noexcept;

private:
    mutable std::mutex lock_;
    std::optional<int> signal_;                 // guarded by lock_
    std::vector<std::function<void()>> actions_;  // guarded by lock_
    std::function<void()> forcedEnd_;             // guarded by lock_
    CollectorLog log_;                            // guarded by lock_
    std::atomic<bool> agent_{false};
};

// A SIGINT or SIGTERM that came while no watcher ran (they stay blocked
// after one ends), taken; none when none is pending.
std::optional<int> takePendingStop() noexcept;

// SIGINT and SIGTERM for the whole process: blocked in every thread and taken
// by one thread of their own (a signalfd), never in a signal handler. The
// thread sleeps until a signal comes or the object ends, which wakes it at
// once: the program's end never waits on a polling tick. The
// first signal makes the stop request; when the program has not ended within
// `grace`, or a second signal comes, the process ends at once with the
// request's exit code (the store's transactions keep it consistent, as after
// a kill). Made once, in main, before any other thread exists.
class StopSignals {
public:
    static constexpr std::chrono::seconds grace{10};

    explicit StopSignals(std::shared_ptr<StopRequest> request);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void watch(std::stop_token stop);
    // Where no signalfd or eventfd can be made: sigtimedwait in short ticks.
    void watchByTicks(std::stop_token stop);
    // Takes one signal: the first makes the request, a second ends the process.
    void take(int signal, std::optional<std::chrono::steady_clock::time_point>& deadline);

    std::shared_ptr<StopRequest> request_;
    int signals_ = -1;  // signalfd of SIGINT and SIGTERM
    int wake_ = -1;     // eventfd: the object ends
    std::jthread thread_;
};

}  // namespace orvo::collect
