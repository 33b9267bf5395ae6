/*
 * Implements the cancellation flag as a mutex-guarded bool plus a condition variable, held through
 * a shared_ptr so every copy of a token sees the same state. cancel sets the flag under the lock
 * and wakes every sleeper; sleepFor waits with a predicate until the deadline or cancellation.
 */
#include "OrvoCollectorKit/Client/Cancellation.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvo {

struct CancellationToken::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    // The flag was set under the lock, so a waiter checking its predicate cannot miss it even
    // though the notify happens after unlocking.
    state_->changed.notify_all();
}

bool CancellationToken::isCancelled() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancelledError();
}

void CancellationToken::sleepFor(std::uint64_t nanoseconds) const {
    std::unique_lock lock(state_->mutex);
    // Waits longer than a century are the same as waiting until cancelled; the
    // cap keeps the deadline arithmetic inside the clock's range.
    constexpr std::uint64_t cap = 100ull * 365 * 24 * 3600 * 1000000000ull;
    // For example UINT64_MAX is cut to the cap, about 3.15e18 ns, which still fits an int64.
    const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds < cap ? nanoseconds : cap));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled; });
    // A token already cancelled before the call throws here at once.
    if (state_->cancelled) throw CancelledError();
}

SleepOperation cancellableSleep(CancellationToken token) {
    // The lambda keeps its own copy of the token, sharing the same flag.
    return [token = std::move(token)](std::uint64_t nanoseconds) { token.sleepFor(nanoseconds); };
}

}  // namespace orvo
