/*
 * Records the signal mask and which signals were ignored when the process began. It reproduces
 * them for a spawned child through posix_spawn attributes, or for an exec in place through
 * restore(). restore() returns a Replaced record whose putBack() undoes the change if the exec
 * fails.
 */
#include "Platform/Linux/StartingSignals.h"

#include <pthread.h>

namespace orvo {

namespace {

// Every signal whose disposition a program may set: not SIGKILL or SIGSTOP,
// nor those the C library keeps for its threads (below SIGRTMIN).
bool settable(int signal) noexcept {
    return signal != SIGKILL && signal != SIGSTOP && (signal < 32 || signal >= SIGRTMIN);
}

}  // namespace

StartingSignals StartingSignals::now() noexcept {
    StartingSignals start;
    ::sigemptyset(&start.mask_);
    ::sigemptyset(&start.ignored_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &start.mask_);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!settable(signal)) continue;
        struct sigaction current {};
        // A signal whose disposition cannot be read counts as not ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ::sigaddset(&start.ignored_, signal);
    }
    return start;
}

void StartingSignals::applyTo(posix_spawnattr_t& attributes) const noexcept {
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (int signal = 1; signal < NSIG; ++signal)
        if (settable(signal) && ::sigismember(&ignored_, signal) != 1) ::sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&attributes, &mask_);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Existing flags are kept and the two signal flags added, so the mask and defaults set above
    // take effect.
    short flags = 0;
    ::posix_spawnattr_getflags(&attributes, &flags);
    ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

StartingSignals::Replaced StartingSignals::restore() const noexcept {
    Replaced replaced;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &replaced.mask_);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!settable(signal)) continue;
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool ignoredAtStart = ::sigismember(&ignored_, signal) == 1;
        // A handler is reset by the exec itself; only an ignored signal is kept across it.
        if (ignoredAtStart == (current.sa_handler == SIG_IGN)) continue;
        struct sigaction wanted {};
        wanted.sa_handler = ignoredAtStart ? SIG_IGN : SIG_DFL;
        ::sigemptyset(&wanted.sa_mask);
        if (::sigaction(signal, &wanted, nullptr) != 0) continue;
        replaced.actions_[signal] = current;
        replaced.changed_[signal] = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    return replaced;
}

void StartingSignals::Replaced::putBack() const noexcept {
    for (int signal = 1; signal < NSIG; ++signal)
        if (changed_[signal]) ::sigaction(signal, &actions_[signal], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

}  // namespace orvo
