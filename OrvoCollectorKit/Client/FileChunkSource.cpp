#include "OrvoCollectorKit/Client/FileChunkSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo {
namespace {

// Bytes left in the file from offset, given the size the stamp proved.
std::int64_t available(std::int64_t size, std::int64_t offset, std::int64_t count) {
    if (offset >= size) return 0;
    return std::min(count, size - offset);
}

// pread until `count` bytes or the end of the file; returns how many were read.
std::size_t readFully(int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

class FileRangeReader final : public ChunkReader {
public:
    FileRangeReader(int fd, std::int64_t offset, std::int64_t count) : fd_(fd), position_(offset), remaining_(count) {}

    std::size_t readSome(std::uint8_t* buffer, std::size_t capacity) override {
        if (remaining_ <= 0 || capacity == 0) return 0;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(capacity)));
        const std::size_t got = readFully(fd_.get(), buffer, want, position_);
        if (got == 0) remaining_ = 0;  // the file ended early: the caller sees a short range
        position_ += static_cast<std::int64_t>(got);
        remaining_ -= static_cast<std::int64_t>(got);
        return got;
    }

private:
    FileDescriptor fd_;
    std::int64_t position_;
    std::int64_t remaining_;
};

}  // namespace

FileChunkSource::FileChunkSource(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(st.st_mode)) throw FileSystemError("EINVAL");
    byteCount_ = static_cast<std::int64_t>(st.st_size);
    stamp_ = FileStamp::fromStat(st);
}

int FileChunkSource::openChecked() const {
    // O_NOFOLLOW: a link put in the file's place is never followed. O_NONBLOCK:
    // a FIFO put in its place cannot hang the open (regular files ignore it).
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw FileSystemError("EACCES");
    FileDescriptor guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    // The open file must be the stamped one before any of its bytes is used.
    if (!S_ISREG(st.st_mode) || FileStamp::fromStat(st) != stamp_) throw TransferError::sourceChanged();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return guard.release();
}

Bytes FileChunkSource::read(std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 0) throw FileSystemError("EINVAL");
    FileDescriptor fd(openChecked());
    Bytes out(static_cast<std::size_t>(available(stamp_.size, offset, count)));
    out.resize(readFully(fd.get(), out.data(), out.size(), offset));
    return out;
}

std::unique_ptr<ChunkReader> FileChunkSource::openRange(std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 0) throw FileSystemError("EINVAL");
    const int fd = openChecked();
    try {
        return std::make_unique<FileRangeReader>(fd, offset, available(stamp_.size, offset, count));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void FileChunkSource::verifyUnchanged() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || FileStamp::fromStat(st) != stamp_) throw TransferError::sourceChanged();
}

}  // namespace orvo
