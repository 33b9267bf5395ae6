#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

// Keeps the custodian told about the firm's server while the client retries:
// one line per kind of failure (said again only after the server answered in
// between), in words that tell a refused connection from a name not found or
// an untrusted certificate; on a terminal a retried failure shows in the
// progress line instead, and the log records every retry. For a one-shot run it also bounds the time spent
// waiting for an unreachable server: when the bound is over it says so,
// cancels the run and the run ends with 1. The agent has no bound.
//
// Thread-safe: the agent's heartbeat and its loop report through one object.
class ServerContact {
public:
    using Clock = std::chrono::steady_clock;

    // `server` names the server in the lines (its host, and port when given);
    // `say` writes one line on standard error; `wait` none: no bound; `log`
    // is told when a line or the countdown cannot be shown.
    ServerContact(std::string server, std::optional<std::chrono::seconds> wait,
                  std::function<void(std::string_view)> say, CancellationToken cancellation,
                  std::function<Clock::time_point()> now = [] { return Clock::now(); }, CollectorLog log = {});

    // While a bounded wait runs, `show` is told the minutes left of the bound
    // (whole minutes, rounded up), again whenever that number changes; and
    // none once the server answers or the wait is given up. Set before the
    // first request; may be called on any requesting thread.
    void showWaiting(std::function<void(std::optional<std::int64_t> minutesLeft)> show);
    // Where a person watches a progress line: each failure that is retried
    // goes to `show` (its cause, "the firm's server at ... (HTTP 503)")
    // instead of a line of its own, and none once the server answers again.
    // Set before the first request.
    void showRetrying(std::function<void(std::optional<std::string> cause)> show);

    // The client's observer (CollectorClient::observeAttempts). Never throws.
    void observe(const CollectorClient::Attempt& attempt) noexcept;
    // `sleep` with the bound: a wait that would end after it is cut short,
    // and once the server has been unreachable for the whole bound the run
    // is cancelled (CancelledError) after the give-up line. With showWaiting,
    // the wait is made in steps that end where the minutes left change.
    SleepOperation bounded(SleepOperation sleep);
    // The bound ran out (the run then ends with 1).
    bool gaveUp() const;

    // The line for an attempt, or none when it needs no word (a 2xx, or an
    // answer that is part of the collector's own work, such as 409).
    static std::optional<std::string> describe(const CollectorClient::Attempt& attempt, const std::string& server);
    // "host" or "host:port" of a base URL; the text itself when it does not parse.
    static std::string serverName(const std::string& baseURL);

private:
    // What is left of the bound now; none without a bound or while the server answers.
    std::optional<Clock::duration> leftLocked() const;
    void show(std::optional<std::int64_t> minutesLeft) const noexcept;
    void showRetry(std::optional<std::string> cause) const noexcept;
    // The event record of a retried attempt: its HTTP status or the transport's cause.
    void logRetry(const CollectorClient::Attempt& attempt) const noexcept;

    const std::string server_;
    const std::optional<std::chrono::seconds> wait_;
    const std::function<void(std::string_view)> say_;
    const CancellationToken cancellation_;
    const std::function<Clock::time_point()> now_;
    const CollectorLog log_;
    std::function<void(std::optional<std::int64_t>)> show_;  // set before the first request
    std::function<void(std::optional<std::string>)> showRetry_;  // set before the first request

    mutable std::mutex lock_;
    std::set<std::string> said_;                       // guarded by lock_; cleared by an answer
    std::optional<Clock::time_point> unreachableSince_;  // guarded by lock_
    bool gaveUp_ = false;                              // guarded by lock_
    bool retryShowing_ = false;                        // guarded by lock_
};

}  // namespace orvo::collect
