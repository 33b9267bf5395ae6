#include "orvo_collect/EventRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvo::collect {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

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

int eventPriority(std::string_view line) noexcept {
    const std::string_view event = line.substr(0, line.find(' '));
    const std::string_view kind = event.substr(event.find('.') == std::string_view::npos ? 0 : event.find('.') + 1);
    constexpr std::array notices{"revoke.wiped", "enroll.ok", "scope.awaiting_ack", "credential.rotated",
                                 "custodian.pause_state", "run.stopped", "agent.stopped"};
    for (const char* n : notices)
        if (event == n) return 5;
    constexpr std::array perItem{"entry.transfer", "walk.source", "part.sending", "staging.released", "fsevents.watch"};
    for (const char* d : perItem)
        if (event == d) return 7;
    constexpr std::array errors{"failed", "refused", "mismatch", "identity_mismatch", "too_large", "not_stored",
                                "not_recorded", "compose_failed", "apply_failed", "rotate_failed"};
    for (const char* e : errors)
        if (kind == e || endsWith(kind, std::string("_") + e)) return 3;
    constexpr std::array warnings{"unreachable", "unavailable", "file_fallback", "revoked", "held", "stopped"};
    for (const char* w : warnings)
        if (kind == w) return 4;
    return 6;
}

namespace {

// The number after " key=" in a record, or 0.
std::int64_t field(std::string_view line, std::string_view key) {
    const std::string marker = " " + std::string(key) + "=";
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return 0;
    std::int64_t value = 0;
    for (std::size_t i = at + marker.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        value = value * 10 + (line[i] - '0');
    return value;
}

}  // namespace

ProgressLine::ProgressLine(CollectorLog::Sink draw, Clock clock) : draw_(std::move(draw)), clock_(std::move(clock)) {}

void ProgressLine::take(std::string_view line) {
    const std::string_view event = line.substr(0, line.find(' '));
    std::string shown;
    {
        const std::lock_guard guard(mutex_);
        if (event == "walk.source") {
            listed_ += field(line, "entries");
        } else if (event == "manifest.accepted") {
            needed_ += field(line, "needed");
        } else if (event == "entry.transfer") {
            ++sent_;
            if (firstSent_ < 0) firstSent_ = clock_();
        } else {
            return;
        }
        shown = "\r\033[K" + textLocked() + "\r";
        shown_ = true;
    }
    draw_(shown);
}

void ProgressLine::finish() {
    const std::lock_guard guard(mutex_);
    if (shown_) draw_("\r\033[K");
    shown_ = false;
}

std::string ProgressLine::text() const {
    const std::lock_guard guard(mutex_);
    return textLocked();
}

std::string ProgressLine::textLocked() const {
    if (sent_ == 0 && needed_ == 0) return listed_ == 0 ? "" : "Walking: " + std::to_string(listed_) + " items listed";
    std::string text = "Sending: " + std::to_string(sent_) + " of " + std::to_string(std::max(needed_, sent_)) +
                       " items sent";
    const double elapsed = firstSent_ < 0 ? 0 : clock_() - firstSent_;
    if (sent_ > 1 && elapsed > 0) {
        const double rate = static_cast<double>(sent_ - 1) / elapsed;
        const auto left = static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(needed_ - sent_, 0)) / rate);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " (%.1f items/s, about %lld s left)", rate, static_cast<long long>(left));
        text += buffer;
    }
    return text;
}

CollectorLog::Sink eventRecordSink(EventRecordTarget target, std::shared_ptr<const std::atomic<bool>> verbose,
                                   CollectorLog::Sink write, std::shared_ptr<ProgressLine> progress) {
    return [target, verbose = std::move(verbose), write = std::move(write),
            progress = std::move(progress)](std::string_view line) {
        const int priority = eventPriority(line);
        if (target.journal) {
            std::string prefixed = "<" + std::to_string(priority) + ">";
            prefixed += line;
            write(prefixed);
            return;
        }
        if (target.terminal && !(verbose && verbose->load())) {
            if (progress) progress->take(line);
            if (priority > 3) return;
            // A failure is said on a line of its own, under the progress line.
            write("\r\033[K" + std::string(line));
            return;
        }
        write(line);
    };
}

}  // namespace orvo::collect
