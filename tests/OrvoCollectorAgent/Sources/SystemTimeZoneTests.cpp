// This computer's zone from the system's zone database alone, however TZ
// or /etc/localtime spell it, checked against the database's own offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

// Seconds since the Unix epoch at a UTC civil date and hour, built with the C++20 calendar types.
// For example, 1970-01-02 at hour 0 gives 86400.
std::int64_t utcSecondsAt(int y, unsigned mo, unsigned d, int h = 0) {
    using namespace std::chrono;
    return duration_cast<seconds>((sys_days{year{y} / month{mo} / day{d}} + hours{h}).time_since_epoch()).count();
}

// Instants around the changes of 2026 and far from them.
const std::vector<std::int64_t>& zoneCheckInstants() {
    // Built once on the first call and reused by each test.
    static const std::vector<std::int64_t> out{
        utcSecondsAt(2026, 1, 15),      utcSecondsAt(2026, 3, 29, 0),  utcSecondsAt(2026, 3, 29, 1),
        utcSecondsAt(2026, 3, 29, 2),   utcSecondsAt(2026, 6, 10, 12), utcSecondsAt(2026, 10, 25, 0),
        utcSecondsAt(2026, 10, 25, 1),  utcSecondsAt(2026, 10, 25, 2), utcSecondsAt(2030, 12, 31, 23)};
    return out;
}

// The cases cover a database name with or without a leading colon, an absolute zone-file path,
// POSIX rules with plain or <>-quoted names, southern rules whose summer spans the new year, and a
// half-hour offset. Each must match its zone at every instant. An empty, unknown or missing-path
// TZ falls back to UTC.
TEST(SystemTimeZone, EverySpellingOfAZoneGivesTheDatabasesOffsets) {
    struct Case {
        std::string tz;
        std::string zone;  // the database's name of the same zone
    };
    for (const Case& c : {Case{"Asia/Tokyo", "Asia/Tokyo"}, Case{":Asia/Tokyo", "Asia/Tokyo"},
                          Case{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"}, Case{"JST-9", "Asia/Tokyo"},
                          Case{"<+09>-9", "Asia/Tokyo"}, Case{"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
                          Case{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "Australia/Lord_Howe"},
                          Case{"NZST-12NZDT,M9.5.0,M4.1.0/3", "Pacific/Auckland"}, Case{"UTC0", "UTC"},
                          Case{"", "UTC"}, Case{"Not/A_Zone", "UTC"}, Case{"/nowhere/zone", "UTC"}}) {
        SCOPED_TRACE(c.tz);
        const SystemTimeZone zone = SystemTimeZone::of(c.tz);
        // Offsets are read from the system's database for the named zone, and the assertion stops
        // the case if the zone is not there.
        const auto expected = CalendarZone::system(c.zone);
        ASSERT_TRUE(expected);
        for (const std::int64_t when : zoneCheckInstants())
            EXPECT_EQ(zone.zone.offset(when), expected->offset(when)) << when;
    }
}

// Without TZ: /etc/localtime, a link into the database (its name is kept)
// or a copy of a zone file (its rule for now on, from the file's end).
TEST(SystemTimeZone, WithoutTZTheLocalTimeFileGivesTheZone) {
    test::TempDir folder;
    const auto link = folder.path() / "localtime";
    // A symbolic link into the database, so of() can report the zone's database name.
    std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
    const SystemTimeZone linked = SystemTimeZone::of(std::nullopt, link.string());
    EXPECT_EQ(linked.name, std::optional<std::string>("America/New_York"));
    const auto copy = folder.path() / "copied";
    std::filesystem::copy_file("/usr/share/zoneinfo/America/New_York", copy);
    // A copied file carries no database name, so only its offsets are checked.
    const SystemTimeZone copied = SystemTimeZone::of(std::nullopt, copy.string());
    const auto expected = CalendarZone::system("America/New_York");
    ASSERT_TRUE(expected);
    for (const std::int64_t when : zoneCheckInstants()) {
        EXPECT_EQ(linked.zone.offset(when), expected->offset(when)) << when;
        EXPECT_EQ(copied.zone.offset(when), expected->offset(when)) << when;
    }
    // A localtime path that does not exist gives offset zero.
    EXPECT_EQ(SystemTimeZone::of(std::nullopt, (folder.path() / "none").string()).zone.offset(utcSecondsAt(2026, 6, 1)), 0);
}

TEST(SystemTimeZone, WhatIsNoPOSIXRuleGivesNoDefinition) {
    // Each text breaks the rule form. The cases are: a name shorter than three letters, a missing
    // or trailing part after the offset, an hour of 24, one change date instead of two, month 13,
    // week 6, weekday 7, J and plain day-number dates, a change hour of 25, an unclosed or empty
    // <> name, and 60 minutes.
    for (const char* text : {"", "J", "JS-9", "JST", "JST-", "JST-9X", "JST-24", "CET-1CEST,M3.5.0",
                             "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                             "CET-1CEST,J60,J300", "CET-1CEST,60,300", "CET-1CEST,M3.5.0/25,M10.5.0", "<+09-9",
                             "<>-9", "JST-9:60"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SystemTimeZone::posixDefinition(text));
    }
}

}  // namespace
}  // namespace orvo
