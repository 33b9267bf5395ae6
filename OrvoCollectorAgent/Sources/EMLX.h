#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvo {

// Where the message sits inside a Mail ".emlx" file: a decimal byte-count
// line, the message, then a property-list trailer. Nothing here throws.
struct EMLX {
    std::int64_t prefixLength = 0;   // the count line with its line feed
    std::int64_t messageLength = 0;  // message bytes after the count line

    // Absent when the file cannot be read or its first 32 bytes hold no valid
    // non-negative count line.
    static std::optional<EMLX> layout(const std::string& path);

    // The integer members of the trailer's top-level dictionary (XML or
    // binary property list, at most 1 MiB); empty for anything unreadable.
    static std::map<std::string, std::int64_t> readTrailer(const std::string& path, std::int64_t offset);

    bool operator==(const EMLX&) const = default;
};

}  // namespace orvo
