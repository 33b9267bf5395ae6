#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// A sequential reader over one byte range of an item, so that a request body
// can be streamed with memory bounded by the caller's buffer.
class ChunkReader {
public:
    virtual ~ChunkReader() = default;
    // Fills at most `capacity` bytes at `buffer` with the next bytes of the
    // range; returns 0 only when the range is done or the item ends early.
    virtual std::size_t readSome(std::uint8_t* buffer, std::size_t capacity) = 0;
};

// The bytes of one item as an upload reads them: its size, a range of its
// bytes, and a test that it is still the item whose size and bytes were promised.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;

    virtual std::int64_t byteCount() const = 0;
    // At most `count` bytes from `offset`; fewer only where the item ends first.
    virtual Bytes read(std::int64_t offset, std::int64_t count) const = 0;
    // Throws TransferError::sourceChanged when the item is no longer the one
    // the source was made for.
    virtual void verifyUnchanged() const = 0;
    // Once every byte is sent, before the upload is completed: verifyUnchanged,
    // and, for a source that knows the content's digest, that the bytes sent
    // carry it (else TransferError::sourceChanged).
    virtual void verifySent() const { verifyUnchanged(); }

    // Opens [offset, offset + count) for streaming; fails as read() does when
    // the item cannot be opened. The default reads through read() piece by
    // piece; the reader must not outlive the source.
    virtual std::unique_ptr<ChunkReader> openRange(std::int64_t offset, std::int64_t count) const;
};

// Bytes held in memory.
class DataChunkSource final : public ChunkSource {
public:
    explicit DataChunkSource(Bytes data) : data_(std::move(data)) {}

    const Bytes& data() const noexcept { return data_; }

    std::int64_t byteCount() const override { return static_cast<std::int64_t>(data_.size()); }
    // Throws TransferError::malformedSession for a negative offset or count, or
    // an offset beyond the end.
    Bytes read(std::int64_t offset, std::int64_t count) const override;
    void verifyUnchanged() const override {}

    friend bool operator==(const DataChunkSource& a, const DataChunkSource& b) { return a.data_ == b.data_; }

private:
    Bytes data_;
};

}  // namespace orvo
