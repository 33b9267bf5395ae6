#include "OrvoCollectorKit/Walk/DescriptorPath.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define ORVO_HAVE_OPENAT2 1
#endif

namespace orvo::DescriptorPath {

namespace {

std::atomic<bool> openat2Allowed{true};
std::atomic<bool> openat2Missing{false};

// One name at a time; the last name opened with the caller's flags.
int openByNames(int anchor, std::string_view relative, int flags, mode_t mode) {
    FileDescriptor current;
    int at = anchor;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(start, last ? std::string_view::npos : slash - start));
        start = last ? relative.size() : slash + 1;
        if (name.empty() || name == ".") {
            if (!last) continue;
            // The folder reached so far, opened with the caller's flags.
            const int fd = ::openat(at, ".", (flags | O_CLOEXEC) & ~O_NOFOLLOW, mode);
            return fd < 0 ? -errno : fd;
        }
        if (name == "..") return -EXDEV;  // never climbs, not even within the anchor
        if (last) {
            const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0 && (flags & O_PATH) && !(flags & O_NOFOLLOW)) {
                // O_PATH | O_NOFOLLOW opened the link itself, which the caller did not ask for.
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                    ::close(fd);
                    return -ELOOP;
                }
            }
            if (fd >= 0) return fd;
            const int failure = errno;
            // O_DIRECTORY on a link answers ENOTDIR; a link is ELOOP here as with openat2.
            if (failure == ENOTDIR && (flags & O_DIRECTORY)) {
                struct stat st {};
                if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
            }
            return -failure;
        }
        const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int failure = errno;
            if (failure == ENOTDIR) {
                struct stat st {};
                if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
            }
            return -failure;
        }
        current.reset(fd);
        at = fd;
    }
}

}  // namespace

void setOpenat2Allowed(bool allowed) { openat2Allowed = allowed; }

int openBeneath(int anchor, std::string_view relative, int flags, mode_t mode) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
#ifdef ORVO_HAVE_OPENAT2
    if (openat2Allowed && !openat2Missing) {
        struct open_how how {};
        // RESOLVE_NO_SYMLINKS refuses a final link too (ELOOP); O_PATH | O_NOFOLLOW
        // from the caller asks for the link itself.
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        for (;;) {
            const long fd = ::syscall(SYS_openat2, anchor, path.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            // EAGAIN: a rename raced the lookup; the kernel asks us to try again.
            if (errno == EAGAIN) continue;
            if (errno == ENOSYS) {
                openat2Missing = true;
                break;
            }
            // A path longer than PATH_MAX is still reachable one name at a time.
            if (errno == ENAMETOOLONG) break;
            return -errno;
        }
    }
#endif
    return openByNames(anchor, relative, flags, mode);
}

int openFolderBeneath(int anchor, std::string_view relative, int flags) {
    return openBeneath(anchor, relative, flags | O_DIRECTORY);
}

int rootFolder() {
    static const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool relativeTo(const std::string& folder, const std::string& path, std::string& relative) {
    if (folder == "/") {
        if (path.empty() || path.front() != '/') return false;
        relative = path.substr(1);
        return true;
    }
    if (path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) {
        relative.clear();
        return true;
    }
    if (path[folder.size()] != '/') return false;
    relative = path.substr(folder.size() + 1);
    return true;
}

}  // namespace orvo::DescriptorPath
