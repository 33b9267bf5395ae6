#pragma once
#include <stdexcept>

namespace orvo::collect {

// Ends the program with `code` (0 done, 1 failed at its work, 2 unusable
// command line or folders, 3 scope not accepted). Whatever had to be said was
// written before it was thrown; the top of the program only returns the code,
// or, once SIGINT or SIGTERM asked a one-shot run to stop, 130 or 143 instead.
// A one-shot run that gave up waiting for its server ends with 1.
class CollectorExit : public std::exception {
public:
    explicit CollectorExit(int code) noexcept : code_(code) {}
    // The agent's end (0) once an upgrade replaced its program file: the
    // program then runs the new one in this process, everything released.
    static CollectorExit programReplaced() noexcept {
        CollectorExit exit(0);
        exit.replaced_ = true;
        return exit;
    }
    // The agent's end (0) once its program file was removed: it says so.
    static CollectorExit programRemoved() noexcept {
        CollectorExit exit(0);
        exit.removed_ = true;
        return exit;
    }
    int code() const noexcept { return code_; }
    bool removed() const noexcept { return removed_; }
    bool replaced() const noexcept { return replaced_; }
    const char* what() const noexcept override { return "orvo-collect exit"; }

private:
    int code_;
    bool replaced_ = false;
    bool removed_ = false;
};

}  // namespace orvo::collect
