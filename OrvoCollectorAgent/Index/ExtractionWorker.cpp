#include "OrvoCollectorAgent/Index/ExtractionWorker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "OrvoCollectorAgent/Index/ExtractionProtocol.h"

namespace orvo {

ExtractionWorker::ExtractionWorker(Options options) : options_(std::move(options)) {}

ExtractionWorker::~ExtractionWorker() { end(); }

int ExtractionWorker::restarts() const {
    std::lock_guard held(lock_);
    return restarts_;
}

int ExtractionWorker::startAttempts() const {
    std::lock_guard held(lock_);
    return startAttempts_;
}

ExtractionWorker::Unavailable ExtractionWorker::unavailable() const {
    std::lock_guard held(lock_);
    return unavailable_;
}

void ExtractionWorker::beginRun() {
    std::lock_guard held(lock_);
    unavailable_ = Unavailable::none;
    unavailableSaid_ = false;
}

bool ExtractionWorker::unavailableToSay() {
    std::lock_guard held(lock_);
    if (unavailableSaid_) return false;
    unavailableSaid_ = true;
    return true;
}

void ExtractionWorker::interrupt() noexcept {
    interrupted_.store(true);
    std::lock_guard group(groupLock_);
    if (group_ > 0) ::kill(-group_, SIGKILL);
}

std::string ExtractionWorker::programBesideThisOne() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return programName;
    // Installed: <prefix>/bin/orvo-collect and <prefix>/libexec/orvo-collector/orvo-extract.
    const std::filesystem::path installed =
        (self.parent_path().parent_path() / installedFolder / programName).lexically_normal();
    if (std::filesystem::is_regular_file(installed, error)) return installed.string();
    // A build tree keeps both programs in one folder.
    return (self.parent_path() / programName).string();
}

