/*
 * Ranks the collector's event lines by urgency and routes each one to the systemd journal with a
 * priority prefix, to a terminal (failures only, unless verbose), or to standard error unchanged.
 * It also keeps the single progress line that a pass's callbacks feed in the order listed, needed,
 * sent. ProgressLine keeps its counts under one mutex. It redraws in place with a carriage return
 * and erase-line, throttled to redrawSeconds unless a change forces a redraw. finish swaps the
 * line for a closing summary.
 */
#include "orvo_collect/EventRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvo_collect/StatusReport.h"

namespace orvo::collect {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The journal is chosen only when JOURNAL_STREAM names this very stderr as "device:inode", for
// example "2049:12345"; a stderr redirected elsewhere has another inode and stays plain.
EventRecordTarget standardErrorTarget() noexcept {
    EventRecordTarget target;
    target.terminal = ::isatty(STDERR_FILENO) == 1;
    if (const char* stream = std::getenv("JOURNAL_STREAM")) {
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) == 0) {
            const std::string expected = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                         std::to_string(static_cast<unsigned long long>(st.st_ino));
            target.journal = expected == stream;
        }
    }
    return target;
}

// The levels are syslog's: 3 error, 4 warning, 5 notice, 6 info, 7 debug. Exact event names are
// checked before kinds, so "run.stopped" is a notice, not a warning.
int eventPriority(std::string_view line) noexcept {
    const std::string_view event = line.substr(0, line.find(' '));
    // The kind is what follows the first dot, or the whole event without one: "upload.part_failed"
    // gives "part_failed", which ends in "_failed" and so ranks 3.
    const std::string_view kind = event.substr(event.find('.') == std::string_view::npos ? 0 : event.find('.') + 1);
    constexpr std::array notices{"revoke.wiped", "enroll.ok", "scope.awaiting_ack", "credential.rotated",
                                 "custodian.pause_state", "run.stopped", "agent.stopped",
                                 "agent.program_removed", "agent.program_replaced"};
    for (const char* n : notices)
        if (event == n) return 5;
    constexpr std::array perItem{"entry.transfer", "walk.source", "part.sending", "staging.released", "fsevents.watch"};
    for (const char* d : perItem)
        if (event == d) return 7;
    constexpr std::array errors{"failed", "refused", "mismatch", "identity_mismatch", "too_large", "not_stored",
                                "not_recorded", "compose_failed", "apply_failed", "rotate_failed"};
    for (const char* e : errors)
        if (kind == e || endsWith(kind, std::string("_") + e)) return 3;
    // Warnings must match the whole kind, so "pass.stopped" gives 4 but "pass.was_stopped" falls
    // through to 6.
    constexpr std::array warnings{"unreachable", "unavailable", "file_fallback", "revoked", "held", "stopped"};
    for (const char* w : warnings)
        if (kind == w) return 4;
    return 6;
}

