#include "OrvoCollectorKit/Wire/RFC3339.h"

#include <cmath>
#include <cstdio>

namespace orvo::RFC3339 {

namespace {

using i128 = __int128;

template <class Int>
Int floorDiv(Int a, Int b) {
    Int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
template <class Int>
void civilFromDays(Int z, long long& y, long long& m, long long& d) {
    z += 719468;
    Int era = floorDiv<Int>(z, 146097);
    Int doe = z - era * 146097;
    Int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    Int year = yoe + era * 400;
    Int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    Int mp = (5 * doy + 2) / 153;
    d = static_cast<long long>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<long long>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<long long>(year + (m <= 2 ? 1 : 0));
}

// Writes `value` as exactly `width` decimal digits (zero-padded).
char* putDigits(char* at, unsigned value, int width) {
    for (int k = width - 1; k >= 0; --k) {
        at[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// A count of ticks (`perMillisecond` of them to the millisecond) as whole
// milliseconds, halves rounded away from zero.
std::int64_t roundedMilliseconds(std::int64_t ticks, std::int64_t perMillisecond) {
    std::int64_t ms = ticks / perMillisecond;
    const std::int64_t rest = ticks % perMillisecond;
    if (2 * rest >= perMillisecond) ++ms;
    if (2 * rest <= -perMillisecond) --ms;
    return ms;
}

std::string fromMilliseconds(std::int64_t ms) {
    std::int64_t s = static_cast<std::int64_t>(floorDiv<i128>(ms, 1000));
    std::int64_t n = (ms - s * 1000) * 1000000;
    return format(s, n);
}

}  // namespace

std::string format(std::chrono::system_clock::time_point time) {
    return format(0, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::string format(std::int64_t seconds, std::int64_t nanoseconds) {
    long long secondOfDay, y, mo, d;
    i128 n = nanoseconds;
    // A file's times (a second and its fraction, within a few million years
    // of 1970) need no 128-bit divisions, which this runs three times a
    // walked item; any other instant takes the general way.
    constexpr std::int64_t plainSeconds = std::int64_t{1} << 47;
    if (nanoseconds >= 0 && nanoseconds < 1000000000 && seconds > -plainSeconds && seconds < plainSeconds) {
        const std::int64_t days = floorDiv<std::int64_t>(seconds, 86400);
        secondOfDay = static_cast<long long>(seconds - days * 86400);
        civilFromDays<std::int64_t>(days, y, mo, d);
    } else {
        i128 s = seconds;
        i128 q = n / 1000000000;  // truncates toward zero
        s += q;
        n -= q * 1000000000;
        if (n < 0) {
            s -= 1;
            n += 1000000000;
        }
        i128 days = floorDiv<i128>(s, 86400);
        secondOfDay = static_cast<long long>(s - days * 86400);
        civilFromDays<i128>(days, y, mo, d);
    }
    // Digits by hand: this runs for every time of every walked item.
    char buf[64];
    char* end = buf;
    if (y >= 0 && y <= 9999) {
        end = putDigits(end, static_cast<unsigned>(y), 4);
    } else {
        end += std::snprintf(buf, 32, "%04lld", y);  // beyond four digits, or negative
    }
    *end++ = '-';
    end = putDigits(end, static_cast<unsigned>(mo), 2);
    *end++ = '-';
    end = putDigits(end, static_cast<unsigned>(d), 2);
    *end++ = 'T';
    end = putDigits(end, static_cast<unsigned>(secondOfDay / 3600), 2);
    *end++ = ':';
    end = putDigits(end, static_cast<unsigned>((secondOfDay / 60) % 60), 2);
    *end++ = ':';
    end = putDigits(end, static_cast<unsigned>(secondOfDay % 60), 2);
    if (n != 0) {
        *end++ = '.';
        char* fraction = end;
        end = putDigits(end, static_cast<unsigned>(n), 9);
        while (end - fraction > 1 && end[-1] == '0') --end;
    }
    *end++ = 'Z';
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::string string(std::chrono::system_clock::time_point time) {
    return fromMilliseconds(roundedMilliseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count(), 1000000));
}

std::string string(std::chrono::sys_time<std::chrono::microseconds> time) {
    return fromMilliseconds(roundedMilliseconds(time.time_since_epoch().count(), 1000));
}

std::string string(double secondsSince1970) {
    double ms = std::round(secondsSince1970 * 1000.0);  // halves away from zero
    if (!(ms == ms)) ms = 0;
    if (ms > 9.2e18) ms = 9.2e18;
    if (ms < -9.2e18) ms = -9.2e18;
    return fromMilliseconds(static_cast<std::int64_t>(ms));
}

std::string now() { return string(std::chrono::system_clock::now()); }

}  // namespace orvo::RFC3339
