/*
 * Checks the RFC3339 text of instants given as seconds plus nanoseconds, as system clock points,
 * as doubles and as microsecond sys_time. The fraction loses its trailing zeros and is left out
 * when it is zero. Nanoseconds outside one second carry into the seconds, and instants before 1970
 * borrow from the previous second. Years past 9999 or before year 1 still print. format keeps
 * every nanosecond, while string rounds to milliseconds with halves going away from zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrvoCollectorKit/Wire/RFC3339.h"

using namespace orvo;

TEST(RFC3339, FormatsSecondsAndNanoseconds) {
    struct Case {
        std::int64_t s, n;
        const char* text;
    };
    // Worked case: {0, -1500000000} is -1.5 s, which borrows to second -2 with fraction 0.5,
    // giving 1969-12-31T23:59:58.5Z. Years outside 0000 to 9999 are written as they fall: five
    // digits for 10000, and a minus sign for the year before 0000.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {0, 500000000, "1970-01-01T00:00:00.5Z"},
        {0, 123456789, "1970-01-01T00:00:00.123456789Z"},
        {0, 1000, "1970-01-01T00:00:00.000001Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {0, -1, "1969-12-31T23:59:59.999999999Z"},
        {0, 1500000000, "1970-01-01T00:00:01.5Z"},
        {0, -1500000000, "1969-12-31T23:59:58.5Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {253402300800, 0, "10000-01-01T00:00:00Z"},
        {253402300799, 0, "9999-12-31T23:59:59Z"},
        {-62135596800, 0, "0001-01-01T00:00:00Z"},
        {-62135596801, 0, "0000-12-31T23:59:59Z"},
        {-62198755200, 0, "-001-01-01T00:00:00Z"},
        {1700000000, 10, "2023-11-14T22:13:20.00000001Z"},
        {4102444800, 0, "2100-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RFC3339::format(c.s, c.n), c.text);
    }
    // Only the absence of a throw is checked at the extremes, not the text that comes out.
    EXPECT_NO_THROW(RFC3339::format(INT64_MAX, INT64_MAX));
    EXPECT_NO_THROW(RFC3339::format(INT64_MIN, INT64_MIN));
}

// A second with its fraction in range takes a shorter way than an instant
// whose fraction spills into seconds; the same instant must read the same
// either way, near 1970, far from it and at the edge of the shorter way.
TEST(RFC3339, SameInstantReadsTheSameHoweverItsFractionIsGiven) {
    // edge is 2^47 seconds, placed by the comment above at the end of the shorter way. The cases
    // on both sides of plus and minus edge catch an off-by-one at the switch.
    constexpr std::int64_t edge = std::int64_t{1} << 47;
    const std::int64_t seconds[] = {0,          1,          -1,          86399,        86400,        -86400,
                                    -86401,     951782400,  -62135596801, 253402300800, 1700000000,  -edge,
                                    -edge + 1,  -edge + 2,  edge - 1,     edge,         edge + 1,    -edge - 1};
    const std::int64_t fractions[] = {0, 1, 500000000, 999999999};
    for (const std::int64_t s : seconds) {
        for (const std::int64_t n : fractions) {
            SCOPED_TRACE(std::to_string(s) + " s " + std::to_string(n) + " ns");
            const std::string text = RFC3339::format(s, n);
            // Shifting one second into the fraction forces the spill path. For example, s=0 with
            // n=500000000 and s=-1 with n=1500000000 must both give 00:00:00.5Z.
            EXPECT_EQ(RFC3339::format(s - 1, n + 1000000000), text);
            EXPECT_EQ(RFC3339::format(s + 1, n - 1000000000), text);
        }
    }
}

TEST(RFC3339, PointsInTimeFormatKeepEveryNanosecondBeforeAndAfter1970) {
    using namespace std::chrono;
    EXPECT_EQ(RFC3339::format(system_clock::time_point(nanoseconds(1'700'000'000'123'456'789LL))),
              "2023-11-14T22:13:20.123456789Z");
    // One nanosecond before 1970 falls in the previous second with fraction 999999999, not a
    // negative fraction.
    EXPECT_EQ(RFC3339::format(system_clock::time_point(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(RFC3339::format(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
}

TEST(RFC3339, PointsInTimeAreRoundedToMillisecondsHalfAwayFromZero) {
    using namespace std::chrono;
    // Half a millisecond rounds away from zero: up to .001 on the positive side, and down to
    // -0.001 s, which reads 23:59:59.999 of the day before, on the negative side.
    EXPECT_EQ(RFC3339::string(0.0005), "1970-01-01T00:00:00.001Z");
    EXPECT_EQ(RFC3339::string(-0.0005), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(RFC3339::string(1.12), "1970-01-01T00:00:01.12Z");
    EXPECT_EQ(RFC3339::string(system_clock::time_point(microseconds(500))), "1970-01-01T00:00:00.001Z");
    EXPECT_EQ(RFC3339::string(system_clock::time_point(microseconds(-500))), "1969-12-31T23:59:59.999Z");
    // 1999499 µs is 1.999499 s, less than half a millisecond past 1.999, so it stays at .999
    // rather than rounding to 2 s.
    EXPECT_EQ(RFC3339::string(system_clock::time_point(microseconds(1999499))), "1970-01-01T00:00:01.999Z");
    EXPECT_EQ(RFC3339::string(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20Z");
    // now() changes from call to call, so only its closing UTC marker is checked.
    EXPECT_EQ(RFC3339::now().back(), 'Z');

    // Kept in microseconds: the same rounding, and years the clock's nanoseconds cannot reach.
    using Micros = sys_time<microseconds>;
    EXPECT_EQ(RFC3339::string(Micros(microseconds(500))), "1970-01-01T00:00:00.001Z");
    EXPECT_EQ(RFC3339::string(Micros(microseconds(-500))), "1969-12-31T23:59:59.999Z");
    // -1499 µs is -1.499 ms, which rounds to -1 ms and reads .999 of the previous second.
    EXPECT_EQ(RFC3339::string(Micros(microseconds(-1499))), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(RFC3339::string(Micros(microseconds(1999499))), "1970-01-01T00:00:01.999Z");
    // 999499 µs past the last second of 9999 rounds down to .999 and so stays within year 9999.
    EXPECT_EQ(RFC3339::string(Micros(seconds(253402300799)) + microseconds(999'499)), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(RFC3339::string(Micros(seconds(-62135596800))), "0001-01-01T00:00:00Z");
}
