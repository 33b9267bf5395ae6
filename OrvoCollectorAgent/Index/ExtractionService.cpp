#include "OrvoCollectorAgent/Index/ExtractionWorker.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sched.h>
#include <string>
#include <utility>

#include "OrvoCollectorAgent/Index/ExtractionProtocol.h"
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

// The CPU limit of the next item: `seconds` beyond what the worker has spent
// so far (counted in whole seconds, one more for the part begun). Small items
// leave that value where it was, so the limit is set only when it moves; the
// hard limit is read once (only this process could lower it).
class CPULimit {
public:
    explicit CPULimit(int seconds) : seconds_(static_cast<rlim_t>(seconds)) { ::getrlimit(RLIMIT_CPU, &limit_); }
    void forNextItem() {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        rlim_t next = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1) + seconds_;
        if (limit_.rlim_max != RLIM_INFINITY && next > limit_.rlim_max) next = limit_.rlim_max;
        if (set_ && next == limit_.rlim_cur) return;
        limit_.rlim_cur = next;
        set_ = ::setrlimit(RLIMIT_CPU, &limit_) == 0;
    }

private:
    rlim_t seconds_;
    rlimit limit_{};
    bool set_ = false;
};

}  // namespace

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
    if (!ExtractionProtocol::writeAll(socket, &ExtractionProtocol::hello, 1)) return 0;

    CPULimit cpuLimit(limits.cpuSeconds);
    // A request's name and MIME type together never exceed this.
    std::string payload(2 * ExtractionProtocol::maxNameBytes, '\0');
    for (;;) {
        // The header first, with the request's descriptor, and then exactly its
        // name and type: the agent may have sent the next requests already, and
        // a read never takes their bytes.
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
        const std::size_t got = static_cast<std::size_t>(n);
        if (got < sizeof header &&
            !ExtractionProtocol::readAll(socket, reinterpret_cast<char*>(header) + got, sizeof header - got, std::nullopt))
            ::_exit(0);
        if (header[0] > ExtractionProtocol::maxNameBytes || (header[1] != ExtractionProtocol::noMime && header[1] > ExtractionProtocol::maxNameBytes)) ::_exit(4);
        const std::size_t wanted = std::size_t{header[0]} + (header[1] != ExtractionProtocol::noMime ? header[1] : 0);
        if (wanted > 0 && !ExtractionProtocol::readAll(socket, payload.data(), wanted, std::nullopt)) ::_exit(0);
        std::string name = payload.substr(0, header[0]);
        std::optional<std::string> mime;
        if (header[1] != ExtractionProtocol::noMime) mime = payload.substr(header[0], header[1]);

        cpuLimit.forNextItem();
        if (crashTrigger && name.starts_with(ExtractionProtocol::crashName)) std::abort();
        unsigned char status = ExtractionProtocol::replyNone;
        // A plain string, sent only with a text reply: an optional set inside the
        // try is reported as maybe uninitialised at -O3.
        std::string text;
        try {
            if (fd >= 0) {
                if (std::optional<std::string> extracted = TextExtractor::extract(HandedFile::path(fd), name, mime, ocr)) {
                    text = std::move(*extracted);
                    status = ExtractionProtocol::replyText;
                }
            }
        } catch (const std::bad_alloc&) {
            status = ExtractionProtocol::replyMemory;
        } catch (...) {
            status = ExtractionProtocol::replyNone;
        }
        if (fd >= 0) ::close(fd);
        if (status == ExtractionProtocol::replyText && text.size() > limits.textBytes) status = ExtractionProtocol::replyOutput;
        if (status != ExtractionProtocol::replyText) std::string().swap(text);
        std::uint64_t length = text.size();
        // The whole reply in one send: the agent wakes once for it.
        iovec reply[3] = {{&status, 1}, {&length, sizeof length}, {text.data(), text.size()}};
        if (!ExtractionProtocol::writeParts(socket, reply, length > 0 ? 3 : 2)) ::_exit(0);
    }
}

}  // namespace orvo
