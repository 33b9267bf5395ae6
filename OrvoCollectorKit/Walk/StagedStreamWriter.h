#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Writes one staged copy while hashing it. Missing parent folders are made 0700;
// the file is created new with 0600 (whatever stood at the path is removed
// first, never opened). One owner at a time; not thread-safe.
//
// Order: construct, any number of write, then finish (copy stays) or discard
// (copy removed). discard may also follow finish. After any failed write or
// close the writer only accepts discard: finish never returns a digest of bytes
// that are not in the file.
class StagedStreamWriter {
public:
    static constexpr std::size_t leadingCapacity = 4096;

    // Throws FileSystemError (errno name) when a folder or the file cannot be made.
    // The same as the staging folder "the path's folder" and the last name.
    explicit StagedStreamWriter(std::string path);

    // The copy at `relative` ("a/b/name", no "." or "..") below the staging
    // folder: the staging folder is made as named (0700) and opened; the
    // folders below it and the file are made relative to its descriptor,
    // never through a link put in their place ("ELOOP" or "ENOTDIR").
    StagedStreamWriter(const std::string& stagingFolder, const std::string& relative);
    ~StagedStreamWriter();  // closes an open file, errors ignored; the file stays
    StagedStreamWriter(StagedStreamWriter&&) noexcept;
    StagedStreamWriter& operator=(StagedStreamWriter&&) noexcept;
    StagedStreamWriter(const StagedStreamWriter&) = delete;
    StagedStreamWriter& operator=(const StagedStreamWriter&) = delete;

    // Appends the bytes to the file, then to the digest, `leading` and `size`.
    // Throws FileSystemError when the writer is closed, failed, or the write fails.
    void write(const std::uint8_t* data, std::size_t length);
    void write(const Bytes& data) { write(data.data(), data.size()); }
    void write(std::string_view data) { write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()); }

    // Closes the file and returns the lowercase hex SHA-256 of every byte in it
    // (again on a later call). Throws FileSystemError after a failed write or
    // when the close fails.
    std::string finish();

    // Closes the file if open and removes it. Never throws; harmless twice.
    void discard() noexcept;

    const std::string& path() const noexcept { return path_; }
    std::int64_t size() const noexcept { return size_; }
    // The first min(4096, size) bytes of the copy.
    const Bytes& leading() const noexcept { return leading_; }
    bool isOpen() const noexcept { return fd_.isOpen(); }
    // Set by a failed write or close; only discard is left.
    bool hasFailed() const noexcept { return failure_.has_value(); }

private:
    struct Digest;
    void closeQuietly() noexcept;

    std::string path_;
    std::unique_ptr<Digest> digest_;
    FileDescriptor folder_;  // the folder holding the copy, for its removal
    std::string name_;
    FileDescriptor fd_;
    std::int64_t size_ = 0;
    Bytes leading_;
    std::optional<std::string> failure_;   // errno name of the failure
    std::optional<std::string> finished_;  // digest once finished
};

}  // namespace orvo
