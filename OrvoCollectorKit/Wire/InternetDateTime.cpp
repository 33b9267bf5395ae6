/*
 * Turns RFC 3339 date-times into seconds and nanoseconds since 1970 and back into clock times or
 * rounded differences. Parsing checks fixed positions, then the calendar, then an optional
 * fraction and a required zone, and refuses leftover text.
 */
#include "OrvoCollectorKit/Wire/InternetDateTime.h"

#include <limits>

namespace orvo {

namespace {

// Reads exactly `count` decimal digits; false, with `out` untouched, when the text is too short or
// a byte is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) noexcept {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::optional<InternetDateTime> InternetDateTime::parse(std::string_view text) noexcept {
    int year, month, day, hour, minute, second;
    // The length check must come before the direct reads of text[4], text[7], text[10], text[13]
    // and text[16]; the digit reads check their own bounds.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses impossible days such as February 30; a leap second 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // Digits are weighted from 10^8 down: ".25" gives 200,000,000 + 50,000,000; past the ninth
        // digit the scale is 0 and adds nothing.
        std::int32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    std::int64_t zone = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int zoneHours, zoneMinutes;
        // The check on at + 3 keeps the read of text[at + 3] inside the text; "+05:30" gives a
        // zone of 19,800 seconds.
        if (!digits(text, at + 1, 2, zoneHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        zone = (zoneHours * 60 + zoneMinutes) * 60;
        if (text[at] == '-') zone = -zone;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    InternetDateTime result;
    // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z.
    result.seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - zone;
    result.nanoseconds = nanos;
    return result;
}

InternetDateTime InternetDateTime::from(std::chrono::system_clock::time_point time) noexcept {
    const auto since = time.time_since_epoch();
    // floor keeps nanoseconds non-negative before 1970, lowering the seconds by one instead.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    InternetDateTime result;
    result.seconds = whole.count();
    result.nanoseconds =
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    return result;
}

std::optional<std::chrono::system_clock::time_point> InternetDateTime::plusSeconds(std::int64_t add) const noexcept {
    using Clock = std::chrono::system_clock;
    using Ticks = Clock::duration;
    constexpr std::int64_t ticksPerSecond = Ticks::period::den / Ticks::period::num;
    std::int64_t total;
    if (__builtin_add_overflow(seconds, add, &total)) return std::nullopt;
    // The spare second leaves room for the fraction so the tick count cannot overflow.
    const std::int64_t maxSeconds = std::numeric_limits<Ticks::rep>::max() / ticksPerSecond - 1;
    if (total > maxSeconds || total < -maxSeconds) return std::nullopt;
    const auto fraction = std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(nanoseconds));
    return Clock::time_point(Ticks(total * ticksPerSecond) + fraction);
}

std::int64_t InternetDateTime::roundedSecondsSince(const InternetDateTime& other) const noexcept {
    const __int128 nanos = (static_cast<__int128>(seconds) - other.seconds) * 1'000'000'000 +
                           (static_cast<__int128>(nanoseconds) - other.nanoseconds);
    const __int128 half = 500'000'000;
    // 1.5 s gives 2 and -1.5 s gives -2; __int128 keeps the nanosecond product from overflowing.
    const __int128 rounded = nanos >= 0 ? (nanos + half) / 1'000'000'000 : -((-nanos + half) / 1'000'000'000);
    return static_cast<std::int64_t>(rounded);
}

}  // namespace orvo
