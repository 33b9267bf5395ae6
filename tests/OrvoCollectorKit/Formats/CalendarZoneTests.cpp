// Zone definitions a calendar store keeps: taken only when they read back
// whole (names and VALUE in any case accepted), their offsets those the
// definition gives; anything libical would read as something else is not
// taken. The system's zones come from its own database, named as asked.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Formats/CalendarZone.h"

namespace orvo {
namespace {

// Two yearly rules, standard at +0100 and daylight at +0200; most cases build on this body, and
// the expected summer offset of 7200 comes from the daylight part.
constexpr const char* rules =
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n";

// Wraps a body in a single VTIMEZONE whose TZID is the one every accepted case must report back.
std::string zone(const std::string& body) { return "BEGIN:VTIMEZONE\r\nTZID:Kanzlei/Zeit\r\n" + body + "END:VTIMEZONE\r\n"; }

TEST(CalendarZone, AStoredDefinitionIsTakenOnlyWhenItReadsBackWhole) {
    // Each case names itself for SCOPED_TRACE and pairs a stored text with what reading it must
    // give.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::int32_t> summer;  // offset on 2026-07-01T12:00:00Z; none: not taken
    };
    // Offsets are seconds east of UTC: +0300 gives 10800, +0530 gives 19800, -0300 gives -10800.
    // Cutting 8 characters off the end turns the last line into END:VTI, and the added Z makes it
    // END:VTIZ. Cutting 15 drops the whole END:VTIMEZONE line. Inserting at index 20 puts the NUL
    // inside the TZID line.
    const std::vector<Case> cases = {
        {"yearly rules", zone(rules), 7200},
        {"names in lower case", "begin:vtimezone\r\ntzid:Kanzlei/Zeit\r\nbegin:standard\r\ndtstart:19700101T000000\r\n"
                                "tzoffsetfrom:+0300\r\ntzoffsetto:+0300\r\nend:standard\r\nend:vtimezone\r\n", 10800},
        {"VALUE=DATE-TIME in a rule",
         zone("BEGIN:STANDARD\r\nDTSTART;value=date-time:19700101T000000\r\nTZOFFSETFROM:+0530\r\n"
              "TZOFFSETTO:+0530\r\nEND:STANDARD\r\n"), 19800},
        {"folded lines and LF ends",
         "BEGIN:VTIMEZONE\nTZID:Kanzlei/\n Zeit\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:-0300\n"
         "TZOFFSETTO:-0300\nEND:STANDARD\nEND:VTIMEZONE\n", -10800},
        {"no rules", "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n", std::nullopt},
        {"a broken END line", zone(rules).substr(0, zone(rules).size() - 8) + "Z\r\n", std::nullopt},
        {"no END line", zone(rules).substr(0, zone(rules).size() - 15), std::nullopt},
        {"a rule part not closed", zone("BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
                                        "TZOFFSETTO:+0100\r\n"), std::nullopt},
        {"an offset not in its form", zone("BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
                                           "TZOFFSETTO:garbage\r\nEND:STANDARD\r\n"), std::nullopt},
        {"a start that is a date", zone("BEGIN:STANDARD\r\nDTSTART;VALUE=DATE:19700101\r\nTZOFFSETFROM:+0100\r\n"
                                        "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n"), std::nullopt},
        {"a start in year 0", zone("BEGIN:STANDARD\r\nDTSTART:00000101T000000\r\nTZOFFSETFROM:+0100\r\n"
                                   "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n"), std::nullopt},
        {"a rule that is not yearly", zone("BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nRRULE:FREQ=SECONDLY\r\n"
                                           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"), std::nullopt},
        {"two TZIDs", "BEGIN:VTIMEZONE\r\nTZID:A\r\nTZID:B\r\n" + std::string(rules) + "END:VTIMEZONE\r\n", std::nullopt},
        {"a NUL", zone(rules).insert(20, 1, '\0'), std::nullopt},
        {"a line that is no content line", zone(std::string(rules) + "garbage\r\n"), std::nullopt},
        {"two zones", zone(rules) + zone(rules), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = CalendarZone::stored(c.text);
        // A case is accepted exactly when summer has a value; the checks after this run only for
        // accepted cases.
        ASSERT_EQ(read.has_value(), c.summer.has_value());
        if (!read) continue;
        EXPECT_EQ(read->tzid(), "Kanzlei/Zeit");
        // offset is given seconds since the epoch and must return the same seconds east of UTC
        // that the definition's active rule gives.
        EXPECT_EQ(read->offset(1782907200), *c.summer);  // 2026-07-01T12:00:00Z
        // What is written reads back in libical as the same zone.
        icalcomponent* written = icalparser_parse_string(read->definition().c_str());
        ASSERT_NE(written, nullptr) << read->definition();
        EXPECT_EQ(icalcomponent_isa(written), ICAL_VTIMEZONE_COMPONENT);
        EXPECT_EQ(icalcomponent_count_errors(written), 0);
        // icaltimezone_set_component hands the parsed component to the zone, and freeing the zone
        // with 1 frees that component as well, so written is not freed on its own.
        icaltimezone* again = icaltimezone_new();
        ASSERT_TRUE(icaltimezone_set_component(again, written));
        EXPECT_STREQ(icaltimezone_get_tzid(again), "Kanzlei/Zeit");
        // The same instant as a UTC icaltimetype lets libical give this zone's offset at the
        // moment offset was asked for.
        icaltimetype at = icaltime_from_timet_with_zone(1782907200, 0, icaltimezone_get_utc_timezone());
        int daylight = 0;
        EXPECT_EQ(icaltimezone_get_utc_offset_of_utc_time(again, &at, &daylight), *c.summer);
        icaltimezone_free(again, 1);
    }
}

TEST(CalendarZone, TheSystemsZonesAreNamedAsAskedAndNothingElseIsTakenForOne) {
    // The prefixed TZID is kept as asked, both in tzid and in the written definition, while the
    // offsets come from the system database.
    const auto mexico = CalendarZone::system("/mozilla.org/20070129_1/America/Mexico_City");
    ASSERT_TRUE(mexico.has_value());
    EXPECT_EQ(mexico->tzid(), "/mozilla.org/20070129_1/America/Mexico_City");
    EXPECT_NE(mexico->definition().find("\r\nTZID:/mozilla.org/20070129_1/America/Mexico_City\r\n"), std::string::npos);
    EXPECT_EQ(mexico->definition().find("X-LIC-LOCATION"), std::string::npos);
    EXPECT_EQ(mexico->offset(1781096400), -21600);  // 2026-06-10T13:00:00Z: no summer time since 2022
    // Only compiled zones of the database's own folder: no path out of it,
    // no other file in it, no name it does not hold.
    for (const char* name : {"../../../etc/passwd", "/etc/localtime", "zone.tab", "iso3166.tab", "Europe/../Europe/Berlin",
                             "Kanzlei/Ortszeit", "", "Europe/", "America/Mexico_City\n"})
        EXPECT_FALSE(CalendarZone::known(name)) << name;
    // Against those rejections, ordinary names held by the database must still be accepted.
    EXPECT_TRUE(CalendarZone::known("Europe/Berlin"));
    EXPECT_TRUE(CalendarZone::known("Asia/Calcutta"));  // a name kept for older data
}

}  // namespace
}  // namespace orvo
