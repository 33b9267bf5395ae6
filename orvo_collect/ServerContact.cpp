/*
 * Turns each request attempt the client reports into what the custodian sees, and for a one-shot
 * run bounds how long an unreachable server is waited for. The client calls observe after every
 * attempt: it logs each retry, starts or clears the time the server has been unreachable, and
 * sends a failure either to the progress line (when it is retried and a line is shown) or to say_
 * once per kind of failure. bounded wraps the client's sleep between retries: it reads the same
 * unreachable time to cut each wait to what is left of --wait, counts the minutes down through
 * show_, and at the end gives up once and cancels. All shared state sits under lock_; the waiting
 * callback is called outside it.
 */
#include "orvo_collect/ServerContact.h"

#include <algorithm>
#include <cctype>

#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::collect {

namespace {

using Attempt = CollectorClient::Attempt;
using Cause = HTTPTransportError::Cause;
using Kind = HTTPTransportError::Kind;

std::string unreachable(const std::string& server, const std::string& reason) {
    return "Can't reach the firm's server at " + server + ": " + reason;
}

// A specific cause, which names the failure more closely, is tried first. Only Cause::unspecified
// falls through to the broader transport kind.
std::string transportLine(const Attempt& attempt, const std::string& server) {
    switch (attempt.cause) {
        case Cause::nameNotFound: return unreachable(server, "its name was not found");
        case Cause::connectionRefused: return unreachable(server, "connection refused");
        case Cause::networkUnreachable: return unreachable(server, "no route to it from this computer's network");
        case Cause::untrustedCertificate:
            return "Can't trust the firm's server at " + server + ": its certificate is not trusted on this computer";
        case Cause::certificateNameMismatch:
            return "Can't trust the firm's server at " + server + ": its certificate is for another name";
        case Cause::certificateExpired:
            return "Can't trust the firm's server at " + server + ": its certificate has expired or is not yet valid";
        case Cause::unspecified: break;
    }
    // No transport kind is read as Kind::other, so the default line is used; it carries the
    // client's detail when there is one.
    switch (attempt.transport.value_or(Kind::other)) {
        case Kind::couldNotConnect: return unreachable(server, "could not connect");
        case Kind::timedOut: return unreachable(server, "timed out");
        case Kind::connectionLost: return unreachable(server, "the connection was cut off");
        case Kind::tls: return "Can't make a secure connection to the firm's server at " + server;
        default: return unreachable(server, attempt.detail.empty() ? "the request failed" : attempt.detail);
    }
}

}  // namespace

ServerContact::ServerContact(std::string server, std::optional<std::chrono::seconds> wait,
                             std::function<void(std::string_view)> say, CancellationToken cancellation,
                             std::function<Clock::time_point()> now, CollectorLog log)
    : server_(std::move(server)),
      wait_(wait),
      say_(std::move(say)),
      cancellation_(std::move(cancellation)),
      now_(std::move(now)),
      log_(std::move(log)) {}

// A base URL with host h and port 8443 gives "h:8443", and one with no port gives "h". Text with
// no host, or text that does not parse, is returned as given so that the lines still name
// something.
std::string ServerContact::serverName(const std::string& baseURL) {
    const std::optional<URL> url = URL::parse(baseURL);
    if (!url || url->host().empty()) return baseURL;
    return url->port() ? url->host() + ":" + *url->port() : url->host();
}

// Status and code alone choose the line. The "; retrying" suffix is the exact text that observe
// strips again to find the kind of failure.
std::optional<std::string> ServerContact::describe(const Attempt& attempt, const std::string& server) {
    std::string line;
    switch (attempt.outcome) {
        case Attempt::Outcome::answered: return std::nullopt;
        case Attempt::Outcome::transportFailed: line = transportLine(attempt, server); break;
        case Attempt::Outcome::refused: {
            const std::string status = std::to_string(attempt.status);
            if (attempt.status == 404)
                line = "The firm's server at " + server +
                       " has no collector service at this address (HTTP 404, not found); check the --server address";
            else if (attempt.status == 403)
                line = "The firm's server at " + server + " refused this computer (HTTP 403, forbidden)";
            else if (attempt.status == 401 && attempt.code == "device_revoked")
                return std::nullopt;  // the revocation has its own notice
            else if (attempt.status == 401)
                line = "The firm's server at " + server + " did not accept this computer's credential (HTTP 401)";
            else if (attempt.status == 429)
                line = "The firm's server at " + server + " asks this computer to wait (HTTP 429)";
            else if (attempt.status >= 500 && attempt.status <= 599)
                line = "The firm's server at " + server + " is not working properly (HTTP " + status + ")";
            else
                return std::nullopt;  // the collector's own dialogue with the server (409, 422, ...)
            // Only the refused statuses that have a line reach this point; every other refused
            // status has already returned none.
            break;
        }
    }
    // observe strips this suffix by its length, so both must stay the same text.
    if (attempt.retrying) line += "; retrying";
    return line;
}

