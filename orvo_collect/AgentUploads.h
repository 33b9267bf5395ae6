#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvo::collect {

// The agent's upload queue, drained on a thread beside its loop: whenever
// queued entries may move now (collecting, their tier allowed), a round sends
// them; a round that leaves them queued is followed by another after the
// collector API's back-off, longer after every round that settled none and
// from the start again once one does. The loop meanwhile goes on with the
// server's actions, scope changes, revocation and the stop: a flaky network
// costs it nothing, and no upload waits for the next timed pass.
//
// A pass holds the drain: no round starts, the round under way takes no
// further entry, and hold() returns once its uploads in flight have ended,
// so that a pass and a round never send the same entry at once.
//
// poke(), hold() and stop() may be called from any thread.
class AgentUploads {
public:
    struct Operations {
        // Queued entries that may be uploaded now; 0 when none may (or the
        // queue cannot be read). Must not throw.
        std::function<std::int64_t()> sendable;
        // One round: uploads what may move now, taking no further entry once
        // `yield()` is true, then asks for the freezes that are due. Must not throw.
        std::function<void(const std::function<bool()>& yield)> drain;
        // The wait before the next round after `rounds` rounds in a row that
        // settled no entry (1 or more), in nanoseconds.
        std::function<std::uint64_t(std::int64_t rounds)> backoff;
    };

    // With nothing to send, the queue is looked at again this often, so that a
    // tier that the device's conditions now allow moves without a poke.
    static constexpr std::chrono::seconds idleLook{60};

    explicit AgentUploads(Operations operations);
    // Stops the thread and waits for it.
    ~AgentUploads();
    AgentUploads(const AgentUploads&) = delete;
    AgentUploads& operator=(const AgentUploads&) = delete;

    // Starts the thread; its first look comes at once. Once.
    void start();
    // Look at the queue now (new entries, a pause lifted, a pass ended), and
    // ask for the freezes then due even when nothing is to be sent. A poke
    // does not cut short the back-off after a round that settled nothing.
    void poke() noexcept;
    // The round under way takes no further entry; returns once it has ended
    // and the thread has ended. Idempotent.
    void stop() noexcept;

    // While one is held no round runs. Movable; releasing it pokes the drain.
    class Hold {
    public:
        explicit Hold(AgentUploads* uploads) : uploads_(uploads) {}
        Hold(Hold&& other) noexcept : uploads_(other.uploads_) { other.uploads_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        AgentUploads* uploads_;
    };
    // Returns once no round runs (the one under way, if any, has ended).
    [[nodiscard]] Hold hold();

    // Rounds run so far (tests wait for them).
    std::int64_t rounds() const;

private:
    void run(std::stop_token stop);
    bool yieldNow() const;
    void release() noexcept;

    const Operations ops_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool poked_ = false;      // guarded by mutex_
    bool running_ = false;    // guarded by mutex_: a round is under way
    bool stopping_ = false;   // guarded by mutex_
    std::int64_t holds_ = 0;  // guarded by mutex_
    std::int64_t rounds_ = 0; // guarded by mutex_
    std::jthread thread_;     // last: it ends before anything it uses goes
};

}  // namespace orvo::collect
