#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvo {

// UUID version 7 text (lower-case, 8-4-4-4-12) of a millisecond count.
namespace UUIDv7 {

// One 64-bit draw; only its low eight bits are used per byte.
using RandomSource = std::function<std::uint64_t()>;

std::string generate(std::uint64_t milliseconds, const RandomSource& random);
std::string generate(std::uint64_t milliseconds);  // cryptographic random bytes
// Milliseconds since 1970, truncated; times before 1970 count as 0.
std::string string(std::chrono::system_clock::time_point time);
std::string string(double secondsSince1970);
std::string now();

}  // namespace UUIDv7
}  // namespace orvo
