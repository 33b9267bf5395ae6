#include "orvo_collect/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::collect {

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

std::optional<int> StopRequest::signal() const noexcept {
    const std::lock_guard held(lock_);
    return signal_;
}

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

StopSignals::StopSignals(std::shared_ptr<StopRequest> request) : request_(std::move(request)) {
    const sigset_t set = stopSignals();
    // Every thread made from here on inherits the mask: only the watcher takes them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

StopSignals::~StopSignals() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void StopSignals::watch(std::stop_token stop) {
    const sigset_t set = stopSignals();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!stop.stop_requested()) {
        // A short wait, so that the watcher notices the end of the program.
        const timespec tick{0, 200'000'000};
        const int signal = ::sigtimedwait(&set, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) {
            if (!deadline) {
                deadline = std::chrono::steady_clock::now() + grace;
                if (signal == SIGINT && !request_->requested())
                    say("orvo-collect: stopping once the request in flight is settled (Ctrl-C again stops at once)\n");
                request_->request(signal);
                continue;
            }
            ::_exit(request_->exitCode());
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) ::_exit(request_->exitCode());
    }
}

}  // namespace orvo::collect
