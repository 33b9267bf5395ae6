#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/HashOutcome.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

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

}  // namespace orvo
