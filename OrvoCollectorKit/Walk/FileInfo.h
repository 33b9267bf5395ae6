#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orvo {

// The type of a directory entry itself (links are not followed).
enum class FileKind { file, directory, symlink, other };

// A point in time as the file system gives it.
struct FileTime {
    std::int64_t seconds = 0;      // since 1970-01-01 UTC
    std::int64_t nanoseconds = 0;  // 0 ... 999,999,999

    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The result of a stat.
struct FileInfo {
    FileKind kind = FileKind::other;
    std::int64_t size = 0;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::string fsType = "unknown";  // lower-case file-system type of the volume holding the entry
    std::optional<FileTime> mtime;
    std::optional<FileTime> ctime;
    std::optional<FileTime> birthtime;  // absent where the file system keeps none
    bool isDataless = false;            // content not on this machine: never read it
    std::optional<std::string> symlinkTarget;  // link text for display (lossy UTF-8), symlinks only

    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace orvo
