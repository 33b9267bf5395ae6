#include "orvo_collect/ProgramWatch.h"

#include <cerrno>

namespace orvo::collect {

namespace {

// The errno of a failed look at the program, as the log says it.
LogText programLookFailure(int error) noexcept {
    switch (error) {
        case 0: return "not_a_program";
        case EACCES: return "EACCES";
        case EPERM: return "EPERM";
        case ELOOP: return "ELOOP";
        case ENAMETOOLONG: return "ENAMETOOLONG";
        case EIO: return "EIO";
        case ENOMEM: return "ENOMEM";
        default: return "other";
    }
}

}  // namespace

ProgramWatch::Verdict ProgramWatch::look() {
    if (!look_) return Verdict::goOn;
    const ProgramLook look = look_();
    switch (look.seen) {
        case ProgramLook::Seen::same:
            failedLookSaid_.reset();
            return Verdict::goOn;
        case ProgramLook::Seen::unknown:
            // Nothing is known of the program: the agent goes on from it.
            if (failedLookSaid_ != look)
                log_.emit("agent.program_lookup_failed", {{"reason", CollectorLogValue::code(programLookFailure(look.error))},
                                                          {"errno", CollectorLogValue::count(look.error)}});
            failedLookSaid_ = look;
            return Verdict::goOn;
        case ProgramLook::Seen::removed:
            // This process must not go on from a program that is no longer installed.
            log_.emit("agent.program_removed");
            return Verdict::removed;
        case ProgramLook::Seen::replaced:
            log_.emit("agent.program_replaced");
            return Verdict::replaced;
    }
    return Verdict::goOn;
}

}  // namespace orvo::collect
