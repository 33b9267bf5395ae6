#pragma once
// The signal mask and dispositions a process started with.
#include <signal.h>
#include <spawn.h>

namespace orvo {

// Read at the very start of main, before the program blocks its stop signals
// for their watcher thread (or anything else changes them), so that a
// program it runs, in a child or in its own place, starts with what this
// process was given rather than what it made for itself: a mask survives an
// exec, and a new program that left SIGTERM blocked could not be stopped.
class StartingSignals {
public:
    // The calling thread's mask and the process's dispositions now.
    static StartingSignals now() noexcept;

    // Sets `attributes` so that a spawned child starts with them: the mask,
    // and every signal not ignored at the start back to its default. (A
    // signal ignored at the start stays ignored only if it still is: nothing
    // in this program ignores one that was not.)
    void applyTo(posix_spawnattr_t& attributes) const noexcept;
    // What restore() replaced: put back when the exec fails, so that the
    // process goes on as it was (a signal it ignores, such as SIGPIPE once
    // GLib's sockets are used, must not become deadly).
    class Replaced {
    public:
        void putBack() const noexcept;

    private:
        friend class StartingSignals;
        sigset_t mask_{};
        struct sigaction actions_[NSIG]{};
        bool changed_[NSIG]{};
    };

    // Puts them back in this thread and process, just before an exec: the
    // dispositions of the signals ignored or not at the start, then the mask.
    // Past it, a stop signal takes its starting course (by default, the end
    // of the process).
    [[nodiscard]] Replaced restore() const noexcept;

private:
    sigset_t mask_{};
    // The signals ignored at the start.
    sigset_t ignored_{};
};

}  // namespace orvo
