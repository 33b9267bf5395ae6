#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Incremental decoder of one raw DEFLATE stream (RFC 1951, no zlib or gzip
// wrapper). Output goes to the sink in chunks of at most `capacity` bytes from
// one buffer allocated with the inflater. Failures are `ZipArchive::ZipError`
// (`inflate` for damaged input or set-up, `truncated` for input that ends early).
class Inflater {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;
    static constexpr std::size_t capacity = 65536;

    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes as much of the input as it can; true once the stream has ended.
    // With `final`, input that ends before the stream does is `truncated`.
    bool process(const std::uint8_t* input, std::size_t length, bool final, const Sink& sink);
    // True at once when the stream has already ended, without looking at the bytes.
    bool feed(const Bytes& input, bool final, const Sink& sink);

    bool finished() const noexcept { return finished_; }

    // Decodes a whole stream held in memory at once (several times faster
    // than `process` on small streams) and says whether it filled `output`
    // exactly: false for a damaged or cut stream, or one that decodes to more
    // or fewer bytes, without saying which (`process` on the same input
    // does). Bytes after the end of the stream are ignored, as `process`
    // ignores them. Leaves the incremental state alone.
    bool inflateWhole(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    // Readies the inflater for a new stream, whatever state the last one left
    // it in, keeping its buffer and the library's allocations: one inflater
    // serves the members of an archive in turn.
    void reset();

private:
    struct Stream;
    struct Whole;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<Whole> whole_;  // made at the first whole-buffer decode
    std::unique_ptr<std::uint8_t[]> buffer_;
    bool finished_ = false;
};

}  // namespace orvo
