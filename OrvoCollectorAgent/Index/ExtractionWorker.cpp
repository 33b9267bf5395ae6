#include "OrvoCollectorAgent/Index/ExtractionWorker.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <sched.h>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Index/TextExtractor.h"
#include "OrvoCollectorKit/Formats/HandedFile.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_ADDRESS_SANITIZER 1
#endif
#endif

namespace orvo {

namespace {

constexpr std::uint32_t noMime = 0xFFFFFFFF;
constexpr std::size_t maxNameBytes = 4096;
constexpr const char* crashName = "orvo-crash-worker";

enum Reply : unsigned char { replyNone = 0, replyText = 1, replyOutput = 2, replyMemory = 3 };

using SteadyClock = std::chrono::steady_clock;

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the stream, on an error or
// when the deadline (if any) passes first (then `timedOut` is set).
bool readAll(int fd, void* data, std::size_t size, std::optional<SteadyClock::time_point> deadline,
             bool* timedOut = nullptr) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) {
                if (timedOut) *timedOut = true;
                return false;
            }
            pollfd waitFor{fd, POLLIN, 0};
            const int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
        }
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The worker may not open a file, make a process or reach a network: only the
// descriptors it already holds and the ones handed to it. Refused calls fail
// with EACCES, so a library that tries one fails softly.
bool installFilter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    const int refused[] = {
        SCMP_SYS(open),          SCMP_SYS(openat),       SCMP_SYS(openat2),     SCMP_SYS(creat),
        SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at),
        SCMP_SYS(socket),        SCMP_SYS(socketpair),   SCMP_SYS(connect),     SCMP_SYS(bind),
        SCMP_SYS(listen),        SCMP_SYS(accept),       SCMP_SYS(accept4),
        SCMP_SYS(execve),        SCMP_SYS(execveat),     SCMP_SYS(fork),        SCMP_SYS(vfork),
        SCMP_SYS(ptrace),        SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
        SCMP_SYS(mkdir),         SCMP_SYS(mkdirat),      SCMP_SYS(unlink),      SCMP_SYS(unlinkat),
        SCMP_SYS(rename),        SCMP_SYS(renameat),     SCMP_SYS(renameat2),   SCMP_SYS(link),
        SCMP_SYS(linkat),        SCMP_SYS(symlink),      SCMP_SYS(symlinkat),   SCMP_SYS(truncate),
        SCMP_SYS(chmod),         SCMP_SYS(fchmodat),     SCMP_SYS(chown),       SCMP_SYS(fchownat),
        SCMP_SYS(lchown),        SCMP_SYS(mount),        SCMP_SYS(umount2),     SCMP_SYS(chroot),
        SCMP_SYS(kill),          SCMP_SYS(tkill),        SCMP_SYS(setsid),      SCMP_SYS(setpgid),
    };
    bool ok = true;
    for (const int call : refused)
        if (call >= 0) ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), call, 0) == 0;
    // Threads only: clone3's arguments cannot be looked at, so it is refused
    // (the C library then uses clone), and clone must ask for a thread.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

void limitCPUForNextItem(int seconds) {
    rusage used {};
    ::getrusage(RUSAGE_SELF, &used);
    const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1);
    rlimit cpu {};
    ::getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = spent + static_cast<rlim_t>(seconds);
    if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max) cpu.rlim_cur = cpu.rlim_max;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace

ExtractionWorker::ExtractionWorker(Options options) : options_(std::move(options)) {}

ExtractionWorker::~ExtractionWorker() { end(); }

int ExtractionWorker::restarts() const {
    std::lock_guard held(lock_);
    return restarts_;
}

std::string ExtractionWorker::programBesideThisOne() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return programName;
    return (self.parent_path() / programName).string();
}

bool ExtractionWorker::start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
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

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        if (pair[1] == 3) ::fcntl(3, F_SETFD, 0);
        else if (::dup2(pair[1], 3) < 0) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pair[1]);
    socket_ = pair[0];
    pid_ = pid;
    if (started_) ++restarts_;
    started_ = true;
    return true;
}

