#include "OrvoCollectorKit/Client/FileChunkSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/DescriptorPath.h"
#include "OrvoCollectorKit/Walk/ErrnoName.h"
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

namespace {

// The walk root's folder as named, and the item's folder and name below it.
struct Reach {
    FileDescriptor anchor;
    std::string folder;  // below the anchor, "" for the anchor itself
    std::string name;
};

// 0, or -errno: the root's folder cannot be opened, EXDEV when the path is
// not at or below the root.
int reach(const std::string& root, const std::string& path, Reach& out) {
    std::string below;
    if (!DescriptorPath::relativeTo(root, path, below)) return -EXDEV;
    const std::string anchorPath = DescriptorPath::split(root).first;
    std::string relative;  // the path below the root's folder
    DescriptorPath::relativeTo(anchorPath, path, relative);
    const int fd = ::open(anchorPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out.anchor.reset(fd);
    auto [folder, name] = DescriptorPath::split(relative);
    out.folder = std::move(folder);
    out.name = std::move(name);
    if (out.name.empty() || out.name == "." || out.name == "..") return -EINVAL;
    return 0;
}

}  // namespace

FileChunkSource::FileChunkSource(std::string path, const FileStamp& walked, std::string root)
    : path_(std::move(path)), root_(std::move(root)) {
    if (root_.empty()) root_.push_back('/');
    Reach at;
    if (const int failure = reach(root_, path_, at); failure < 0) throw FileSystemError::fromErrno(-failure);
    const FileDescriptor folder(DescriptorPath::openFolderBeneath(at.anchor.get(), at.folder, O_PATH));
    if (folder.get() < 0) throw FileSystemError::fromErrno(-folder.get());
    struct stat st {};
    if (::fstatat(folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(st.st_mode)) throw FileSystemError("EINVAL");
    // Not the walked file: none of its bytes may stand for the walked one.
    if (FileStamp::fromStat(st) != walked) throw TransferError::sourceChanged();
    byteCount_ = walked.size;
    stamp_ = walked;
}

int FileChunkSource::openItem() const {
    // O_NOFOLLOW: a link put in the file's place is never followed. O_NONBLOCK:
    // a FIFO put in its place cannot hang the open (regular files ignore it).
    if (root_.empty()) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    Reach at;
    if (const int failure = reach(root_, path_, at); failure < 0) return failure;
    const std::string relative = at.folder.empty() ? at.name : at.folder + "/" + at.name;
    return DescriptorPath::openBeneath(at.anchor.get(), relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

std::optional<FileStamp> FileChunkSource::currentStamp() const {
    struct stat st {};
    if (root_.empty()) {
        if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
        return FileStamp::fromStat(st);
    }
    Reach at;
    if (reach(root_, path_, at) < 0) return std::nullopt;
    const FileDescriptor folder(DescriptorPath::openFolderBeneath(at.anchor.get(), at.folder, O_PATH));
    if (folder.get() < 0 || ::fstatat(folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileStamp::fromStat(st);
}

int FileChunkSource::openChecked() const {
    const int fd = openItem();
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

HashOutcome FileChunkSource::hash(const StreamingHasher& hasher) const {
    const int opened = openItem();
    if (opened < 0) return HashOutcome::refused(ErrnoName::name(-opened));
    const FileDescriptor fd(opened);
    return hasher.hashOpen(fd.get(), stamp_, [this] { return currentStamp(); }, StreamingHasher::Leading{}, nullptr);
}

void FileChunkSource::verifyUnchanged() const {
    const std::optional<FileStamp> now = currentStamp();
    if (!now || *now != stamp_) throw TransferError::sourceChanged();
}

// ---- HeldFileChunkSource ----------------------------------------------------

namespace {

// Below this size the sequential read-ahead hint costs more than it saves.
constexpr std::int64_t readAheadFrom = 1048576;

// The opened item must be a regular file; its stamp.
FileStamp heldStamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(st.st_mode)) throw FileSystemError("EINVAL");
    return FileStamp::fromStat(st);
}

// O_NOFOLLOW: a link in the file's place is never followed. O_NONBLOCK: a
// FIFO in its place cannot hang the open (regular files ignore it).
constexpr int heldOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

class HeldFileChunkSource::RangeReader final : public ChunkReader {
public:
    RangeReader(const HeldFileChunkSource& source, std::int64_t offset, std::int64_t count)
        : source_(source), position_(offset), remaining_(count) {}

    std::size_t readSome(std::uint8_t* buffer, std::size_t capacity) override {
        if (remaining_ <= 0 || capacity == 0) return 0;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(capacity)));
        const std::size_t got = readFully(source_.file_.get(), buffer, want, position_);
        source_.noteRead(position_, buffer, got);
        if (got == 0) remaining_ = 0;  // the file ended early: the caller sees a short range
        position_ += static_cast<std::int64_t>(got);
        remaining_ -= static_cast<std::int64_t>(got);
        return got;
    }

private:
    const HeldFileChunkSource& source_;
    std::int64_t position_;
    std::int64_t remaining_;
};

HeldFileChunkSource::HeldFileChunkSource(std::string path, const FileStamp& walked, std::string root)
    : path_(std::move(path)) {
    if (root.empty()) root.push_back('/');
    Reach at;
    if (const int failure = reach(root, path_, at); failure < 0) throw FileSystemError::fromErrno(-failure);
    relative_ = at.folder.empty() ? at.name : at.folder + "/" + at.name;
    // The one open of the item: from the root's folder down, no link followed.
    const int fd = DescriptorPath::openBeneath(at.anchor.get(), relative_, heldOpenFlags);
    if (fd < 0) throw FileSystemError::fromErrno(-fd);
    file_.reset(fd);
    anchor_ = std::move(at.anchor);
    stamp_ = heldStamp(file_.get());
    // Not the walked file: none of its bytes may stand for the walked one.
    if (stamp_ != walked) throw TransferError::sourceChanged();
    if (stamp_.size == 0) sentDigest_ = std::string(CollectorDigest::emptySHA256);
    if (stamp_.size >= readAheadFrom) (void)::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

HeldFileChunkSource::HeldFileChunkSource(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), heldOpenFlags | O_CLOEXEC);
    if (fd < 0) throw FileSystemError::fromErrno(errno);
    file_.reset(fd);
    stamp_ = heldStamp(file_.get());
    if (stamp_.size == 0) sentDigest_ = std::string(CollectorDigest::emptySHA256);
    if (stamp_.size >= readAheadFrom) (void)::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void HeldFileChunkSource::checkHeld() const {
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0 || FileStamp::fromStat(st) != stamp_) throw TransferError::sourceChanged();
}

std::optional<FileStamp> HeldFileChunkSource::stampByName() const {
    struct stat st {};
    if (!anchor_.isOpen()) {
        if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
        return FileStamp::fromStat(st);
    }
    // One stat of the name below the root's folder. A folder on the way that
    // a link has replaced is followed here, which is harmless: the stamp is
    // equal only when the name still reaches the very file held open, and no
    // byte is ever read through the name.
    if (::fstatat(anchor_.get(), relative_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return FileStamp::fromStat(st);
    if (errno != ENAMETOOLONG) return std::nullopt;
    // Longer than a path may be: the folder is reached one name at a time.
    const auto [folder, name] = DescriptorPath::split(relative_);
    const FileDescriptor at(DescriptorPath::openFolderBeneath(anchor_.get(), folder, O_PATH));
    if (at.get() < 0 || ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileStamp::fromStat(st);
}

void HeldFileChunkSource::noteRead(std::int64_t offset, const std::uint8_t* data, std::size_t n) const {
    if (n == 0 || contentChecked_) return;
    if (offset == 0) {
        // Read again from the first byte (a request sent anew): the digest starts over.
        if (chainAt_ > 0 && !sentDigest_) (void)chain_.finish();
        chainAt_ = 0;
        chainSpoilt_ = false;
        sentDigest_.reset();
    }
    if (chainSpoilt_) return;
    // A gap or bytes read a second time: what the server holds is no longer
    // known to be exactly these bytes.
    if (offset != chainAt_ || sentDigest_) {
        chainSpoilt_ = true;
        return;
    }
    chain_.update(data, n);
    chainAt_ += static_cast<std::int64_t>(n);
    if (chainAt_ == stamp_.size) sentDigest_ = CollectorDigest::hex(chain_.finish());
}

Bytes HeldFileChunkSource::read(std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 0) throw FileSystemError("EINVAL");
    checkHeld();
    Bytes out(static_cast<std::size_t>(available(stamp_.size, offset, count)));
    out.resize(readFully(file_.get(), out.data(), out.size(), offset));
    noteRead(offset, out.data(), out.size());
    return out;
}

std::unique_ptr<ChunkReader> HeldFileChunkSource::openRange(std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 0) throw FileSystemError("EINVAL");
    // The held file must still be the stamped one before any of its bytes is sent.
    checkHeld();
    return std::make_unique<RangeReader>(*this, offset, available(stamp_.size, offset, count));
}

void HeldFileChunkSource::verifyUnchanged() const {
    checkHeld();
    // Replaced by a rename, removed: the name no longer reaches the held file.
    const std::optional<FileStamp> named = stampByName();
    if (!named || *named != stamp_) throw TransferError::sourceChanged();
}

void HeldFileChunkSource::verifySent() const {
    verifyUnchanged();
    if (!expected_ || contentChecked_) return;
    std::string digest;
    if (!chainSpoilt_ && sentDigest_) {
        digest = *sentDigest_;
    } else {
        // Not every byte was read here once and in order: the held file itself.
        HashOutcome hashed = hash();
        auto* stable = hashed.ifStable();
        if (!stable || stable->size != stamp_.size) throw TransferError::sourceChanged();
        digest = std::move(stable->sha256);
    }
    if (digest != *expected_) {
        otherContent_ = true;
        throw TransferError::sourceChanged();
    }
}

HashOutcome HeldFileChunkSource::hash(const StreamingHasher& hasher) const {
    HashOutcome hashed =
        hasher.hashOpen(file_.get(), stamp_, [this] { return stampByName(); }, StreamingHasher::Leading{}, nullptr);
    // The held file, at its stamp, holds the declared bytes: every byte sent
    // from it is read under the same stamp check, so hashing them again as
    // they are sent would prove nothing more.
    if (const auto* stable = hashed.ifStable();
        expected_ && stable && stable->size == stamp_.size && stable->sha256 == *expected_)
        contentChecked_ = true;
    return hashed;
}

}  // namespace orvo
