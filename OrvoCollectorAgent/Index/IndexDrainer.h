#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace orvo {

class ExtractionWorker;
class IndexQueue;

// Indexes what the passes queued on a thread of its own, so that no pass,
// scope change, key rotation or revocation waits for documents. Each request
// (one per pass) gives the drain a budget of time spent indexing; what is
// left when it is spent waits, in its order, for the next request. A stop
// ends the extraction worker at once and the thread with it.
class IndexDrainer {
public:
    static constexpr std::chrono::seconds passBudget{120};
    using Clock = std::chrono::steady_clock;

    IndexDrainer(std::shared_ptr<IndexQueue> queue, std::shared_ptr<ExtractionWorker> worker,
                 Clock::duration budget = passBudget);
    ~IndexDrainer();
    IndexDrainer(const IndexDrainer&) = delete;
    IndexDrainer& operator=(const IndexDrainer&) = delete;

    // Drains beside the caller for at most the budget, from now. Never blocks
    // on the drain; nothing once stopped.
    void request() noexcept;
    // Waits until the drain asked for has ended, or `most` has passed. True
    // when nothing is left queued.
    bool waitIdle(Clock::duration most);
    // Ends the worker and the thread; the queue keeps what was not indexed.
    // From any thread; never blocks on the drain.
    void stop() noexcept;
    // Stops and waits for the thread to end, so nothing writes to the index
    // after it returns (before a wipe, at the program's end). Not from a
    // signal's thread.
    void end() noexcept;
    std::size_t pending() const;

private:
    void run(std::stop_token stop);

    std::shared_ptr<IndexQueue> queue_;
    std::shared_ptr<ExtractionWorker> worker_;
    Clock::duration budget_;
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool requested_ = false;  // guarded by lock_
    bool draining_ = false;   // guarded by lock_
    bool stopped_ = false;    // guarded by lock_
    Clock::time_point until_; // guarded by lock_
    std::jthread thread_;     // last: started once the rest is ready
};

}  // namespace orvo
