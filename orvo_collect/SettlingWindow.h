#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

// The time a request that settles what was already sent (an upload's
// completion) may still take once the run is cancelled (told to stop, or its
// agent ending): an answer that arrives within it is recorded in the queue
// before the program ends, and one whose answer was lost is asked again
// within it. `settling()` is cancelled `bound` after `run` is, or when this
// object ends. The settling requests are counted from their first attempt
// until they are answered or given up (CollectorClient::settleWith), so that
// what the bound cut short is said as unconfirmed.
class SettlingWindow {
public:
    // Within the stop's grace (StopSignals::grace), with room to record the answer.
    static constexpr std::chrono::seconds bound{5};

    SettlingWindow(CancellationToken run, CollectorLog log, std::chrono::milliseconds wait = bound);
    // Cancels the settling token, cancels `run` to end its wait, and joins.
    ~SettlingWindow();
    SettlingWindow(const SettlingWindow&) = delete;
    SettlingWindow& operator=(const SettlingWindow&) = delete;

    const CancellationToken& settling() const noexcept { return settling_; }
    // The count of settling requests not answered yet, for settleWith.
    const std::shared_ptr<std::atomic<std::int64_t>>& unanswered() const noexcept { return unanswered_; }
    // How many settling requests were still unanswered when the bound ran
    // out, waits to ask again included (0: none, or it has not run out).
    std::int64_t cutShort() const noexcept { return cutShort_.load(); }

private:
    void watch();

    CancellationToken run_;
    CancellationToken settling_;
    std::shared_ptr<std::atomic<std::int64_t>> unanswered_;
    CollectorLog log_;
    std::chrono::milliseconds wait_;
    std::atomic<std::int64_t> cutShort_{0};
    std::mutex mutex_;
    std::condition_variable ending_;
    bool ended_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace orvo::collect
