#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/HashOutcome.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

// The bytes of a regular file named by a path. Its size and stamp are taken
// once, at construction; every read opens the file anew (never following a
// final symbolic link) and refuses to read a file whose stamp differs, so no
// byte of another or a changed file is ever sent. Holds no open file between
// calls; copies are independent.
class FileChunkSource final : public ChunkSource {
public:
    // Throws FileSystemError: the errno name of a failed lstat, or "EINVAL" when
    // the path is not a regular file (a symbolic link, folder, device, socket).
    explicit FileChunkSource(std::string path);

    // A walked item, reached from the walk root it was walked from: every
    // open goes from the root's folder (taken as named) down through folder
    // descriptors without following a link, so a folder swapped for a link
    // cannot redirect a read. The file must still carry `walked` (device,
    // inode, size and times), else TransferError::sourceChanged; `byteCount`
    // is the walked size. Throws FileSystemError as above, and "EXDEV" when
    // the path does not lie at or below `root`.
    FileChunkSource(std::string path, const FileStamp& walked, std::string root);

    const std::string& path() const noexcept { return path_; }
    const FileStamp& stamp() const noexcept { return stamp_; }
    // The walk root every open starts from; empty for a source made from a path alone.
    const std::string& root() const noexcept { return root_; }

    std::int64_t byteCount() const override { return byteCount_; }
    // Throws FileSystemError "EACCES" when the file cannot be opened, "EINVAL"
    // for a negative offset or count, the errno name of a failed read, and
    // TransferError::sourceChanged when the opened file's stamp differs.
    Bytes read(std::int64_t offset, std::int64_t count) const override;
    // Throws TransferError::sourceChanged when lstat fails or the stamp differs.
    void verifyUnchanged() const override;
    // One open file for the whole range, with the same checks as read().
    std::unique_ptr<ChunkReader> openRange(std::int64_t offset, std::int64_t count) const override;

    // The file's SHA-256, read through the same reach and checks as every
    // read: unstable when the file opened is not the stamped one, or no
    // longer is once read; refused with the errno name when it cannot be
    // opened. Never throws.
    HashOutcome hash(const StreamingHasher& hasher = {}) const;

    friend bool operator==(const FileChunkSource& a, const FileChunkSource& b) {
        return a.path_ == b.path_ && a.root_ == b.root_ && a.byteCount_ == b.byteCount_ && a.stamp_ == b.stamp_;
    }

private:
    int openChecked() const;
    // Opens the item (read-only) or, with O_PATH, stamps it; -errno on failure.
    int openItem() const;
    std::optional<FileStamp> currentStamp() const;

    std::string path_;
    std::string root_;
    std::int64_t byteCount_ = 0;
    FileStamp stamp_;
};

// The bytes of one regular file, opened once and held open for one upload:
// the stamp checks, every read and any hash go through that one descriptor,
// so the item is looked up by its name once, and whether its name still
// reaches the same file is one stat of the name. Bytes read from the first
// in order, each once, are hashed as they are read, so an item sent in one
// pass is read once; given the declared digest (expectContent), verifySent
// compares it before the upload is completed, and hashes the held file afresh
// only when the bytes were not all read here once and in order (a resumed or
// repeated range). Once hash() has found the declared digest in the held file,
// the bytes sent are not hashed again: the stamp checks of every read and of
// verifySent stand for them. Neither copied nor moved; serves one upload at a
// time, and its readers must not outlive it.
class HeldFileChunkSource final : public ChunkSource {
public:
    // A walked item, opened beneath its walk root as FileChunkSource reaches
    // it (no link followed on the way or at the end). Throws FileSystemError:
    // "EXDEV" when the path is not at or below `root`, the errno name of a
    // failed open ("ELOOP" for a link), "EINVAL" when it is not a regular
    // file; TransferError::sourceChanged when it does not carry `walked`.
    HeldFileChunkSource(std::string path, const FileStamp& walked, std::string root);
    // A file named by a path (a final link is not followed), stamped as opened.
    // Throws FileSystemError as above.
    explicit HeldFileChunkSource(std::string path);
    HeldFileChunkSource(const HeldFileChunkSource&) = delete;
    HeldFileChunkSource& operator=(const HeldFileChunkSource&) = delete;

    const std::string& path() const noexcept { return path_; }
    const FileStamp& stamp() const noexcept { return stamp_; }

    // The SHA-256 (lowercase hex) the bytes sent must carry.
    void expectContent(std::string sha256) { expected_ = std::move(sha256); }

    std::int64_t byteCount() const override { return stamp_.size; }
    // Throws FileSystemError "EINVAL" for a negative offset or count, the errno
    // name of a failed read, and TransferError::sourceChanged when the held
    // file's stamp differs.
    Bytes read(std::int64_t offset, std::int64_t count) const override;
    // TransferError::sourceChanged when the held file's stamp differs, or its
    // name no longer reaches a file with that stamp (replaced, removed).
    void verifyUnchanged() const override;
    // As verifyUnchanged; then the declared digest, when given, against the
    // bytes sent (or the held file read afresh): TransferError::sourceChanged
    // when they differ, and sentOtherContent() tells.
    void verifySent() const override;
    std::unique_ptr<ChunkReader> openRange(std::int64_t offset, std::int64_t count) const override;

    // The held file's SHA-256 from its first byte: unstable when it no longer
    // carries the stamp, or its name no longer reaches it after the last read.
    // A stable digest equal to the declared one (expectContent, given first)
    // spares the hash of the bytes as they are sent. Never throws.
    HashOutcome hash(const StreamingHasher& hasher = {}) const;

    // verifySent found an unchanged file whose bytes are not the declared content.
    bool sentOtherContent() const noexcept { return otherContent_; }

private:
    class RangeReader;
    void checkHeld() const;
    std::optional<FileStamp> stampByName() const;
    // Extends the digest of the bytes read in order with `n` bytes read at `offset`.
    void noteRead(std::int64_t offset, const std::uint8_t* data, std::size_t n) const;

    std::string path_;
    FileDescriptor anchor_;  // the walk root's folder; none for a source made from a path alone
    std::string relative_;   // the path below the anchor
    FileDescriptor file_;
    FileStamp stamp_;
    std::optional<std::string> expected_;
    // The bytes read from the first in order: how far, their digest, whether
    // a read out of that order spoilt it.
    mutable SHA256Hasher chain_;
    mutable std::int64_t chainAt_ = 0;
    mutable bool chainSpoilt_ = false;
    mutable std::optional<std::string> sentDigest_;
    mutable bool otherContent_ = false;
    mutable bool contentChecked_ = false;  // hash() found the declared digest in the held file
};

}  // namespace orvo