bool ExtractionWorker::start() {
    // A program that cannot run now will not run for the next item either:
    // one try per run (beginRun), not one per item.
    if (unavailable_ != Unavailable::none) return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // The child writes exec's errno here; a successful exec closes it unwritten.
    int execError[2];
    if (::pipe2(execError, O_CLOEXEC) != 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    std::vector<std::string> args{options_.program,
                                  "--socket=3",
                                  "--cpu=" + std::to_string(options_.limits.cpuSeconds),
                                  "--memory=" + std::to_string(options_.limits.addressSpaceBytes),
                                  "--text=" + std::to_string(options_.limits.textBytes)};
    if (options_.ocr) args.emplace_back("--ocr");
    if (options_.crashTrigger) args.emplace_back("--test-crash-trigger");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    ++startAttempts_;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (const int fd : {pair[0], pair[1], execError[0], execError[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        // Its own group, ended whole; killed when its parent goes, however
        // that ends (the check after catches a parent gone before the call).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int report = execError[1];
        if (report == 3) report = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
        if (pair[1] == 3) ::fcntl(3, F_SETFD, 0);
        else if (::dup2(pair[1], 3) < 0) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        const int error = errno;
        if (report >= 0) (void)::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::close(pair[1]);
    ::close(execError[1]);
    ::setpgid(pid, pid);  // also here, so no signal to the group can come before the child's own call
    socket_ = pair[0];
    pid_ = pid;
    {
        std::lock_guard group(groupLock_);
        group_ = pid;
    }
    if (interrupted_.load()) {
        end();
        return false;
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(execError[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(execError[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        end();
        unavailable_ = error == ENOENT || error == ENOTDIR       ? Unavailable::missing
                       : error == EACCES || error == EPERM       ? Unavailable::notPermitted
                                                                 : Unavailable::cannotRun;
        return false;
    }
    // The worker is ready once it says hello; one that dies first (a library
    // it cannot load, a filter it cannot install) would die for every item.
    unsigned char greeting = 0;
    bool timedOut = false;
    const auto deadline = ExtractionProtocol::SteadyClock::now() + std::chrono::seconds(options_.limits.wallSeconds);
    if (!ExtractionProtocol::readAll(socket_, &greeting, 1, deadline, &timedOut) ||
        greeting != ExtractionProtocol::hello) {
        end();
        unavailable_ = timedOut ? Unavailable::noAnswer : Unavailable::exited;
        return false;
    }
    if (started_) ++restarts_;
    started_ = true;
    return true;
}

void ExtractionWorker::end() noexcept {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
        {
            std::lock_guard group(groupLock_);
            group_ = -1;
        }
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

ExtractionWorker::Outcome ExtractionWorker::ended(const std::string& limit) noexcept {
    end();
    return Outcome{Status::overLimit, std::nullopt, limit};
}

bool ExtractionWorker::send(const Request& request, bool ahead) noexcept {
    try {
        const std::string shortName = request.name.substr(0, ExtractionProtocol::maxNameBytes);
        const std::string shortMime =
            request.mime ? request.mime->substr(0, ExtractionProtocol::maxNameBytes) : std::string();
        std::uint32_t header[2] = {static_cast<std::uint32_t>(shortName.size()),
                                   request.mime ? static_cast<std::uint32_t>(shortMime.size())
                                                : ExtractionProtocol::noMime};
        std::string message(reinterpret_cast<const char*>(header), sizeof header);
        message += shortName;
        message += shortMime;

        iovec part{message.data(), message.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &request.fd, sizeof(int));
        ssize_t n;
        do {
            n = ::sendmsg(socket_, &m, MSG_NOSIGNAL | (ahead ? MSG_DONTWAIT : 0));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        // A request begun is always finished, so the stream stays whole.
        const std::size_t sent = static_cast<std::size_t>(n);
        return sent == message.size() ||
               ExtractionProtocol::writeAll(socket_, message.data() + sent, message.size() - sent);
    } catch (...) {
        return false;
    }
}

ExtractionWorker::Outcome ExtractionWorker::reply() noexcept {
    try {
        const auto deadline = ExtractionProtocol::SteadyClock::now() + std::chrono::seconds(options_.limits.wallSeconds);
        // The status byte and the length in one read.
        unsigned char head[1 + sizeof(std::uint64_t)] = {};
        bool timedOut = false;
        if (!ExtractionProtocol::readAll(socket_, head, sizeof head, deadline, &timedOut)) {
            if (timedOut && !interrupted_.load()) return ended("time");
            // It died on this item: how tells which limit it met.
            ::close(socket_);
            socket_ = -1;
            {
                std::lock_guard group(groupLock_);
                group_ = -1;
            }
            ::kill(-pid_, SIGKILL);  // anything the worker left in its group
            int how = 0;
            pid_t waited;
            do {
                waited = ::waitpid(pid_, &how, 0);
            } while (waited < 0 && errno == EINTR);
            pid_ = -1;
            if (interrupted_.load()) return Outcome{Status::none, std::nullopt, {}};
            if (waited > 0 && WIFSIGNALED(how) && (WTERMSIG(how) == SIGXCPU || WTERMSIG(how) == SIGKILL))
                return Outcome{Status::overLimit, std::nullopt, "cpu"};
            if (waited > 0 && WIFEXITED(how) && WEXITSTATUS(how) == 3)
                return Outcome{Status::overLimit, std::nullopt, "memory"};
            return Outcome{Status::overLimit, std::nullopt, "crash"};
        }
        const unsigned char status = head[0];
        std::uint64_t length = 0;
        std::memcpy(&length, head + 1, sizeof length);
        if (status == ExtractionProtocol::replyOutput) return Outcome{Status::overLimit, std::nullopt, "output"};
        if (status == ExtractionProtocol::replyMemory) return Outcome{Status::overLimit, std::nullopt, "memory"};
        if (length > options_.limits.textBytes) return ended("output");
        if (status == ExtractionProtocol::replyNone) return Outcome{Status::none, std::nullopt, {}};
        std::string text(static_cast<std::size_t>(length), '\0');
        // The worker sent the text with its status: it is usually here already.
        if (!ExtractionProtocol::readAll(socket_, text.data(), text.size(), deadline, &timedOut, true))
            return ended(timedOut ? "time" : "crash");
        return Outcome{Status::text, std::move(text), {}};
    } catch (...) {
        // No room for the text: the worker and its stream are let go.
        end();
        return Outcome{Status::unavailable, std::nullopt, {}};
    }
}

ExtractionWorker::Outcome ExtractionWorker::extract(int fd, const std::string& name,
                                                    const std::optional<std::string>& mime) noexcept {
    try {
        std::vector<Outcome> one = extractMany({Request{fd, name, mime}});
        if (!one.empty()) return std::move(one.front());
    } catch (...) {
        // no room for the request: as a worker that cannot be had
    }
    return Outcome{Status::unavailable, std::nullopt, {}};
}

std::vector<ExtractionWorker::Outcome> ExtractionWorker::extractMany(const std::vector<Request>& requests,
                                                                     const std::function<bool()>& stopped) noexcept {
    std::lock_guard held(lock_);
    std::vector<Outcome> out;
    // Requests [out.size(), sent) are with the running worker, unanswered.
    std::size_t sent = 0;
    try {
        out.reserve(requests.size());
        while (out.size() < requests.size()) {
            const std::size_t i = out.size();
            bool stop = false;
            try {
                stop = stopped && stopped();
            } catch (...) {
                stop = true;  // a question that cannot be answered stops the work
            }
            if (stop) break;
            if (interrupted_.load()) {
                out.push_back(Outcome{Status::none, std::nullopt, {}});
                continue;
            }
            if (sent == i) {
                // Nothing with the worker: this one goes, once more to a new
                // worker when the last one died between items.
                if (pid_ < 0 && !start()) {
                    out.push_back(Outcome{Status::unavailable, std::nullopt, {}});
                    sent = out.size();
                    continue;
                }
                if (!send(requests[i], false)) {
                    end();
                    if (!start() || !send(requests[i], false)) {
                        end();
                        out.push_back(Outcome{Status::unavailable, std::nullopt, {}});
                        sent = out.size();
                        continue;
                    }
                }
                sent = i + 1;
            }
            // The next ones wait in the worker's socket while it reads this one;
            // a worker that went shows in the reply.
            while (sent < requests.size() && sent - i < requestsAhead && send(requests[sent], true)) ++sent;
            out.push_back(reply());
            if (pid_ < 0) sent = out.size();  // the next worker gets what this one had not answered
        }
        // Replies to requests already sent are read, so the worker's next
        // reply is to the next request.
        while (sent > out.size() && pid_ >= 0) {
            (void)reply();
            --sent;
        }
    } catch (...) {
        // No room for an outcome: the worker, with what it holds, is let go.
        end();
    }
    return out;
}

}  // namespace orvo
