/*
 * Decodes raw DEFLATE in two ways. The incremental way runs a zlib stream that writes into one
 * fixed buffer handed to a sink. The one-shot way uses a libdeflate decompressor made on first
 * use. The constructor sets up the zlib side, process() drives it, feed() passes a byte buffer to
 * it, and reset() readies it for the next stream.
 */
#include "OrvoCollectorKit/Formats/Inflater.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "OrvoCollectorKit/Formats/ZipArchive.h"

namespace orvo {

struct Inflater::Stream {
    // The flag lets the destructor call inflateEnd only after inflateInit2 has succeeded.
    z_stream z{};
    bool initialised = false;
    ~Stream() {
        if (initialised) inflateEnd(&z);
    }
};

struct Inflater::Whole {
    // Null when allocation fails; inflateWhole checks for this before use.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Whole() {
        if (d) libdeflate_free_decompressor(d);
    }
    Whole() = default;
    Whole(const Whole&) = delete;
    Whole& operator=(const Whole&) = delete;
};

Inflater::Inflater() {
    // Parts are built in locals first, so a throwing set-up leaves the members unset and frees
    // what was made.
    auto stream = std::make_unique<Stream>();
    auto buffer = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
    stream->z.next_in = nullptr;
    stream->z.avail_in = 0;
    stream->z.next_out = buffer.get();
    stream->z.avail_out = 0;
    // Negative window bits: raw DEFLATE with a 32 KiB window and no header.
    if (inflateInit2(&stream->z, -MAX_WBITS) != Z_OK) throw ZipArchive::ZipError::inflate();
    stream->initialised = true;
    stream_ = std::move(stream);
    buffer_ = std::move(buffer);
}

Inflater::~Inflater() = default;

bool Inflater::inflateWhole(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    if (!whole_) {
        auto made = std::make_unique<Whole>();
        if (!made->d) throw std::bad_alloc();
        whole_ = std::move(made);
    }
    std::size_t in = 0, out = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress_ex(whole_->d, input.data(), input.size(), output.data(), output.size(), &in, &out);
    // A successful decode that wrote fewer bytes than the span holds still counts as a failure.
    return rc == LIBDEFLATE_SUCCESS && out == output.size();
}

bool Inflater::process(const std::uint8_t* input, std::size_t length, bool final, const Sink& sink) {
    if (finished_) return true;
    z_stream& z = stream_->z;
    const std::uint8_t* next = length > 0 ? input : nullptr;
    std::size_t left = length;
    for (;;) {
        // zlib counts input in 32-bit units; larger runs go in slices.
        const uInt give = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        z.next_in = const_cast<Bytef*>(next);
        z.avail_in = give;
        // Each pass reuses the buffer from its start, because the sink has already taken the
        // previous chunk.
        z.next_out = buffer_.get();
        z.avail_out = static_cast<uInt>(capacity);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t consumed = give - z.avail_in;
        const std::size_t produced = capacity - z.avail_out;
        if (consumed > 0) {
            next += consumed;
            left -= consumed;
        }
        // Output of a failing call still goes out before the status is judged.
        if (produced > 0) sink(std::span<const std::uint8_t>(buffer_.get(), produced));
        if (rc == Z_STREAM_END) {
            finished_ = true;
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw ZipArchive::ZipError::inflate();
        // No progress while input is left means the stream cannot advance.
        if (consumed == 0 && produced == 0 && left > 0) throw ZipArchive::ZipError::inflate();
        // A full buffer may leave output pending, so inflate runs again even when no input is
        // left.
        if (produced == capacity || left > 0) continue;
        if (!final) return false;
        // With final input, an empty pass that has not ended the stream means the data ran out. A
        // pass that yields 100 bytes loops once more, and the empty pass after it throws.
        if (produced == 0) throw ZipArchive::ZipError::truncated();
    }
}

void Inflater::reset() {
    // inflateReset keeps zlib's window and state allocations for the next member.
    if (inflateReset(&stream_->z) != Z_OK) throw ZipArchive::ZipError::inflate();
    finished_ = false;
}

bool Inflater::feed(const Bytes& input, bool final, const Sink& sink) {
    if (finished_) return true;
    return process(input.data(), input.size(), final, sink);
}

}  // namespace orvo
