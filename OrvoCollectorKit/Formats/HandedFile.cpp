/*
 * Opens and reads files by path, where a path built by path(fd) for a descriptor the process
 * already holds is served by duplicating that descriptor instead of opening it again.
 * openForReading returns a new close-on-exec descriptor rewound to the start, or else opens the
 * path without following a final symlink; readWhole uses it to read a regular file of at most
 * maxBytes into memory.
 */
#include "OrvoCollectorKit/Formats/HandedFile.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

namespace orvo::HandedFile {

namespace {
constexpr std::string_view prefix = "/proc/self/fd/";
}

std::string path(int fd) { return std::string(prefix) + std::to_string(fd); }

int openForReading(const std::string& path, int flags) {
    if (path.starts_with(prefix)) {
        int fd = -1;
        const char* first = path.data() + prefix.size();
        const char* last = path.data() + path.size();
        const auto [end, ec] = std::from_chars(first, last, fd);
        // Only a whole non-negative decimal number counts; "/proc/self/fd/3x" falls through to
        // open, and flags apply only there.
        if (ec == std::errc() && end == last && first != last && fd >= 0) {
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return -1;
            // Rewinding the copy also moves the original's shared offset; an unseekable descriptor
            // (ESPIPE) is kept at its position.
            if (::lseek(copy, 0, SEEK_SET) < 0 && errno != ESPIPE) {
                const int err = errno;
                ::close(copy);
                errno = err;
                return -1;
            }
            return copy;
        }
    }
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
}

std::optional<std::string> readWhole(const std::string& path, std::uint64_t maxBytes) {
    const int fd = openForReading(path, O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxBytes;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, since the file can grow after fstat.
        if (bytes.size() > maxBytes) ok = false;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

}  // namespace orvo::HandedFile
