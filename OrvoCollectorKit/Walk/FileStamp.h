#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Walk/FileInfo.h"

struct stat;

namespace orvo {

// Identity and change record of a file. Two equal stamps taken at two moments
// show that the file did not change in between. Access and birth times, mode,
// owner and link count take no part.
struct FileStamp {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanos = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanos = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
    // The same file with the same size and modification time, whatever its
    // change time: a new hard link, a chmod or a rename changes that, not the
    // content (a file queued by its stamp may be linked in the meantime).
    bool sameContentAs(const FileStamp& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeSeconds == other.mtimeSeconds && mtimeNanos == other.mtimeNanos;
    }

    // The fields of a stat result.
    static FileStamp fromStat(const struct stat& st);
    // lstat of the path (a final symbolic link is not followed); throws
    // FileSystemError with the errno name when lstat fails.
    static FileStamp ofPath(const std::string& path);
    // fstat of an open descriptor; throws FileSystemError when fstat fails.
    static FileStamp ofDescriptor(int fd);
    // The stamp of a walked item, to hand to StreamingHasher::hash; nothing when
    // the file system source gave no modification or change time.
    static std::optional<FileStamp> ofInfo(const FileInfo& info);
};

}  // namespace orvo
