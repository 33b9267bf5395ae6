#include "Platform/Linux/LinuxFileSystemSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileName.h"

namespace orvo {

namespace {

constexpr std::string_view userNamespace = "user.";

std::optional<FileTime> timeOf(const struct statx& sx, unsigned int bit, const struct statx_timestamp& ts) {
    if ((sx.stx_mask & bit) == 0) return std::nullopt;
    return FileTime{ts.tv_sec, ts.tv_nsec};
}

std::string parentFolder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\\' && k + 3 < field.size()) {
            const std::string digits = field.substr(k + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                k += 3;
                continue;
            }
        }
        out += field[k];
    }
    return out;
}

bool isBelow(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return true;
    return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                  path[mountPoint.size()] == '/');
}

}  // namespace

// The file-system types of the mounts, read from /proc/self/mountinfo and
// read again when a device is not known or the copy is a few seconds old.
class LinuxFileSystemSource::MountTable {
public:
    std::string typeOf(std::uint64_t device, const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!loaded_ || now - loadedAt_ > std::chrono::seconds(2)) reload(now);
        auto found = byDevice_.find(device);
        if (found == byDevice_.end()) {
            reload(now);
            found = byDevice_.find(device);
        }
        if (found != byDevice_.end()) return found->second;
        // A device that mountinfo does not name (a btrfs subvolume): the
        // deepest mount point above the folder.
        std::string best, type;
        for (const auto& [point, t] : byMountPoint_) {
            if (isBelow(folder, point) && point.size() >= best.size()) {
                best = point;
                type = t;
            }
        }
        return type;
    }

private:
    void reload(std::chrono::steady_clock::time_point now) {
        byDevice_.clear();
        byMountPoint_.clear();
        loaded_ = true;
        loadedAt_ = now;
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> parts;
            std::string part;
            while (fields >> part) parts.push_back(part);
            std::size_t dash = 0;
            while (dash < parts.size() && parts[dash] != "-") ++dash;
            if (parts.size() < 5 || dash + 1 >= parts.size()) continue;
            const std::string type = lowerASCII(parts[dash + 1]);
            const std::string& numbers = parts[2];
            const std::size_t colon = numbers.find(':');
            if (colon != std::string::npos) {
                try {
                    const auto major = static_cast<unsigned int>(std::stoul(numbers.substr(0, colon)));
                    const auto minor = static_cast<unsigned int>(std::stoul(numbers.substr(colon + 1)));
                    // A later mount over the same device keeps the first answer; bind mounts share a type.
                    byDevice_.emplace(static_cast<std::uint64_t>(makedev(major, minor)), type);
                } catch (const std::exception&) {
                }
            }
            // The last mount on a point is the visible one.
            byMountPoint_[unescapeMountField(parts[4])] = type;
        }
    }

    std::mutex mutex_;
    bool loaded_ = false;
    std::chrono::steady_clock::time_point loadedAt_;
    std::map<std::uint64_t, std::string> byDevice_;
    std::map<std::string, std::string> byMountPoint_;
};

LinuxFileSystemSource::LinuxFileSystemSource(StreamingHasher hasher)
    : hasher_(std::move(hasher)), mounts_(std::make_shared<MountTable>()) {}

std::string LinuxFileSystemSource::fileSystemType(const std::string& path) const {
    const std::string folder = parentFolder(path);
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return "unknown";
    const std::string type = mounts_->typeOf(makedev(sx.stx_dev_major, sx.stx_dev_minor), folder);
    return type.empty() ? "unknown" : FileName::displayText(type);
}

FileInfo LinuxFileSystemSource::stat(const std::string& path) const {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        throw FileSystemError::fromErrno(errno);
    }
    FileInfo info;
    switch (sx.stx_mode & S_IFMT) {
        case S_IFREG: info.kind = FileKind::file; break;
        case S_IFDIR: info.kind = FileKind::directory; break;
        case S_IFLNK: info.kind = FileKind::symlink; break;
        default: info.kind = FileKind::other; break;
    }
    info.size = static_cast<std::int64_t>(sx.stx_size);
    // The same number lstat reports as st_dev, so file stamps and file ids agree.
    info.device = static_cast<std::int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    info.inode = sx.stx_ino;
    info.mtime = timeOf(sx, STATX_MTIME, sx.stx_mtime);
    info.ctime = timeOf(sx, STATX_CTIME, sx.stx_ctime);
    info.birthtime = timeOf(sx, STATX_BTIME, sx.stx_btime);
    info.isDataless = false;
    if (info.kind == FileKind::symlink) {
        char buffer[maxLinkText];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (n >= 0) info.symlinkTarget = FileName::displayText(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    info.fsType = fileSystemType(path);
    return info;
}

std::vector<std::string> LinuxFileSystemSource::listDirectory(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileSystemError::fromErrno(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int failure = errno;
        ::close(fd);
        throw FileSystemError::fromErrno(failure);
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // A failed read is not the end of the folder: a listing cut short
            // would silently lose the items after it.
            const int failure = errno;
            ::closedir(dir);
            if (failure != 0) throw FileSystemError::fromErrno(failure);
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

Bytes LinuxFileSystemSource::readFile(const std::string& path, std::int64_t maxBytes) const {
    // O_NONBLOCK: a FIFO put where a file was must not hang the walk in open or read.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw FileSystemError::fromErrno(errno);
    if (maxBytes <= 0) return {};
    // Grown as bytes arrive, so a large limit on a small file costs nothing.
    const auto limit = static_cast<std::size_t>(maxBytes);
    Bytes buffer;
    std::size_t filled = 0;
    while (filled < limit) {
        const std::size_t want = std::min<std::size_t>(limit - filled, 1 << 16);
        buffer.resize(filled + want);
        const ssize_t n = ::read(fd.get(), buffer.data() + filled, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // an empty FIFO
            throw FileSystemError::fromErrno(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    buffer.resize(filled);
    return buffer;
}

std::vector<FileSystemSource::Xattr> LinuxFileSystemSource::readXattrs(const std::string& path,
                                                                       const std::vector<std::string>& names) const {
    std::vector<Xattr> out;
    for (const std::string& name : names) {
        const std::string full = std::string(userNamespace) + name;
        const ssize_t size = ::lgetxattr(path.c_str(), full.c_str(), nullptr, 0);
        if (size < 0) continue;
        Bytes value(static_cast<std::size_t>(size));
        const ssize_t n = ::lgetxattr(path.c_str(), full.c_str(), value.data(), value.size());
        if (n < 0) continue;  // gone, or grew in between
        value.resize(static_cast<std::size_t>(n));
        out.emplace_back(name, std::move(value));
    }
    return out;
}

HashOutcome LinuxFileSystemSource::hash(const std::string& path) const {
    HashOutcome first = hasher_.hash(path);
    if (!first.isUnstable()) return first;
    return hasher_.hash(path);
}

}  // namespace orvo
