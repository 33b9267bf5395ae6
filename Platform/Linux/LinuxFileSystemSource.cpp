#include "Platform/Linux/LinuxFileSystemSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "OrvoCollectorKit/Walk/DescriptorPath.h"
#include "OrvoCollectorKit/Walk/ErrnoName.h"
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

namespace {

// An open folder: an O_PATH or read-only descriptor, and the type of the file
// system holding it, learned once.
struct Folder {
    explicit Folder(int descriptor) : fd(descriptor) {}
    FileDescriptor fd;
    std::once_flag typed;
    std::string fsType;
};

bool isDotName(std::string_view name) { return name == "." || name == ".."; }

std::vector<FileSystemSource::Xattr> noXattrs() { return {}; }

// The asked-for `user.` attributes, listed once and read only where present.
// `list` and `get` are listxattr and getxattr of one item.
template <class List, class Get>
std::vector<FileSystemSource::Xattr> userXattrs(const std::vector<std::string>& names, List list, Get get) {
    std::vector<FileSystemSource::Xattr> out;
    if (names.empty()) return out;
    char small[4096];
    std::vector<char> large;
    const char* listed = small;
    ssize_t n = list(small, sizeof small);
    if (n < 0 && errno == ERANGE) {
        const ssize_t size = list(nullptr, 0);
        if (size <= 0) return out;
        large.resize(static_cast<std::size_t>(size));
        n = list(large.data(), large.size());
        listed = large.data();
    }
    if (n <= 0) return out;
    const std::string_view all(listed, static_cast<std::size_t>(n));
    const auto present = [&](const std::string& full) {
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find('\0', at);
            if (end == std::string_view::npos) end = all.size();
            if (all.substr(at, end - at) == full) return true;
            at = end + 1;
        }
        return false;
    };
    for (const std::string& name : names) {
        const std::string full = std::string(userNamespace) + name;
        if (!present(full)) continue;
        const ssize_t size = get(full.c_str(), nullptr, 0);
        if (size < 0) continue;
        Bytes value(static_cast<std::size_t>(size));
        const ssize_t got = get(full.c_str(), value.data(), value.size());
        if (got < 0) continue;  // gone, or grew in between
        value.resize(static_cast<std::size_t>(got));
        out.emplace_back(name, std::move(value));
    }
    return out;
}

std::optional<FileStamp> stampAt(int folder, const char* name) {
    struct stat st {};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::fstatat(folder, name, &st, flags) != 0) return std::nullopt;
    return FileStamp::fromStat(st);
}

}  // namespace

// How paths become open folders. The source's own: the folder as its path
// names it, the item in it without following a link. A walk root's view: paths at or below the root from
// the root's folder, opened once as named (the links in the root's own path
// are the custodian's), and the folders opened on the way kept for the walk.
class LinuxFileSystemSource::Folders {
public:
    Folders() = default;

    explicit Folders(const std::string& root) : root_(root), caching_(true) {
        anchorPath_ = DescriptorPath::split(root).first;
        if (anchorPath_.empty()) anchorPath_.push_back('.');
        const int fd = ::open(anchorPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            anchorError_ = errno;
        else
            anchor_.reset(fd);
    }

    // The open folder at `dir`; throws FileSystemError.
    std::shared_ptr<Folder> folder(std::string_view dir) {
        if (!caching_) return shared(std::string(dir));
        // Each thread of a walk reaches items through folder descriptors of
        // its own, found without a lock: threads sharing one descriptor
        // queued on the cache's lock and on the kernel's count of the one
        // open folder, for every file.
        Recent& recent = mine();
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
            if (it->first == dir) return it->second;
        }
        std::shared_ptr<Folder> found = shared(std::string(dir));
        // The same folder opened anew: "." from an open folder follows no link.
        const int fd = ::openat(found->fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) found = std::make_shared<Folder>(fd);
        if (recent.size() >= threadRecent) recent.erase(recent.begin());
        recent.emplace_back(std::string(dir), found);
        return found;
    }

private:
    using Recent = std::vector<std::pair<std::string, std::shared_ptr<Folder>>>;
    // A thread's own recent folders: its files come a few folders at a time.
    static constexpr std::size_t threadRecent = 8;

