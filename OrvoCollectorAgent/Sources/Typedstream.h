#pragma once
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// The plain text of an archived attributed string (a typedstream, as the
// Messages database keeps message bodies). Our own bounded reader: it never
// creates objects, checks every length against what remains, and limits the
// nesting depth, the reference tables and the work done per blob. Pure
// functions of their input; any thread.
namespace Typedstream {

struct Decoded {
    std::string text;
    std::string decoder;  // "nsunarchiver" (structured read) or "typedstream_run" (byte scan)

    bool operator==(const Decoded&) const = default;
};

inline constexpr std::string_view structuredDecoder = "nsunarchiver";
inline constexpr std::string_view runDecoder = "typedstream_run";

// Limits of the structured read.
inline constexpr int maxDepth = 64;
inline constexpr std::size_t maxTableEntries = 65536;

// 0x04 0x0B "streamtyped".
const Bytes& header();
// The 15 harmless Foundation classes a blob may name to be read structurally.
const std::set<std::string>& allowedClasses();

// The text of the blob: the structured read when every class that the blob
// names is allowed, else (or when that read gives nothing) the byte scan.
// None for a blob without the header or without readable text. Never throws.
std::optional<Decoded> decode(const Bytes& bytes);

bool hasHeader(const Bytes& bytes);
// Class names introduced in the blob (0x84, a length of at least 2, an
// upper-case ASCII letter then letters, digits or "_"); none when none.
std::optional<std::set<std::string>> classNames(const Bytes& bytes);
// The root object's text when it is a string or an attributed string read
// in full by the structured reader; none for anything else or any fault.
std::optional<std::string> unarchive(const Bytes& bytes);
// The first string run after the first "NSString": a "+" within the next 16
// bytes, its length (one byte, or 0x81 and 16 bits, or 0x82 and 32 bits,
// little-endian) and that many bytes of UTF-8.
std::optional<std::string> runText(const Bytes& bytes);

}  // namespace Typedstream
}  // namespace orvo
