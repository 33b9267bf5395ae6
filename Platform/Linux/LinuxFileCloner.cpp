/*
 * Copies one regular file to a newly created one. It tries an extent clone first, then
 * copy_file_range, then pread and pwrite in 1 MiB chunks, each step through a virtual wrapper.
 * copy opens and checks the source, creates the target exclusively, runs copyData, and removes the
 * target on any failure. Its result says whether the source's stamp held through the copy.
 */
#include "Platform/Linux/LinuxFileCloner.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo {

namespace {

// 1 MiB: the length asked of each copy_file_range call, and the size of the plain-copy buffer.
constexpr std::size_t chunk = 1 << 20;

FileStamp stampOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    return FileStamp::fromStat(st);
}

}  // namespace

int LinuxFileCloner::cloneRange(int from, int to) const { return ::ioctl(to, FICLONE, from); }

ssize_t LinuxFileCloner::copyRange(int from, off_t* fromOffset, int to, off_t* toOffset, std::size_t length) const {
    return ::copy_file_range(from, fromOffset, to, toOffset, length, 0);
}

ssize_t LinuxFileCloner::readAt(int fd, void* buffer, std::size_t length, off_t offset) const {
    return ::pread(fd, buffer, length, offset);
}

ssize_t LinuxFileCloner::writeAt(int fd, const void* buffer, std::size_t length, off_t offset) const {
    return ::pwrite(fd, buffer, length, offset);
}

void LinuxFileCloner::copyData(int from, int to) const {
    // A clone copies the whole file in one call; when it fails, the target is still the empty file
    // just created.
    if (cloneRange(from, to) == 0) return;

    // copy_file_range to the end; any failure (another file system, a kernel
    // without it, an interrupted copy) starts over with plain reads.
    off_t in = 0, out = 0;
    bool copied = true;
    for (;;) {
        const ssize_t n = copyRange(from, &in, to, &out, chunk);
        // Zero bytes copied means the source's end was reached.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes may already have been written by then, hence the truncate before copying anew
            // from offset 0.
            copied = false;
            break;
        }
    }
    if (copied) return;
    if (::ftruncate(to, 0) != 0) throw FileSystemError::fromErrno(errno);

    std::vector<unsigned char> buffer(chunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = readAt(from, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno);
        }
        if (n == 0) break;
        ssize_t done = 0;
        // pwrite may write less than asked, so the rest of the chunk is retried at its own offset;
        // a write of zero would loop forever, so it fails as EIO.
        while (done < n) {
            const ssize_t w = writeAt(to, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw FileSystemError::fromErrno(errno);
            }
            if (w == 0) throw FileSystemError::fromErrno(EIO);
            done += w;
        }
        offset += n;
    }
}

bool LinuxFileCloner::copy(const std::string& from, const std::string& to) const {
    // O_NONBLOCK so that a FIFO put in the database's place cannot hang the pass.
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!source.isOpen()) throw FileSystemError::fromErrno(errno);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) throw FileSystemError::fromErrno(errno);
    // Only regular files are copied: a folder fails as EISDIR, anything else (a FIFO, a device) as
    // ENOTREG.
    if (S_ISDIR(st.st_mode)) throw FileSystemError::fromErrno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw FileSystemError("ENOTREG");
    const FileStamp before = FileStamp::fromStat(st);

    // With O_EXCL, an existing file or link at the target fails the copy instead of being
    // overwritten; 0600 keeps the copy to its owner.
    FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.isOpen()) throw FileSystemError::fromErrno(errno);
    try {
        copyData(source.get(), target.get());
        // close is checked because a write error may show up only there; release hands the
        // descriptor over, so the guard does not close it again.
        if (::close(target.release()) != 0) throw FileSystemError::fromErrno(errno);
    } catch (...) {
        // The guard closes the target, if it is still open, before the partial file is unlinked.
        target.reset();
        ::unlink(to.c_str());
        throw;
    }
    // False when the source's stamp changed since it was opened: the copy may then mix old and new
    // contents.
    return stampOf(source.get()) == before;
}

}  // namespace orvo