    // The calling thread's recent folders of this view, made on its first call.
    Recent& mine() {
        struct Last {
            std::uint64_t view = 0;
            Recent* recent = nullptr;
        };
        thread_local Last last;
        if (last.view == id_) return *last.recent;
        std::lock_guard<std::mutex> lock(mutex_);
        Recent& recent = perThread_[std::this_thread::get_id()];
        last = {id_, &recent};
        return recent;
    }

    // The open folder at `dir` that all threads share.
    std::shared_ptr<Folder> shared(const std::string& dir) {
        if (caching_) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
                if (it->first == dir) return it->second;
            }
        }
        int base = AT_FDCWD;
        std::string relative;
        if (caching_ && (dir == anchorPath_ || DescriptorPath::relativeTo(root_, dir, relative))) {
            if (!anchor_.isOpen()) throw FileSystemError::fromErrno(anchorError_);
            base = anchor_.get();
            if (dir == anchorPath_)
                relative.clear();
            else
                DescriptorPath::relativeTo(anchorPath_ == "." ? std::string() : anchorPath_, dir, relative);
        } else {
            // Outside a walk root the folder is taken as the path names it
            // (links above the last name followed, as any path resolves); the
            // item itself is then reached from it without following a link.
            const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) throw FileSystemError::fromErrno(errno);
            auto opened = std::make_shared<Folder>(fd);
            remember(dir, opened);
            return opened;
        }
        const int fd = DescriptorPath::openFolderBeneath(base, relative, O_PATH);
        if (fd < 0) throw FileSystemError::fromErrno(-fd);
        auto opened = std::make_shared<Folder>(fd);
        remember(dir, opened);
        return opened;
    }

public:
    // A folder just opened for listing: the items in it come next.
    void listed(const std::string& dir, int fd) {
        if (!caching_) return;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) remember(dir, std::make_shared<Folder>(copy));
    }

private:
    void remember(const std::string& dir, std::shared_ptr<Folder> folder) {
        if (!caching_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->first == dir) {
                cache_.erase(it);
                break;
            }
        }
        // A walk needs the folders on its current branch; a few dozen cover deep trees.
        if (cache_.size() >= 64) cache_.erase(cache_.begin());
        cache_.emplace_back(dir, std::move(folder));
    }

    std::string root_;
    std::string anchorPath_;
    FileDescriptor anchor_;
    int anchorError_ = ENOENT;
    bool caching_ = false;
    std::mutex mutex_;
    Recent cache_;
    // Never reused, so that a thread's note of the last view it used cannot
    // name a later one.
    std::uint64_t id_ = nextID();
    std::unordered_map<std::thread::id, Recent> perThread_;  // under mutex_

    static std::uint64_t nextID() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1);
    }
};

// Views into the path located, which outlives them: an item is located twice
// for every walked file, and copies of its folder's path and its name were
// heap texts each time.
struct LinuxFileSystemSource::Located {
    std::shared_ptr<Folder> folder;
    std::string_view dir;
    const char* name = "";  // the path's last part, ending where the path ends; "" for the folder itself
    int fd() const { return folder->fd.get(); }
    const char* at() const { return *name == '\0' ? "." : name; }
};

LinuxFileSystemSource::LinuxFileSystemSource(StreamingHasher hasher)
    : hasher_(std::move(hasher)), mounts_(std::make_shared<MountTable>()), folders_(std::make_shared<Folders>()) {}

LinuxFileSystemSource::LinuxFileSystemSource(const LinuxFileSystemSource& base, std::shared_ptr<Folders> folders)
    : hasher_(base.hasher_), mounts_(base.mounts_), folders_(std::move(folders)) {}

