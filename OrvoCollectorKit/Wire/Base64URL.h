#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Standard Base64 (RFC 4648 section 4) with padding, no line breaks.
namespace Base64 {
std::string encode(std::span<const std::uint8_t> bytes);
// Absent for any character outside the alphabet or a length that cannot be valid.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Base64

// Base64 with "-" and "_" for "+" and "/", without "=".
namespace Base64URL {
std::string encode(std::span<const std::uint8_t> bytes);
// Absent when the text holds "=", "+" or "/", or is not valid Base64.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Base64URL

}  // namespace orvo
