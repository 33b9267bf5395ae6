#pragma once
// The agent's look at the program file it runs from, at each of its wakes.
#include <functional>
#include <optional>

#include "OrvoCollectorAgent/Runtime/ProgramLook.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo::collect {

// Shared by every wait of the agent (between its turns, and while it waits
// for a keyring), so that each says the same of its program and ends the
// same way when it is gone or replaced. One thread uses it.
class ProgramWatch {
public:
    enum class Verdict {
        // The program is still the one this process runs from, or could not
        // be looked at (said once, until it is seen again): go on.
        goOn,
        // The package was removed: the agent ends with 0.
        removed,
        // An upgrade put a new program there: the agent ends its turn and the
        // new one is started in this process.
        replaced,
    };

    // `look` none: the program is never looked at, and every look goes on.
    ProgramWatch(std::function<ProgramLook()> look, CollectorLog log)
        : look_(std::move(look)), log_(std::move(log)) {}

    bool watching() const noexcept { return static_cast<bool>(look_); }
    // Looks once, and says what it found when that ends or changes the agent's course.
    Verdict look();

private:
    std::function<ProgramLook()> look_;
    CollectorLog log_;
    // The failed look last said.
    std::optional<ProgramLook> failedLookSaid_;
};

}  // namespace orvo::collect
