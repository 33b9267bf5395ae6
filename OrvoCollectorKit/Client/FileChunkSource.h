#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"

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

    const std::string& path() const noexcept { return path_; }
    const FileStamp& stamp() const noexcept { return stamp_; }

    std::int64_t byteCount() const override { return byteCount_; }
    // Throws FileSystemError "EACCES" when the file cannot be opened, "EINVAL"
    // for a negative offset or count, the errno name of a failed read, and
    // TransferError::sourceChanged when the opened file's stamp differs.
    Bytes read(std::int64_t offset, std::int64_t count) const override;
    // Throws TransferError::sourceChanged when lstat fails or the stamp differs.
    void verifyUnchanged() const override;
    // One open file for the whole range, with the same checks as read().
    std::unique_ptr<ChunkReader> openRange(std::int64_t offset, std::int64_t count) const override;

    friend bool operator==(const FileChunkSource& a, const FileChunkSource& b) {
        return a.path_ == b.path_ && a.byteCount_ == b.byteCount_ && a.stamp_ == b.stamp_;
    }

private:
    int openChecked() const;

    std::string path_;
    std::int64_t byteCount_ = 0;
    FileStamp stamp_;
};

}  // namespace orvo