std::shared_ptr<const FileSystemSource> LinuxFileSystemSource::beneath(const std::string& root) const {
    return std::shared_ptr<const FileSystemSource>(new LinuxFileSystemSource(*this, std::make_shared<Folders>(root)));
}

LinuxFileSystemSource::Located LinuxFileSystemSource::locate(const std::string& path) const {
    // As DescriptorPath::split, without the copies.
    const std::size_t slash = path.rfind('/');
    const std::string_view whole(path);
    const std::string_view dir = slash == std::string::npos ? std::string_view()
                                 : slash == 0               ? whole.substr(0, 1)
                                                            : whole.substr(0, slash);
    const char* name = slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
    if (isDotName(name)) throw FileSystemError::fromErrno(EINVAL);
    Located at;
    at.folder = folders_->folder(dir);
    at.dir = dir;
    at.name = name;
    return at;
}

namespace {

std::string typeOfFolder(LinuxFileSystemSource::MountTable& mounts, Folder& folder, std::string_view dir);

}  // namespace

std::string LinuxFileSystemSource::fileSystemType(const std::string& path) const {
    const std::string folder = parentFolder(path);
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return "unknown";
    const std::string type = mounts_->typeOf(makedev(sx.stx_dev_major, sx.stx_dev_minor), folder);
    return type.empty() ? "unknown" : FileName::displayText(type);
}

