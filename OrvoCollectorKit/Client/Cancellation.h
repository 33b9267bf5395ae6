#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace orvo {

// The failure of a wait or a request whose task was cancelled.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("cancelled") {}
};

// A shared cancellation flag: every copy refers to the same flag. A default
// token can still be cancelled; waits and requests that hold a copy end with
// CancelledError once it is.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const noexcept;
    void throwIfCancelled() const;

    // Waits the given time; throws CancelledError at once when the token is or
    // becomes cancelled.
    void sleepFor(std::uint64_t nanoseconds) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits between attempts of a request: suspends the caller for that many
// nanoseconds and throws (CancelledError, typically) when the caller's task is
// cancelled. Tests hand in one that records the delays and returns at once.
using SleepOperation = std::function<void(std::uint64_t nanoseconds)>;

// The program's sleep: a real wait that ends early, with CancelledError, when the token is cancelled.
SleepOperation cancellableSleep(CancellationToken token);

}  // namespace orvo
