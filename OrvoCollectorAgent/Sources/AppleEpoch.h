#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orvo {

// Times counted from Apple's reference date, 2001-01-01T00:00:00Z, in whole
// seconds or, for values of magnitude 10^12 and more, in nanoseconds.
namespace AppleEpoch {

inline constexpr std::int64_t unixOffset = 978307200;
inline constexpr std::int64_t nanosecondThreshold = 1000000000000;

// RFC 3339 text of the value; none for 0 and for a time beyond what the
// 64-bit Unix seconds can hold.
std::optional<std::string> rfc3339(std::int64_t value);

}  // namespace AppleEpoch
}  // namespace orvo
