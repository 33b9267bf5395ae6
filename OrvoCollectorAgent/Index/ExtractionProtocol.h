#pragma once
// What the agent and the extraction worker say to each other over their
// socket: a request is two 32-bit lengths, the name and the MIME type, with
// the file's descriptor attached; a reply is a status byte, a 64-bit length
// and the text. Each side sends a whole message in one call. The agent sends
// several requests ahead of the replies, so the worker finds the next one
// waiting when it ends an item, and the agent wakes once for several replies
// that arrived together; the worker reads a request's header (with its
// descriptor) and then exactly its name and type, never a byte of the next.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvo::ExtractionProtocol {

inline constexpr std::uint32_t noMime = 0xFFFFFFFF;
inline constexpr std::size_t maxNameBytes = 4096;
inline constexpr const char* crashName = "orvo-crash-worker";

enum Reply : unsigned char { replyNone = 0, replyText = 1, replyOutput = 2, replyMemory = 3 };
// The worker's first byte, once it is ready for items.
inline constexpr unsigned char hello = 0x4F;

using SteadyClock = std::chrono::steady_clock;

inline bool writeAll(int fd, const void* data, std::size_t size) {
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

// Writes every part in order, in one call when the socket takes it all.
inline bool writeParts(int fd, iovec* parts, std::size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the stream, on an error or
// when the deadline (if any) passes first (then `timedOut` is set). With a
// deadline it waits for data before each read, except the first when
// `likelyThere` says the bytes have probably arrived already (the rest of a
// message whose start was read).
inline bool readAll(int fd, void* data, std::size_t size, std::optional<SteadyClock::time_point> deadline,
             bool* timedOut = nullptr, bool likelyThere = false) {
    char* p = static_cast<char*>(data);
    bool wait = !likelyThere;
    while (size > 0) {
        if (deadline && wait) {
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
        const ssize_t n = ::recv(fd, p, size, deadline ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                wait = true;
                continue;
            }
            return false;
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        wait = true;
    }
    return true;
}

}  // namespace orvo::ExtractionProtocol