void ExtractionWorker::end() noexcept {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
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

ExtractionWorker::Outcome ExtractionWorker::extract(int fd, const std::string& name,
                                                    const std::optional<std::string>& mime) noexcept {
    std::lock_guard held(lock_);
    try {
        const std::string shortName = name.substr(0, maxNameBytes);
        const std::string shortMime = mime ? mime->substr(0, maxNameBytes) : std::string();
        std::uint32_t header[2] = {static_cast<std::uint32_t>(shortName.size()),
                                   mime ? static_cast<std::uint32_t>(shortMime.size()) : noMime};
        std::string request(reinterpret_cast<const char*>(header), sizeof header);
        request += shortName;
        request += shortMime;

        const auto send = [&]() {
            iovec part{request.data(), request.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
            ssize_t n;
            do {
                n = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return false;
            const std::size_t sent = static_cast<std::size_t>(n);
            return sent == request.size() || writeAll(socket_, request.data() + sent, request.size() - sent);
        };

        if (pid_ < 0 && !start()) return Outcome{Status::unavailable, std::nullopt, {}};
        if (!send()) {
            // The worker died between items: once more with a new one.
            end();
            if (!start()) return Outcome{Status::unavailable, std::nullopt, {}};
            if (!send()) {
                end();
                return Outcome{Status::unavailable, std::nullopt, {}};
            }
        }

        const auto deadline = SteadyClock::now() + std::chrono::seconds(options_.limits.wallSeconds);
        unsigned char status = 0;
        std::uint64_t length = 0;
        bool timedOut = false;
        if (!readAll(socket_, &status, 1, deadline, &timedOut) ||
            !readAll(socket_, &length, sizeof length, deadline, &timedOut)) {
            if (timedOut) return ended("time");
            // It died on this item: how tells which limit it met.
            ::close(socket_);
            socket_ = -1;
            int how = 0;
            pid_t waited;
            do {
                waited = ::waitpid(pid_, &how, 0);
            } while (waited < 0 && errno == EINTR);
            pid_ = -1;
            if (waited > 0 && WIFSIGNALED(how) && (WTERMSIG(how) == SIGXCPU || WTERMSIG(how) == SIGKILL))
                return Outcome{Status::overLimit, std::nullopt, "cpu"};
            if (waited > 0 && WIFEXITED(how) && WEXITSTATUS(how) == 3)
                return Outcome{Status::overLimit, std::nullopt, "memory"};
            return Outcome{Status::overLimit, std::nullopt, "crash"};
        }
        if (status == replyOutput) return Outcome{Status::overLimit, std::nullopt, "output"};
        if (status == replyMemory) return Outcome{Status::overLimit, std::nullopt, "memory"};
        if (length > options_.limits.textBytes) return ended("output");
        if (status == replyNone) return Outcome{Status::none, std::nullopt, {}};
        std::string text(static_cast<std::size_t>(length), '\0');
        if (!readAll(socket_, text.data(), text.size(), deadline, &timedOut)) return ended(timedOut ? "time" : "crash");
        return Outcome{Status::text, std::move(text), {}};
    } catch (...) {
        return Outcome{Status::unavailable, std::nullopt, {}};
    }
}

int ExtractionWorker::serve(int socket, const OCRAdapter* ocr, const Limits& limits, bool crashTrigger) {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifndef ORVO_ADDRESS_SANITIZER
    // The sanitizer's shadow memory needs far more address space than any limit.
    const rlimit space{static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    TextExtractor::warmUp();
    if (!installFilter()) return 2;

    for (;;) {
        std::uint32_t header[2] = {0, 0};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec part{header, sizeof header};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        do {
            n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) ::_exit(0);  // the agent closed the socket
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        if (static_cast<std::size_t>(n) < sizeof header &&
            !readAll(socket, reinterpret_cast<char*>(header) + n, sizeof header - static_cast<std::size_t>(n),
                     std::nullopt))
            ::_exit(0);
        if (header[0] > maxNameBytes || (header[1] != noMime && header[1] > maxNameBytes)) ::_exit(4);
        std::string name(header[0], '\0');
        std::optional<std::string> mime;
        if (!readAll(socket, name.data(), name.size(), std::nullopt)) ::_exit(0);
        if (header[1] != noMime) {
            mime.emplace(header[1], '\0');
            if (!readAll(socket, mime->data(), mime->size(), std::nullopt)) ::_exit(0);
        }

        limitCPUForNextItem(limits.cpuSeconds);
        if (crashTrigger && name.starts_with(crashName)) std::abort();
        unsigned char status = replyNone;
        std::string text;  // sent only with replyText
        try {
            if (fd >= 0) {
                if (std::optional<std::string> extracted =
                        TextExtractor::extract(HandedFile::path(fd), name, mime, ocr)) {
                    text = std::move(*extracted);
                    status = replyText;
                }
            }
        } catch (const std::bad_alloc&) {
            status = replyMemory;
        } catch (...) {
            status = replyNone;
        }
        if (fd >= 0) ::close(fd);
        if (status == replyText && text.size() > limits.textBytes) status = replyOutput;
        if (status != replyText) std::string().swap(text);
        const std::uint64_t length = text.size();
        if (!writeAll(socket, &status, 1) || !writeAll(socket, &length, sizeof length) ||
            (length > 0 && !writeAll(socket, text.data(), text.size())))
            ::_exit(0);
    }
}

}  // namespace orvo
