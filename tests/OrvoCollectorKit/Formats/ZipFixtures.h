/*
 * Builds ZIP archive bytes field by field, so tests can give readers archives whose headers,
 * sizes, offsets and end records hold exactly the values a test chooses. A RawMember's 32-bit
 * fields are written unchanged into both its local and its central header. storedMember and
 * deflatedMember fill those fields consistently from real content. buildZip lays out each local
 * header with its data, then the central directory, then an optional ZIP64 end record and locator,
 * then the end record, and any EndRecord override replaces the value it computed.
 */
#pragma once
// Hand-made ZIP archives for the cases that standard tools never write
// (damaged records, odd extra fields, ZIP64 with chosen markers).
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo::test {

// Writes the low 16 bits little-endian and drops any higher bits, so a length above 65535 passed
// here is cut to 16 bits.
inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// The low half goes first, so 0x11223344 becomes the bytes 44 33 22 11.
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
    put32(b, std::uint32_t(v));
    put32(b, std::uint32_t(v >> 32));
}

// Standard CRC-32 over the whole buffer, seeded with 0, which is the value ZIP stores for
// uncompressed content.
inline std::uint32_t zlibCRC(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// Raw DEFLATE (no header) made by zlib's own compressor.
inline Bytes rawDeflate(const Bytes& input, int level = 6) {
    z_stream z{};
    // A negative window size makes zlib write bare DEFLATE with no zlib header or trailer, the
    // form that ZIP method 8 stores.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // The buffer is at least deflateBound for this input, so a single Z_FINISH call must end the
    // stream, and any result other than Z_STREAM_END is treated as failure.
    Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 16);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One member as the bytes and header values to emit; nothing here is checked against data, so a
// test can make the fields disagree on purpose.
struct RawMember {
    Bytes name;
    Bytes data;  // as it lies in the archive
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedField = 0;  // the 32-bit header fields as written
    std::uint32_t sizeField = 0;
    std::optional<std::uint32_t> offsetField;  // none: the real local header offset
    std::uint16_t dosDate = 0x0021;
    std::uint16_t dosTime = 0;
    // The central and local headers each take their own extra field, so the two may differ.
    Bytes centralExtra;
    Bytes localExtra;
    Bytes comment;
};

// Method 0, with the CRC and both size fields taken from the content, so the member is
// self-consistent.
inline RawMember storedMember(const std::string& name, const Bytes& content) {
    RawMember m;
    m.name = toBytes(name);
    m.data = content;
    m.crc = zlibCRC(content);
    m.compressedField = m.sizeField = static_cast<std::uint32_t>(content.size());
    return m;
}

inline RawMember deflatedMember(const std::string& name, const Bytes& content) {
    RawMember m;
    m.name = toBytes(name);
    // The data is the compressed stream, but the CRC and sizeField describe the uncompressed
    // content, and compressedField holds the deflated length.
    m.data = rawDeflate(content);
    m.method = 8;
    m.crc = zlibCRC(content);
    m.compressedField = static_cast<std::uint32_t>(m.data.size());
    m.sizeField = static_cast<std::uint32_t>(content.size());
    return m;
}

// Each empty optional lets buildZip write the value it computed itself.
struct EndRecord {
    std::optional<std::uint16_t> count{};  // none: the number of members
    std::optional<std::uint32_t> directorySize{};
    std::optional<std::uint32_t> directoryOffset{};
    Bytes comment{};
    // ZIP64 end record and locator before the end record.
    bool zip64 = false;
    // When set, replaces the member count in both 64-bit count fields of the ZIP64 record.
    std::optional<std::uint64_t> zip64Count{};
    // Puts a wrong signature in place of the ZIP64 end record's own, while the locator still
    // points at it.
    bool zip64BadSignature = false;
};

inline Bytes buildZip(const std::vector<RawMember>& members, const EndRecord& end = {}) {
    Bytes out;
    // Holds each local header's offset, cut to 32 bits; its central entry uses it unless
    // offsetField overrides it.
    std::vector<std::uint32_t> offsets;
    for (const auto& m : members) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        // A local header is 30 fixed bytes, then the name, the local extra and the data; no data
        // descriptor is ever written, whatever flags hold.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put16(out, m.dosTime);
        put16(out, m.dosDate);
        put32(out, m.crc);
        put32(out, m.compressedField);
        put32(out, m.sizeField);
        put16(out, static_cast<std::uint32_t>(m.name.size()));
        put16(out, static_cast<std::uint32_t>(m.localExtra.size()));
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.localExtra.begin(), m.localExtra.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    // Example: one stored member named "a" with 3 bytes of content takes 30 + 1 + 3 = 34 bytes, so
    // the directory starts at 34.
    const std::uint64_t directoryOffset = out.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        // A central entry is 46 fixed bytes; version made by and version needed are both 20, and
        // disk start, internal and external attributes are all zero.
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put16(out, m.dosTime);
        put16(out, m.dosDate);
        put32(out, m.crc);
        put32(out, m.compressedField);
        put32(out, m.sizeField);
        put16(out, static_cast<std::uint32_t>(m.name.size()));
        put16(out, static_cast<std::uint32_t>(m.centralExtra.size()));
        put16(out, static_cast<std::uint32_t>(m.comment.size()));
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, m.offsetField.value_or(offsets[i]));
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.centralExtra.begin(), m.centralExtra.end());
        out.insert(out.end(), m.comment.begin(), m.comment.end());
    }
    // In the one-member example this is 46 + 1 = 47 bytes.
    const std::uint64_t directorySize = out.size() - directoryOffset;
    // The ZIP64 record starts right after the directory, and the locator written after it points
    // back at recordOffset.
    if (end.zip64) {
        const std::uint64_t recordOffset = out.size();
        put32(out, end.zip64BadSignature ? 0x12345678 : 0x06064b50);
        // The record's size counted after this field: 56 bytes in all, less the 12 taken by the
        // signature and this size.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        // Entries on this disk, then total entries; both follow zip64Count.
        put64(out, end.zip64Count.value_or(members.size()));
        put64(out, end.zip64Count.value_or(members.size()));
        put64(out, directorySize);
        put64(out, directoryOffset);
        // Locator: the disk holding the record is 0, then the record's offset, then a total of 1
        // disk.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The same value goes into the disk count and the total count; without an override the member
    // count is cut to 16 bits.
    const std::uint16_t count = end.count.value_or(static_cast<std::uint16_t>(members.size()));
    put16(out, count);
    put16(out, count);
    // Without an override, only the low 32 bits of the computed size and offset are written here.
    put32(out, end.directorySize.value_or(static_cast<std::uint32_t>(directorySize)));
    put32(out, end.directoryOffset.value_or(static_cast<std::uint32_t>(directoryOffset)));
    put16(out, static_cast<std::uint32_t>(end.comment.size()));
    out.insert(out.end(), end.comment.begin(), end.comment.end());
    return out;
}

}  // namespace orvo::test
