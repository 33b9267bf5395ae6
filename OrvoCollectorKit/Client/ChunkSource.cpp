/*
 * Gives every ChunkSource a default streaming reader, which pulls a range through read() in pieces
 * of at most 1 MiB, and implements read() for bytes held in memory. The reader keeps its own
 * position and count left, and a short or empty piece ends the range early.
 */
#include "OrvoCollectorKit/Client/ChunkSource.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "OrvoCollectorKit/Client/TransferError.h"

namespace orvo {
namespace {

// Streams a range through the source's own read(), a bounded piece at a time.
class PieceReader final : public ChunkReader {
public:
    PieceReader(const ChunkSource& source, std::int64_t offset, std::int64_t count)
        : source_(source), position_(offset), remaining_(count) {}

    std::size_t readSome(std::uint8_t* buffer, std::size_t capacity) override {
        if (remaining_ <= 0 || capacity == 0) return 0;
        // A large caller buffer still asks read() for at most 1 MiB: with capacity 4 MiB and 3 MiB
        // left, want is 1 MiB.
        const auto want = std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(std::min<std::size_t>(capacity, 1u << 20)));
        const Bytes piece = source_.read(position_, want);
        const std::size_t got = std::min(piece.size(), static_cast<std::size_t>(want));
        // The item ended inside the range; zeroing remaining_ makes every later call return 0 at
        // once.
        if (got == 0) {
            remaining_ = 0;
            return 0;
        }
        std::memcpy(buffer, piece.data(), got);
        position_ += static_cast<std::int64_t>(got);
        remaining_ -= static_cast<std::int64_t>(got);
        return got;
    }

private:
    // Held by reference, so the reader must not outlive the source.
    const ChunkSource& source_;
    std::int64_t position_;
    std::int64_t remaining_;
};

}  // namespace

std::unique_ptr<ChunkReader> ChunkSource::openRange(std::int64_t offset, std::int64_t count) const {
    return std::make_unique<PieceReader>(*this, offset, count);
}

Bytes DataChunkSource::read(std::int64_t offset, std::int64_t count) const {
    const auto length = static_cast<std::int64_t>(data_.size());
    if (offset < 0 || count < 0 || offset > length) throw TransferError::malformedSession();
    // offset + count may leave the 64-bit range; the end is at most the length anyway.
    const std::int64_t end = count > length - offset ? length : offset + count;
    return Bytes(data_.begin() + offset, data_.begin() + end);
}

}  // namespace orvo
