/*
 * Builds FileStamp values from an lstat, an fstat or a walked FileInfo. Each copies the device,
 * inode, size and the second and nanosecond parts of the modification and change times. A failing
 * system call becomes a FileSystemError named after errno.
 */
#include "OrvoCollectorKit/Walk/FileStamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo {

// st_mtim and st_ctim are the timespec fields of a Linux stat, so both parts of each time are
// copied.
FileStamp FileStamp::fromStat(const struct stat& st) {
    FileStamp s;
    s.device = static_cast<std::int64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    s.ctimeSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    s.ctimeNanos = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return s;
}

FileStamp FileStamp::ofPath(const std::string& path) {
    struct stat st {};
    // errno is read straight after the failed lstat, before any other call can overwrite it.
    if (::lstat(path.c_str(), &st) != 0) throw FileSystemError::fromErrno(errno);
    return fromStat(st);
}

FileStamp FileStamp::ofDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    return fromStat(st);
}

// Without both times no stamp is made, and hashIfUnchanged then hashes as plain hash would, with
// nothing to compare.
std::optional<FileStamp> FileStamp::ofInfo(const FileInfo& info) {
    if (!info.mtime || !info.ctime) return std::nullopt;
    FileStamp s;
    s.device = info.device;
    s.inode = info.inode;
    s.size = info.size;
    s.mtimeSeconds = info.mtime->seconds;
    s.mtimeNanos = info.mtime->nanoseconds;
    s.ctimeSeconds = info.ctime->seconds;
    s.ctimeNanos = info.ctime->nanoseconds;
    return s;
}

}  // namespace orvo