void ServerContact::showWaiting(std::function<void(std::optional<std::int64_t>)> show) { show_ = std::move(show); }

void ServerContact::showRetrying(std::function<void(std::optional<std::string>)> show) {
    showRetry_ = std::move(show);
}

// A callback that throws is logged and swallowed, which keeps observe and the bounded sleep
// noexcept.
void ServerContact::show(std::optional<std::int64_t> minutesLeft) const noexcept {
    try {
        if (show_) show_(minutesLeft);
    } catch (...) {
        logCaught(log_, "server.wait_not_shown");
    }
}

// The caller holds lock_. The result goes negative once the bound is over: unreachable at t with a
// 300 s bound, at t+120 s it is 180 s, and at t+400 s it is −100 s.
std::optional<ServerContact::Clock::duration> ServerContact::leftLocked() const {
    if (!wait_ || !unreachableSince_) return std::nullopt;
    return *unreachableSince_ + *wait_ - now_();
}

// answered is taken under the lock but acted on after it is released, so the waiting callback
// never runs under lock_.
void ServerContact::observe(const Attempt& attempt) noexcept {
    bool answered = false;
    if (attempt.retrying) logRetry(attempt);
    try {
        const std::lock_guard held(lock_);
        // A refusal that is not retried still proves the server is there, so it ends the
        // unreachable time just as an answer does.
        if (attempt.outcome == Attempt::Outcome::answered ||
            (attempt.outcome == Attempt::Outcome::refused && !attempt.retrying)) {
            // The server answers: a later failure is news again.
            answered = unreachableSince_.has_value();
            unreachableSince_.reset();
            // Only a real answer clears said_. A final refusal does not, so the same refusal is
            // not repeated line after line.
            if (attempt.outcome == Attempt::Outcome::answered) said_.clear();
            // The retry line is cleared only if a retry was shown since the last answer.
            if (showRetry_ && retryShowing_) {
                retryShowing_ = false;
                showRetry(std::nullopt);
            }
        } else if (attempt.retrying && !unreachableSince_) {
            unreachableSince_ = now_();
        }
        // A device_revoked 401 and the collector's own statuses give no line here, whatever
        // happens to the clock above.
        const std::optional<std::string> line = describe(attempt, server_);
        if (line) {
            // Once per kind of failure, whether or not it is retried.
            std::string kind = *line;
            // Without the suffix, a retried failure and a final failure of the same kind share one
            // key in said_.
            if (attempt.retrying) kind.resize(kind.size() - std::string_view("; retrying").size());
            if (attempt.retrying && showRetry_) {
                // Every retry, in the line a person watches; never a line of its own.
                if (!kind.empty()) kind[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind[0])));
                retryShowing_ = true;
                showRetry(std::move(kind));
            } else if (said_.insert(kind).second) {
                say_(*line);
            }
        }
    } catch (...) {
        // Nothing escapes observe: a failing say_ or describe is only logged.
        logCaught(log_, "server.contact_not_said");
    }
    // No longer waiting: the countdown gives way.
    if (answered) show(std::nullopt);
}

// Callers check showRetry_ before calling, because it is called without a check of its own.
void ServerContact::showRetry(std::optional<std::string> cause) const noexcept {
    // Under lock_, so that the line hears the attempts of several threads in
    // the order they were observed.
    try {
        showRetry_(std::move(cause));
    } catch (...) {
        logCaught(log_, "server.retry_not_shown");
    }
}

