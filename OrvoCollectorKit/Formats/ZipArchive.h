#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

class StagedStreamWriter;

// Read-only ZIP reader for archives on the local disk (chat exports, office
// documents). Opening reads the central directory once; each extraction opens
// the file again by path and streams one member, checking its size and CRC-32.
// A `Reader` extracts many members in turn over one open file instead.
// Input is hostile: every offset and length is checked against the bytes the
// file really has, and nothing is allocated from a declared count or size.
class ZipArchive {
public:
    class ZipError : public std::runtime_error {
    public:
        enum class Case { unsupportedMethod, notAZip, truncated, encrypted, crcMismatch, sizeMismatch, inflate };

        static ZipError unsupportedMethod(std::uint16_t method) { return ZipError(Case::unsupportedMethod, method); }
        static ZipError notAZip() { return ZipError(Case::notAZip); }
        static ZipError truncated() { return ZipError(Case::truncated); }
        static ZipError encrypted() { return ZipError(Case::encrypted); }
        static ZipError crcMismatch() { return ZipError(Case::crcMismatch); }
        static ZipError sizeMismatch() { return ZipError(Case::sizeMismatch); }
        static ZipError inflate() { return ZipError(Case::inflate); }

        Case errorCase() const noexcept { return case_; }
        std::uint16_t method() const noexcept { return method_; }  // unsupportedMethod only
        // "EMETHOD", "ENOTZIP", "ETRUNC", "EENCRYPTED", "ECRC", "ESIZE", "EINFLATE".
        std::string code() const;

        friend bool operator==(const ZipError& a, const ZipError& b) noexcept {
            return a.case_ == b.case_ && (a.case_ != Case::unsupportedMethod || a.method_ == b.method_);
        }

    private:
        explicit ZipError(Case c, std::uint16_t method = 0);
        Case case_;
        std::uint16_t method_;
    };

    struct Member {
        std::string path;
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
        std::uint32_t crc32 = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint64_t localHeaderOffset = 0;
        std::optional<std::string> modifiedLocal;

        bool isDirectory() const { return !path.empty() && path.back() == '/'; }
        bool isEncrypted() const { return (flags & 1u) != 0; }
        friend bool operator==(const Member&, const Member&) = default;
    };

    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    // Extracts members of one archive one after another over one open file, one
    // inflater and one read-ahead buffer, so that many small members do not
    // each cost an open, an inflater and a buffer. Every extraction has the
    // outcome that `ZipArchive::extract` has for the same member. The file is
    // opened at the first extraction that reads it (again at the next one when
    // opening fails) and closed with the reader. For one thread at a time.
    class Reader {
    public:
        explicit Reader(const ZipArchive& archive);
        ~Reader();
        Reader(Reader&&) noexcept;
        Reader& operator=(Reader&&) noexcept;

        void extract(const Member& member, const Sink& sink);
        void extract(const Member& member, StagedStreamWriter& writer);
        void extract(const Member& member, Bytes& buffer);

    private:
        friend class ZipArchive;
        Reader(const ZipArchive& archive, std::size_t readAhead);
        // A small deflated member decoded in one call; false when it does not
        // decode to exactly its size (nothing delivered then).
        bool wholeMember(const Member& member, std::uint64_t dataStart, const Sink& sink);
        struct State;
        std::unique_ptr<State> state_;
    };

    std::string path;
    std::vector<Member> members;
    std::uint64_t fileSize = 0;

    // Fails with ZipError (notAZip, truncated), FileSystemError when the file
    // cannot be opened, or std::system_error when a read fails.
    static ZipArchive open(const std::string& path);

    // Content chunks reach the destination before the final size and CRC-32
    // checks: on failure the caller must discard what it received.
    void extract(const Member& member, const Sink& sink) const;
    void extract(const Member& member, StagedStreamWriter& writer) const;
    void extract(const Member& member, Bytes& buffer) const;

    // The whole content, refused (sizeMismatch) without reading when the
    // member's size is above the limit.
    Bytes data(const Member& member, std::uint64_t limit) const;

    // The DOS date and time as "YYYY-MM-DD hh:mm:ss"; none when the date is 0.
    static std::optional<std::string> dosTimeText(std::uint16_t date, std::uint16_t time);
    // The member name: UTF-8 when valid, else bytes 0x80-0xFF become "_";
    // backslashes become slashes.
    static std::string decodeName(std::span<const std::uint8_t> name);
};

}  // namespace orvo
