#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <string_view>

#include "OrvoCollectorAgent/Pass/PassProgress.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

using pass::PassProgress;

// What standard error is, for the event records written there.
struct EventRecordTarget {
    bool journal = false;   // the systemd journal (JOURNAL_STREAM names this stream)
    bool terminal = false;  // a person's terminal
};

// Looks at file descriptor 2 and JOURNAL_STREAM ("device:inode" of the
// stream the journal reads).
EventRecordTarget standardErrorTarget() noexcept;

// The syslog priority of an event record, by its event name: 3 (err) for a
// failure or refusal, 4 (warning) for a server out of reach and what runs in
// a lesser way, 5 (notice) for what changes the collector's state, 7 (debug)
// for the records of single items, 6 (info) for the rest.
int eventPriority(std::string_view line) noexcept;

// One updating status line on a terminal, drawn from what the pass tells
// (PassProgress): while walking, the items listed and the bytes read to hash
// them; while sending, the items and bytes sent of those the firm's server
// asked for, the rate and the time left. Each drawing returns the cursor to
// the line's start, so the next line written overwrites it; at the end the
// line gives way to a summary.
class ProgressLine {
public:
    using Clock = std::function<double()>;  // seconds, for the rate and for redrawing
    ProgressLine(CollectorLog::Sink draw, Clock clock);

    void listed(std::int64_t bytes);
    void needed(std::int64_t items, std::int64_t bytes);
    void sent(std::int64_t bytes);
    void unconfirmed();
    // A one-shot run waits for an unreachable server with this many minutes
    // of its --wait left: the line says so instead ("waiting for the firm's
    // server: retrying for 9 more minutes"); none: it answers again.
    void waitingForServer(std::optional<std::int64_t> minutesLeft);
    // A request failed and is tried again: the line says why after what it
    // shows ("...; retrying: the firm's server at ... (HTTP 503)", or after
    // the countdown in brackets), until none: the server answers again.
    void retrying(std::optional<std::string> cause);
    // The pass's view of a line: its members call the four above.
    static std::shared_ptr<const PassProgress> passProgress(const std::shared_ptr<ProgressLine>& line);

    // Replaces the line with the summary, or clears it when nothing was
    // counted (at the end of the program).
    void finish();
    // The text the line shows now ("" before anything was counted).
    std::string text() const;
    // What the walk and the sending came to ("" before anything was counted).
    std::string summary() const;

    // At most this often the line is drawn again, unless what it says changes in kind.
    static constexpr double redrawSeconds = 0.1;

private:
    CollectorLog::Sink draw_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::int64_t listed_ = 0, hashedBytes_ = 0;
    std::int64_t needed_ = 0, neededBytes_ = 0, sent_ = 0, sentBytes_ = 0, unconfirmed_ = 0;
    double sendingSince_ = -1, lastSentAt_ = -1, lastDrawn_ = -1;
    std::optional<std::int64_t> waitingMinutes_;
    std::optional<std::string> retryCause_;
    bool shown_ = false;
    std::string textLocked(double now) const;
    std::string countsLocked(double now) const;  // the line without a retry's cause
    std::string summaryLocked() const;
    void drawLocked(bool always);
};

// 45 s, 12 min, 2 h 5 min: a duration for a person, rounded.
std::string durationWords(double seconds);

// The sink of the program's event records over `write` (one call per line):
// for the journal each line starts with its priority ("<3>"), so that
// `journalctl -p err` finds the failures; on a terminal only failures are
// shown unless `verbose` holds (the person sees the progress line and the
// summary instead); anywhere else every record as it is.
CollectorLog::Sink eventRecordSink(EventRecordTarget target, std::shared_ptr<const std::atomic<bool>> verbose,
                                   CollectorLog::Sink write);

}  // namespace orvo::collect
