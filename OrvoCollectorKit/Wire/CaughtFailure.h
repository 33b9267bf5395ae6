#pragma once
#include <initializer_list>
#include <utility>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// For a handler that carries on after a failure: writes `event` to the log
// with the extra fields and what kind of failure was caught ("failure=" a
// fixed code, and "errno=" for a system error). Only the kind is logged,
// never the exception's text, which may hold a path or a server's words.
// Call it only inside a catch block.
void logCaught(const CollectorLog& log, LogText event, std::initializer_list<LogField> fields = {}) noexcept;

// The kind of the exception being handled, as logCaught writes it.
LogText caughtKind() noexcept;

// Runs `work`; a failure is logged as `event` and the caller carries on.
// Gives whether the work finished.
template <typename Work>
bool carryOn(const CollectorLog& log, LogText event, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        logCaught(log, event);
        return false;
    }
}

}  // namespace orvo
