#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Raw binary data (keys, signatures, chunks). UTF-8 text and JSON text are std::string.
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace orvo
