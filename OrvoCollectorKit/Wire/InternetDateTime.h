#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// An internet date and time (RFC 3339 "date-time") as the server writes it:
// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
// Kept as seconds and nanoseconds since 1970 so that any year 0000-9999 fits,
// well beyond the system clock's range.
struct InternetDateTime {
    std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
    std::int32_t nanoseconds = 0;  // 0 ... 999,999,999

    // None for anything else: another layout, an impossible date or time, or
    // trailing text. Digits past the ninth of a fraction are dropped.
    static std::optional<InternetDateTime> parse(std::string_view text) noexcept;
    static InternetDateTime from(std::chrono::system_clock::time_point time) noexcept;

    // The time this is plus `seconds`, as a system-clock time; none when it
    // falls outside the clock's range.
    std::optional<std::chrono::system_clock::time_point> plusSeconds(std::int64_t seconds) const noexcept;

    // (this - other) in seconds, rounded to the nearest whole second with
    // halves away from zero.
    std::int64_t roundedSecondsSince(const InternetDateTime& other) const noexcept;

    friend auto operator<=>(const InternetDateTime&, const InternetDateTime&) = default;
};

}  // namespace orvo
