#include "OrvoCollectorAgent/Runtime/PrivateFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorKit/Walk/ErrnoName.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo::PrivateFile {

namespace {

[[noreturn]] void fail(int errnoValue) { throw FileSystemError::fromErrno(errnoValue); }

}  // namespace

int openFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno);
    return fd;
}

int openOwnSubfolder(int parentFD, const std::string& name) {
    if (::mkdirat(parentFD, name.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
    const int fd = ::openat(parentFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno);
    // One that was there already is this user's, and tightened; another
    // user's folder (where they could place their own sockets) is refused.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
        const int err = errno ? errno : EACCES;
        ::close(fd);
        fail(st.st_uid != ::geteuid() ? EACCES : err);
    }
    return fd;
}

std::string randomHex(std::size_t byteCount) {
    std::string raw(byteCount, '\0');
    std::size_t got = 0;
    while (got < byteCount) {
        const ssize_t n = ::getrandom(raw.data() + got, byteCount - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(byteCount * 2);
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

void replaceAtomically(int folderFD, std::string_view name, std::span<const std::uint8_t> bytes) {
    const std::string target(name);
    const std::string temp = "." + target + "." + randomHex(8) + ".tmp";
    FileDescriptor fd(::openat(folderFD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen()) fail(errno);
    int failure = 0;
    for (std::size_t done = 0; done < bytes.size() && failure == 0;) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    // The descriptor is closed here, and the close checked: a writer must know
    // whether its bytes landed.
    if (::close(fd.release()) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::renameat(folderFD, temp.c_str(), folderFD, target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlinkat(folderFD, temp.c_str(), 0);
        fail(failure);
    }
    // The rename is durable once the folder is synced; a failure here loses
    // nothing that a reader could see.
    ::fsync(folderFD);
}

FolderCheck tightenStateFolder(const std::string& folder) noexcept {
    // A link at the folder's own path could be pointed elsewhere between two
    // runs (by whoever can write its parent), so it is refused, not followed;
    // the mode is changed through the opened folder, never by a second lookup.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == ENOENT) return FolderCheck::absent;
        struct stat link {};
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return FolderCheck::link;
        struct stat st {};
        return ::stat(folder.c_str(), &st) != 0 && errno == ENOENT ? FolderCheck::absent : FolderCheck::notPrivate;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return FolderCheck::notPrivate;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return FolderCheck::notPrivate;
    return FolderCheck::privateFolder;
}

bool isPrivateFileOrMissing(const std::string& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace orvo::PrivateFile
