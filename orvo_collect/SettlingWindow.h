#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

// The time a request that settles what was already sent (an upload's
// completion) may still take once the run is cancelled (told to stop, or its
// agent ending): an answer that arrives within it is recorded in the queue
// before the program ends. `settling()` is cancelled `bound` after `run` is,
// or when this object ends. The requests of the session it wraps are counted
// while in flight, so that what the bound cut short is said.
class SettlingWindow {
public:
    // Within the stop's grace (StopSignals::grace), with room to record the answer.
    static constexpr std::chrono::seconds bound{5};

    SettlingWindow(CancellationToken run, std::shared_ptr<HTTPSession> session, CollectorLog log,
                   std::chrono::milliseconds wait = bound);
    // Cancels the settling token, cancels `run` to end its wait, and joins.
    ~SettlingWindow();
    SettlingWindow(const SettlingWindow&) = delete;
    SettlingWindow& operator=(const SettlingWindow&) = delete;

    const CancellationToken& settling() const noexcept { return settling_; }
    // The session to send through: the one given, its requests counted.
    const std::shared_ptr<HTTPSession>& session() const noexcept { return counted_; }
    // How many requests were still unanswered when the bound ran out (0:
    // none, or it has not run out).
    std::int64_t cutShort() const noexcept { return cutShort_.load(); }

private:
    void watch();

    CancellationToken run_;
    CancellationToken settling_;
    std::shared_ptr<std::atomic<std::int64_t>> inFlight_;
    std::shared_ptr<HTTPSession> counted_;
    CollectorLog log_;
    std::chrono::milliseconds wait_;
    std::atomic<std::int64_t> cutShort_{0};
    std::mutex mutex_;
    std::condition_variable ending_;
    bool ended_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace orvo::collect
