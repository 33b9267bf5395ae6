/*
 * Turns SIGINT and SIGTERM into one stop request. StopSignals blocks both signals in the calling
 * thread, so every thread started later inherits the mask, and a watcher thread takes them from a
 * signalfd; an eventfd wakes it early when the object ends. The first signal sets a grace deadline
 * and calls StopRequest::request, which runs the registered actions outside its lock. A second
 * signal, or the deadline passing, runs the forced-end action and calls _exit with the request's
 * exit code. Where either descriptor cannot be made, the watcher falls back to sigtimedwait in 200
 * ms ticks.
 */
#include "orvo_collect/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <ctime>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::collect {

// Actions are copied under the lock and run after it is released, so an action that calls onStop
// or signal() does not deadlock; a second request returns early and runs nothing.
void StopRequest::request(int signal) noexcept {
    std::vector<std::function<void()>> actions;
    CollectorLog log;
    {
        const std::lock_guard held(lock_);
        if (signal_) return;
        signal_ = signal;
        actions = actions_;
        log = log_;
    }
    for (const auto& action : actions) {
        try {
            action();
        } catch (...) {
            // The other actions still run: each one only flags or wakes.
            logCaught(log, "stop.action_failed");
        }
    }
}

void StopRequest::setLog(CollectorLog log) {
    const std::lock_guard held(lock_);
    log_ = std::move(log);
}

void StopRequest::onForcedEnd(std::function<void()> action) {
    const std::lock_guard held(lock_);
    forcedEnd_ = std::move(action);
}

void StopRequest::forcedEnd() noexcept {
    std::function<void()> action;
    {
        const std::lock_guard held(lock_);
        action = forcedEnd_;
    }
    if (!action) return;
    try {
        action();
    } catch (...) {
        // The process ends all the same.
    }
}

std::optional<int> StopRequest::signal() const noexcept {
    const std::lock_guard held(lock_);
    return signal_;
}

// The check and the push share the lock with request(), so an action is either in the copy
// request() takes or runs here at once, never missed; the late call runs outside the lock.
void StopRequest::onStop(std::function<void()> action) {
    {
        const std::lock_guard held(lock_);
        if (!signal_) {
            actions_.push_back(std::move(action));
            return;
        }
    }
    action();
}

int StopRequest::exitCode() const noexcept {
    // Worked case: a one-shot run stopped by SIGTERM (15) returns 128 + 15 = 143, while the agent
    // returns 0 whatever the signal.
    if (agent_) return 0;
    const std::optional<int> s = signal();
    return s ? 128 + *s : 0;
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    return set;
}

void say(const char* text) {
    // One write; the log's lines are single writes too.
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, length);
}

}  // namespace

// A zero timeout makes sigtimedwait only poll: it returns a signal already pending and blocked,
// else fails at once.
std::optional<int> takePendingStop() noexcept {
    const sigset_t set = stopSignals();
    const timespec now{0, 0};
    const int signal = ::sigtimedwait(&set, nullptr, &now);
    if (signal == SIGINT || signal == SIGTERM) return signal;
    return std::nullopt;
}

StopSignals::StopSignals(std::shared_ptr<StopRequest> request) : request_(std::move(request)) {
    const sigset_t set = stopSignals();
    // Every thread made from here on inherits the mask: only the watcher takes them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking: a signal taken by another thread between poll and read
    // must not leave the watcher stuck in read, out of reach of the wake.
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, once both descriptors are set, since watch reads them at its start.
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

StopSignals::~StopSignals() {
    thread_.request_stop();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (const int fd : {signals_, wake_})
        if (fd >= 0) ::close(fd);
}

// Any other value, such as -1 from a timed-out sigtimedwait, is ignored, which lets watchByTicks
// pass its result through unchecked.
void StopSignals::take(int signal, std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (signal != SIGINT && signal != SIGTERM) return;
    // A second signal ends the process at once.
    if (deadline) {
        request_->forcedEnd();
        ::_exit(request_->exitCode());
    }
    deadline = std::chrono::steady_clock::now() + grace;
    if (signal == SIGINT && !request_->requested())
        say("orvo-collect: stopping once the request in flight is settled (Ctrl-C again stops at once)\n");
    request_->request(signal);
}

void StopSignals::watch(std::stop_token stop) {
    if (signals_ < 0 || wake_ < 0) {
        watchByTicks(stop);
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!stop.stop_requested()) {
        // No timeout until a first signal; then until the grace ends.
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                request_->forcedEnd();
                ::_exit(request_->exitCode());
            }
            // One millisecond is added because the cast truncates, so poll does not wake just
            // before the deadline and spin; once it has passed, the next turn ends the process.
            timeout = static_cast<int>(left.count()) + 1;
        }
        pollfd waitFor[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(waitFor, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            watchByTicks(stop);
            return;
        }
        // A wake means the destructor asked to stop, so the loop goes back to check the stop
        // token; a timeout or EINTR only checks the deadline again.
        if (ready <= 0 || waitFor[1].revents != 0) continue;
        if (waitFor[0].revents == 0) continue;
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals_, &info, sizeof info);
        // A short or failed read, such as EAGAIN when another thread took the signal first, is
        // skipped.
        if (n == static_cast<ssize_t>(sizeof info)) take(static_cast<int>(info.ssi_signo), deadline);
    }
}

void StopSignals::watchByTicks(std::stop_token stop) {
    const sigset_t set = stopSignals();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!stop.stop_requested()) {
        // A short wait, so that the watcher notices the end of the program.
        const timespec tick{0, 200'000'000};
        take(::sigtimedwait(&set, nullptr, &tick), deadline);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            request_->forcedEnd();
            ::_exit(request_->exitCode());
        }
    }
}

}  // namespace orvo::collect