// The value is rounded to whole seconds, and minutes are rounded by adding 30: 89.6 s becomes 90,
// which shows as 2 min; 3725 s becomes 62 min, which shows as "1 h 2 min". A negative input such
// as -3 truncates to -2 and is clamped to "0 s".
std::string durationWords(double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds + 0.5);
    if (whole < 60) return std::to_string(std::max<std::int64_t>(whole, 0)) + " s";
    const std::int64_t minutes = (whole + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

ProgressLine::ProgressLine(CollectorLog::Sink draw, Clock clock) : draw_(std::move(draw)), clock_(std::move(clock)) {}

void ProgressLine::listed(std::int64_t bytes) {
    const std::lock_guard guard(mutex_);
    // A later pass of the same program (the agent on a terminal) starts the count again.
    const bool anew = listed_ == 0 || needed_ > 0;
    if (needed_ > 0) listed_ = hashedBytes_ = needed_ = neededBytes_ = sent_ = sentBytes_ = unconfirmed_ = 0;
    ++listed_;
    hashedBytes_ += std::max<std::int64_t>(bytes, 0);
    drawLocked(anew);
}

void ProgressLine::needed(std::int64_t items, std::int64_t bytes) {
    const std::lock_guard guard(mutex_);
    const bool first = needed_ == 0;
    // The rate and the time left are measured from the first needed call.
    if (first) sendingSince_ = clock_();
    needed_ += std::max<std::int64_t>(items, 0);
    neededBytes_ += std::max<std::int64_t>(bytes, 0);
    drawLocked(first);
}

void ProgressLine::sent(std::int64_t bytes) {
    const std::lock_guard guard(mutex_);
    ++sent_;
    sentBytes_ += std::max<std::int64_t>(bytes, 0);
    lastSentAt_ = clock_();
    // Sending the last needed item forces a redraw, so the final count shows even inside the
    // throttle window.
    drawLocked(sent_ >= needed_);
}

// No redraw here: unconfirmed items appear only in the summary.
void ProgressLine::unconfirmed() {
    const std::lock_guard guard(mutex_);
    ++unconfirmed_;
}

void ProgressLine::waitingForServer(std::optional<std::int64_t> minutesLeft) {
    const std::lock_guard guard(mutex_);
    // Repeating the same value draws nothing, so a steady countdown costs no output.
    if (minutesLeft == waitingMinutes_) return;
    waitingMinutes_ = minutesLeft;
    if (!minutesLeft && textLocked(clock_()).empty()) {
        // Nothing else to show: the line goes.
        if (shown_) draw_("\r\033[K");
        return;
    }
    drawLocked(true);
}

void ProgressLine::retrying(std::optional<std::string> cause) {
    const std::lock_guard guard(mutex_);
    if (cause == retryCause_) return;
    retryCause_ = std::move(cause);
    if (!retryCause_ && textLocked(clock_()).empty()) {
        if (shown_) draw_("\r\033[K");
        return;
    }
    drawLocked(true);
}

// Each callback holds the shared pointer, so the line outlives the pass that reports into it.
std::shared_ptr<const PassProgress> ProgressLine::passProgress(const std::shared_ptr<ProgressLine>& line) {
    auto progress = std::make_shared<PassProgress>();
    progress->listed = [line](std::int64_t bytes) { line->listed(bytes); };
    progress->needed = [line](std::int64_t items, std::int64_t bytes) { line->needed(items, bytes); };
    progress->sent = [line](std::int64_t bytes) { line->sent(bytes); };
    progress->unconfirmed = [line] { line->unconfirmed(); };
    return progress;
}

// A negative lastDrawn_ lets the first draw through. The trailing carriage return leaves the
// cursor at the line start, so the next write overwrites the line.
void ProgressLine::drawLocked(bool always) {
    const double now = clock_();
    if (!always && lastDrawn_ >= 0 && now - lastDrawn_ < redrawSeconds) return;
    lastDrawn_ = now;
    shown_ = true;
    draw_("\r\033[K" + textLocked(now) + "\r");
}

// A summary ends with a newline so it stays on screen; with nothing to say, the line is only
// erased.
void ProgressLine::finish() {
    const std::lock_guard guard(mutex_);
    if (!shown_) return;
    shown_ = false;
    const std::string said = summaryLocked();
    draw_(said.empty() ? std::string("\r\033[K") : "\r\033[K" + said + "\n");
}

std::string ProgressLine::summary() const {
    const std::lock_guard guard(mutex_);
    return summaryLocked();
}

std::string ProgressLine::summaryLocked() const {
    std::string text;
    if (listed_ > 0)
        text = "hashed " + humanSize(hashedBytes_) + " in " + std::to_string(listed_) + (listed_ == 1 ? " item" : " items");
    if (needed_ > 0) {
        text += (text.empty() ? "" : "; ") + std::string("sent ") + std::to_string(sent_) + " of " +
                itemCount(std::max(needed_, sent_)) + " (" + humanSize(sentBytes_) + ")";
        // The summary measures up to the last item sent, not to now, so idle time afterwards does
        // not lower the rate: 10 MB over 4 s reads as 2.5 MB/s.
        const double elapsed = lastSentAt_ - sendingSince_;
        if (sent_ > 0 && elapsed > 0) {
            text += " in " + durationWords(elapsed);
            if (sentBytes_ > 0)
                text += ", " + humanSize(static_cast<std::int64_t>(static_cast<double>(sentBytes_) / elapsed)) + "/s";
        }
        // Sent counts what the server verified; these went out whole, unanswered.
        if (unconfirmed_ > 0)
            text += "; " + std::to_string(unconfirmed_) + " more sent whole, not confirmed by the firm's server";
    }
    if (text.empty()) return text;
    // Capitalizing this way relies on the text starting with the lowercase "hashed" or "sent".
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

std::string ProgressLine::text() const {
    const std::lock_guard guard(mutex_);
    return textLocked(clock_());
}

std::string ProgressLine::textLocked(double now) const {
    std::string text = countsLocked(now);
    if (!retryCause_) return text;
    // The countdown already says it retries; the cause tells why.
    if (waitingMinutes_) return text + " (" + *retryCause_ + ")";
    return text + (text.empty() ? "" : "; ") + "retrying: " + *retryCause_;
}

std::string ProgressLine::countsLocked(double now) const {
    if (waitingMinutes_) {
        // The count is held at one or more, so "0 more minutes" is never shown.
        const std::int64_t minutes = std::max<std::int64_t>(*waitingMinutes_, 1);
        return "waiting for the firm's server: retrying for " + std::to_string(minutes) +
               (minutes == 1 ? " more minute" : " more minutes");
    }
    if (needed_ == 0)
        return listed_ == 0 ? ""
                            : "Walking: " + std::to_string(listed_) + (listed_ == 1 ? " item, " : " items, ") +
                                  humanSize(hashedBytes_) + " hashed";
    // Taking the larger of needed and sent keeps the count from reading "5 of 3" when more items
    // go out than were announced.
    std::string text = "Sending: " + std::to_string(sent_) + " of " + itemCount(std::max(needed_, sent_)) +
                       ", " + humanSize(sentBytes_) + " of " + humanSize(std::max(neededBytes_, sentBytes_)) +
                       " sent";
    const double elapsed = now - sendingSince_;
    if (sentBytes_ > 0 && elapsed > 0) {
        const double rate = static_cast<double>(sentBytes_) / elapsed;
        text += ", " + humanSize(static_cast<std::int64_t>(rate)) + "/s";
        // The time left is the remaining bytes over the average rate: 30 MB left at 2 MB/s gives
        // about 15 s.
        if (sent_ < needed_)
            text += ", about " +
                    durationWords(static_cast<double>(std::max<std::int64_t>(neededBytes_ - sentBytes_, 0)) / rate) +
                    " left";
    }
    return text;
}

CollectorLog::Sink eventRecordSink(EventRecordTarget target, std::shared_ptr<const std::atomic<bool>> verbose,
                                   CollectorLog::Sink write) {
    return [target, verbose = std::move(verbose), write = std::move(write)](std::string_view line) {
        const int priority = eventPriority(line);
        // Every line goes to the journal with a prefix such as "<3>", which journald reads as that
        // line's level.
        if (target.journal) {
            std::string prefixed = "<" + std::to_string(priority) + ">";
            prefixed += line;
            write(prefixed);
            return;
        }
        // On a terminal without verbose (a null pointer counts as off), only errors are written.
        // The erase sequence clears the progress line first, so the failure starts at column zero.
        if (target.terminal && !(verbose && verbose->load())) {
            if (priority > 3) return;
            // A failure is said on a line of its own, under the progress line.
            write("\r\033[K" + std::string(line));
            return;
        }
        write(line);
    };
}

}  // namespace orvo::collect
