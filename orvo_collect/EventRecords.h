#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <string_view>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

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

// One updating status line on a terminal, drawn from the event records: how
// many items the walk listed, then how many of the items the firm needs were
// sent, at what rate and how long the rest should take. Each drawing returns
// the cursor to the line's start, so the next line written overwrites it.
class ProgressLine {
public:
    using Clock = std::function<double()>;  // seconds, for the rate
    ProgressLine(CollectorLog::Sink draw, Clock clock);
    // Takes one event record.
    void take(std::string_view line);
    // Clears the line if one is shown (at the end of the program).
    void finish();
    // The text the line shows now ("" before anything was counted).
    std::string text() const;

private:
    CollectorLog::Sink draw_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::int64_t listed_ = 0, needed_ = 0, sent_ = 0;
    double firstSent_ = -1;
    bool shown_ = false;
    std::string textLocked() const;
};

// The sink of the program's event records over `write` (one call per line):
// for the journal each line starts with its priority ("<3>"), so that
// `journalctl -p err` finds the failures; on a terminal only failures are
// shown unless `verbose` holds (the person sees the progress line and the
// summary instead); anywhere else every record as it is.
// When `progress` is given, the records a terminal does not show feed it.
CollectorLog::Sink eventRecordSink(EventRecordTarget target, std::shared_ptr<const std::atomic<bool>> verbose,
                                   CollectorLog::Sink write, std::shared_ptr<ProgressLine> progress = nullptr);

}  // namespace orvo::collect