namespace {

std::string typeOfFolder(LinuxFileSystemSource::MountTable& mounts, Folder& folder, std::string_view dir) {
    std::call_once(folder.typed, [&] {
        struct statx sx {};
        std::string type;
        if (::statx(folder.fd.get(), "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0)
            type = mounts.typeOf(makedev(sx.stx_dev_major, sx.stx_dev_minor), std::string(dir));
        folder.fsType = type.empty() ? "unknown" : FileName::displayText(type);
    });
    return folder.fsType;
}

}  // namespace

FileInfo LinuxFileSystemSource::stat(const std::string& path) const {
    const Located at = locate(path);
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*at.name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(at.fd(), at.name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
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
        const ssize_t n = ::readlinkat(at.fd(), at.name, buffer, sizeof buffer);
        if (n >= 0) info.symlinkTarget = FileName::displayText(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // The type of the volume holding the entry's folder, learned once per folder.
    info.fsType = typeOfFolder(*mounts_, *at.folder, at.dir.empty() ? std::string_view(".") : at.dir);
    return info;
}

std::vector<std::string> LinuxFileSystemSource::listDirectory(const std::string& path) const {
    std::vector<std::string> names;
    list(path, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
    return names;
}

std::vector<FileSystemSource::ListedName> LinuxFileSystemSource::listDirectoryKinds(const std::string& path) const {
    std::vector<ListedName> names;
    list(path, [&](std::string_view name, unsigned char type) {
        std::optional<FileKind> kind;
        switch (type) {
            case DT_UNKNOWN: break;  // the file system does not say: the item is examined
            case DT_REG: kind = FileKind::file; break;
            case DT_DIR: kind = FileKind::directory; break;
            case DT_LNK: kind = FileKind::symlink; break;
            default: kind = FileKind::other; break;
        }
        names.push_back({std::string(name), kind});
    });
    return names;
}

void LinuxFileSystemSource::list(const std::string& path,
                                 const std::function<void(std::string_view, unsigned char)>& add) const {
    const Located at = locate(path);
    // One name below an open folder: O_NOFOLLOW covers all there is to follow.
    const int fd = ::openat(at.fd(), at.at(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileSystemError::fromErrno(errno);
    folders_->listed(path, fd);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int failure = errno;
        ::close(fd);
        throw FileSystemError::fromErrno(failure);
    }
    while (true) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // A failed read is not the end of the folder: a listing cut short
            // would silently lose the items after it.
            const int failure = errno;
            ::closedir(dir);
            if (failure != 0) throw FileSystemError::fromErrno(failure);
            return;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        try {
            add(name, entry->d_type);
        } catch (...) {
            ::closedir(dir);
            throw;
        }
    }
}

Bytes LinuxFileSystemSource::readFile(const std::string& path, std::int64_t maxBytes) const {
    const Located at = locate(path);
    // O_NONBLOCK: a FIFO put where a file was must not hang the walk in open or read.
    const FileDescriptor fd(::openat(at.fd(), at.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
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
    if (names.empty()) return {};
    std::optional<Located> at;
    try {
        at = locate(path);
    } catch (const FileSystemError&) {
        return noXattrs();
    }
    // The item itself, never opened for reading (a device stays untouched);
    // only files and folders carry `user.` attributes.
    const FileDescriptor fd(::openat(at->fd(), at->at(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return noXattrs();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return noXattrs();
    // An O_PATH descriptor takes no attribute calls; its /proc name reaches the same item.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    return userXattrs(
        names, [&](char* buffer, std::size_t size) { return ::listxattr(self.c_str(), buffer, size); },
        [&](const char* name, void* buffer, std::size_t size) { return ::getxattr(self.c_str(), name, buffer, size); });
}

HashOutcome LinuxFileSystemSource::hashOnce(const Located& at, const std::optional<FileStamp>& walked,
                                            const StreamingHasher::Leading& leading, bool* dropped,
                                            const std::vector<std::string>* xattrNames, std::vector<Xattr>* xattrs) const {
    // O_NONBLOCK keeps a FIFO swapped in from blocking the open.
    const FileDescriptor fd(::openat(at.fd(), at.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return HashOutcome::refused(ErrnoName::name(errno));
    HashOutcome outcome = hasher_.hashOpen(
        fd.get(), walked, [&] { return stampAt(at.fd(), at.name); }, leading, dropped);
    if (xattrs && !(dropped && *dropped) && !outcome.isRefused()) {
        const int file = fd.get();
        *xattrs = userXattrs(
            *xattrNames, [&](char* buffer, std::size_t size) { return ::flistxattr(file, buffer, size); },
            [&](const char* name, void* buffer, std::size_t size) { return ::fgetxattr(file, name, buffer, size); });
    }
    return outcome;
}

HashOutcome LinuxFileSystemSource::hash(const std::string& path) const { return hashIfUnchanged(path, std::nullopt); }

HashOutcome LinuxFileSystemSource::hashIfUnchanged(const std::string& path, const std::optional<FileStamp>& walked) const {
    std::optional<Located> at;
    try {
        at = locate(path);
    } catch (const FileSystemError& e) {
        return HashOutcome::refused(e.code());
    }
    HashOutcome first = hashOnce(*at, walked, StreamingHasher::Leading{}, nullptr, nullptr, nullptr);
    if (!first.isUnstable()) return first;
    return hashOnce(*at, walked, StreamingHasher::Leading{}, nullptr, nullptr, nullptr);
}

FileSystemSource::WalkedFile LinuxFileSystemSource::readWalkedFile(const std::string& path, const FileInfo& walked,
                                                                   std::int64_t leadingBytes,
                                                                   const std::function<bool(const Bytes&)>& drop,
                                                                   const std::vector<std::string>& xattrNames) const {
    const Located at = locate(path);  // a folder that cannot be reached fails like a read
    const std::optional<FileStamp> stamp = FileStamp::ofInfo(walked);
    const StreamingHasher::Leading leading{static_cast<std::size_t>(std::max<std::int64_t>(0, leadingBytes)), drop};
    WalkedFile out;
    // Each attempt sniffs what it hashes: a second open may find another file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.xattrs.clear();
        out.hash = hashOnce(at, stamp, leading, &out.dropped, &xattrNames, &out.xattrs);
        if (out.dropped) {
            out.xattrs.clear();
            return out;
        }
        if (!out.hash.isUnstable()) break;
    }
    if (out.hash.isRefused()) out.xattrs.clear();
    return out;
}

}  // namespace orvo
