#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace orvo {

// UTC timestamps ending in "Z", with a fraction (trailing zeros removed) only
// when the time is not a whole second.
namespace RFC3339 {

// Seconds since 1970 and nanoseconds (any value; carried into the seconds).
std::string format(std::int64_t seconds, std::int64_t nanoseconds);
// At the clock's full precision (nanoseconds), not rounded.
std::string format(std::chrono::system_clock::time_point time);
// At whole milliseconds, rounded half away from zero.
std::string string(std::chrono::system_clock::time_point time);
// The same for a time kept in microseconds, which reaches far beyond the
// clock's nanoseconds (years 1 to 9999 and more).
std::string string(std::chrono::sys_time<std::chrono::microseconds> time);
std::string string(double secondsSince1970);
std::string now();

}  // namespace RFC3339
}  // namespace orvo