// These causes follow the same order as transportLine. The three certificate causes share one log
// code.
void ServerContact::logRetry(const Attempt& attempt) const noexcept {
    if (attempt.outcome == Attempt::Outcome::refused) {
        log_.emit("server.retrying", {{"status", CollectorLogValue::status(attempt.status)}});
        return;
    }
    const LogText cause = [&]() -> LogText {
        switch (attempt.cause) {
            case Cause::nameNotFound: return "name_not_found";
            case Cause::connectionRefused: return "connection_refused";
            case Cause::networkUnreachable: return "network_unreachable";
            case Cause::untrustedCertificate:
            case Cause::certificateNameMismatch:
            case Cause::certificateExpired: return "certificate";
            case Cause::unspecified: break;
        }
        switch (attempt.transport.value_or(Kind::other)) {
            case Kind::couldNotConnect: return "could_not_connect";
            case Kind::timedOut: return "timed_out";
            case Kind::connectionLost: return "connection_lost";
            case Kind::tls: return "tls";
            default: return "transport";
        }
    }();
    log_.emit("server.retrying", {{"cause", CollectorLogValue::code(cause)}});
}

// With no bound the client's sleep is used unchanged. The returned function captures this, so the
// object must outlive every sleep made through it.
SleepOperation ServerContact::bounded(SleepOperation sleep) {
    if (!wait_) return sleep;
    return [this, sleep = std::move(sleep)](std::uint64_t delay) {
        std::optional<Clock::duration> left;
        bool givingUp = false;
        {
            const std::lock_guard held(lock_);
            left = leftLocked();
            // gaveUp_ makes only the first thread past the bound say the give-up line.
            if (left && *left <= Clock::duration::zero()) {
                givingUp = !gaveUp_;
                gaveUp_ = true;
            }
        }
        // Every thread past the bound cancels and throws, not only the first, so no retry goes on
        // after the run has given up.
        if (left && *left <= Clock::duration::zero()) {
            if (givingUp) {
                show(std::nullopt);
                // Cleared first, so the countdown is not left on the line under the give-up line.
                say_("gave up waiting for the firm's server at " + server_ + " after " +
                     std::to_string(wait_->count()) +
                     " seconds (--wait); what is not sent yet stays queued for the next run");
            }
            cancellation_.cancel();
            throw CancelledError();
        }
        if (left) {
            // delay is in nanoseconds. A wait never outlasts the bound, so the bound is tested
            // again as soon as it runs out.
            const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count();
            delay = std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(cut));
        }
        // With no unreachable time running or no countdown shown, the wait is one plain sleep.
        if (!left || !show_) {
            sleep(delay);
            return;
        }
        // The custodian sees the minutes left go down: the wait is made in
        // steps that end where their number changes.
        using std::chrono::nanoseconds;
        constexpr auto minute = std::chrono::duration_cast<nanoseconds>(std::chrono::minutes(1));
        auto remaining = nanoseconds(static_cast<nanoseconds::rep>(delay));
        while (remaining > nanoseconds::zero()) {
            {
                const std::lock_guard held(lock_);
                left = leftLocked();
            }
            if (!left || *left <= Clock::duration::zero()) {
                // The server answered meanwhile, or the bound is over: the next attempt tells.
                sleep(static_cast<std::uint64_t>(remaining.count()));
                return;
            }
            const auto leftNow = std::chrono::duration_cast<nanoseconds>(*left);
            // Whole minutes, rounded up: 150 s left gives 3, and 120 s left gives 2.
            const std::int64_t minutes = (leftNow.count() + minute.count() - 1) / minute.count();
            show(minutes);
            // With 150 s left the step is 150 − 120 = 30 s, which ends where 3 turns into 2; after
            // that each step is a full minute.
            const nanoseconds step = std::min(remaining, leftNow - minute * (minutes - 1));
            sleep(static_cast<std::uint64_t>(step.count()));
            remaining -= step;
        }
    };
}

// The caller uses this to end the run with 1.
bool ServerContact::gaveUp() const {
    const std::lock_guard held(lock_);
    return gaveUp_;
}

}  // namespace orvo::collect
