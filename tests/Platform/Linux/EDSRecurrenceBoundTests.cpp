#include "Platform/Linux/EDSRecurrenceBound.h"

#include <gtest/gtest.h>

#include <libecal/libecal.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

// A bound that is never below what a rule gives (so nothing a person keeps
// is refused) and is told without listing (so a rule of every second, or one
// that matches no day for centuries, is bounded at once), over a month and
// over a four-year chunk of the pass.
TEST(EDSRecurrenceBoundTest, RepeatsAreBoundedWithoutListingThem) {
    struct Case {
        const char* rule;  // empty: none
        bool listableInAMonth;
        bool listableInFourYears;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"FREQ=SECONDLY", false, false},
        {"FREQ=SECONDLY;COUNT=10", true, true},
        {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", true, true},  // no day ever matches
        {"FREQ=MINUTELY", true, false},
        {"FREQ=MINUTELY;INTERVAL=30", true, false},
        {"FREQ=MINUTELY;INTERVAL=60", true, true},
        {"FREQ=MINUTELY;BYHOUR=9;BYDAY=MO", true, true},
        {"FREQ=HOURLY", true, true},
        {"FREQ=DAILY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;BYMINUTE=0,15,30,45", true, false},
        {"FREQ=DAILY", true, true},
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", true, true},
        {"FREQ=YEARLY;BYYEARDAY=366;BYMONTH=2", true, true},
        {"FREQ=WEEKLY;BYDAY=XX", true, true},
        {"FREQ=DAILY;BYSECOND=70", true, true},
        {"FREQ=DAILY;BYHOUR=25", true, true},
    };
    const std::time_t june = 1'780'272'000;  // 2026-06-01T00:00:00Z
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::string text = std::string("BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260610T090000Z\r\n") +
                                 (*c.rule ? std::string("RRULE:") + c.rule + "\r\n" : std::string()) + "END:VEVENT\r\n";
        ICalComponent* event = i_cal_component_new_from_string(text.c_str());
        ASSERT_NE(event, nullptr);
        const std::int64_t month = EDSRecurrenceBound::mostOccurrences(event, june, june + 30 * 86'400);
        const std::int64_t years = EDSRecurrenceBound::mostOccurrences(event, june, june + 1'460 * 86'400);
        EXPECT_GE(month, 1);
        EXPECT_LE(month, years);
        EXPECT_EQ(month <= EDSRecurrenceBound::listable, c.listableInAMonth) << month;
        EXPECT_EQ(years <= EDSRecurrenceBound::listable, c.listableInFourYears) << years;
        g_object_unref(event);
    }
}

// A component's RDATEs each add one.
TEST(EDSRecurrenceBoundTest, EachRdateCounts) {
    ICalComponent* event = i_cal_component_new_from_string(
        "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260610T090000Z\r\nRDATE:20260611T090000Z\r\nRDATE:20260612T090000Z\r\n"
        "END:VEVENT\r\n");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(EDSRecurrenceBound::mostOccurrences(event, 1'780'272'000, 1'780'272'000 + 30 * 86'400), 3);
    g_object_unref(event);
}

// Counts each rule's occurrences that meet a window by python-dateutil's
// own recurrence iterator, independently of libical: one line per case in
// ("start|zone|rule|from|to", the zone empty for UTC), one count out, at
// most `listable` + 1.
constexpr const char* dateutilCounts = R"(
import sys, datetime
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr
UTC = datetime.timezone.utc
limit = int(sys.argv[1])
for line in sys.stdin.read().splitlines():
    start, zone, rule, lo, hi = line.split("|")
    dtstart = datetime.datetime.strptime(start, "%Y%m%dT%H%M%S").replace(tzinfo=ZoneInfo(zone) if zone else UTC)
    lo = datetime.datetime.fromtimestamp(int(lo), UTC)
    hi = datetime.datetime.fromtimestamp(int(hi), UTC)
    n = 0
    for at in rrulestr(rule, dtstart=dtstart).xafter(lo, count=limit + 1, inc=True):
        if at > hi:
            break
        n += 1
    print(n)
)";

// A series is refused only when its occurrences in the window asked really
// exceed what can be listed: each rule counted from its start, up to its
// UNTIL and its COUNT, within the window, never fewer than an independent
// count gives and on the same side of the limit; short series of every
// second or minute, rules near the limit on either side, BY parts, starts
// long before the window.
TEST(EDSRecurrenceBoundTest, OccurrencesAreCountedAsAnIndependentIteratorCountsThem) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    struct Case {
        const char* start;  // clock time, in `zone` (empty: UTC)
        const char* zone;
        const char* rule;
        std::time_t from;
        std::time_t days;  // of the window
    };
    const std::time_t y2004 = 1'072'915'200, y2008 = 1'199'145'600, june2026 = 1'780'272'000;
    const std::vector<Case> cases = {
        // Ended by UNTIL a minute, or a month, after a start years before the window.
        {"20100301T090000", "", "FREQ=SECONDLY;UNTIL=20100301T090100Z", y2008, 1'461},
        {"20050110T000000", "", "FREQ=MINUTELY;UNTIL=20050210T000000Z", y2004, 1'461},
        {"20100301T090000", "Asia/Tokyo", "FREQ=SECONDLY;UNTIL=20100301T000100Z", y2008, 1'461},
        {"20100301T090000", "America/Santiago", "FREQ=MINUTELY;UNTIL=20100401T120000Z", y2008, 1'461},
        {"20100301T090000", "America/Santiago", "FREQ=MINUTELY;UNTIL=20100406T120000Z", y2008, 1'461},
        // Either side of the limit, by UNTIL, by COUNT, by the window.
        {"20260610T000000", "", "FREQ=MINUTELY;UNTIL=20260714T171900Z", june2026, 1'460},
        {"20260610T000000", "", "FREQ=MINUTELY;UNTIL=20260714T172000Z", june2026, 1'460},
        {"20260610T000000", "", "FREQ=SECONDLY;COUNT=50000", june2026, 1'460},
        {"20260610T000000", "", "FREQ=SECONDLY;COUNT=50001", june2026, 1'460},
        {"20260610T000000", "", "FREQ=SECONDLY;INTERVAL=7;UNTIL=20260614T000000Z", june2026, 1'460},
        {"20260610T000000", "", "FREQ=SECONDLY;INTERVAL=6;UNTIL=20260614T000000Z", june2026, 1'460},
        {"20260501T000000", "", "FREQ=MINUTELY;COUNT=90000", june2026, 1'460},
        {"20260530T000000", "", "FREQ=MINUTELY;COUNT=90000", june2026, 1'460},
        {"20260401T000000", "", "FREQ=MINUTELY;UNTIL=20260701T000000Z", june2026, 1'460},
        {"20260401T000000", "", "FREQ=MINUTELY;UNTIL=20260710T000000Z", june2026, 1'460},
        {"20260531T230000", "", "FREQ=SECONDLY", june2026, 0},
        // Starts long before the window, no end.
        {"19900115T083000", "", "FREQ=DAILY", june2026, 1'460},
        {"20200101T000000", "", "FREQ=HOURLY", june2026, 1'460},
        {"20250101T000000", "", "FREQ=MINUTELY;INTERVAL=30", june2026, 1'040},
        {"20250101T000000", "", "FREQ=MINUTELY;INTERVAL=30", june2026, 1'045},
        // BY parts.
        {"20260601T090000", "", "FREQ=MINUTELY;BYHOUR=9;BYDAY=MO", june2026, 1'460},
        {"20260601T090000", "", "FREQ=MINUTELY;BYHOUR=9,10;BYDAY=MO,TU,WE,TH,FR", june2026, 1'460},
        {"20260601T000000", "", "FREQ=HOURLY;BYMINUTE=0,30", june2026, 1'040},
        {"20260601T000000", "", "FREQ=HOURLY;BYMINUTE=0,30", june2026, 1'045},
        {"20260601T090000", "", "FREQ=SECONDLY;BYHOUR=9;BYMINUTE=0,1;BYSECOND=0,15,30,45", june2026, 1},
        {"20260601T090000", "", "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,30", june2026, 1'460},
        {"20260601T000000", "", "FREQ=DAILY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;BYMINUTE=0,15,30,45",
         june2026, 1'460},
        {"20260609T090000", "", "FREQ=MONTHLY;BYDAY=2TU;BYHOUR=9,10;BYMINUTE=0,5,10,15,20,25,30,35,40,45,50,55", june2026,
         1'460},
        {"20260626T000000", "", "FREQ=MONTHLY;BYDAY=-1FR;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;"
         "BYMINUTE=0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32,34,36,38,40,42,44,46,48,50,52,54,56,58",
         june2026, 1'460},
        {"20280229T000000", "", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=0,12;BYMINUTE=0,1,2,3,4,5,6,7,8,9;BYSECOND=0,30",
         june2026, 1'460},
        {"20260601T000000", "", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;BYHOUR=8,12,16;BYMINUTE=0,10,20,30,40,50", june2026,
         1'460},
        {"20260601T000000", "", "FREQ=HOURLY;INTERVAL=5;BYMONTH=1,2;BYMINUTE=0,20,40;BYSECOND=0,15,30,45", june2026, 1'460},
        {"20260610T090000", "Europe/Berlin", "FREQ=MINUTELY;BYHOUR=9,10,11,12;BYDAY=MO,TU,WE,TH,FR;UNTIL=20270101T000000Z",
         june2026, 1'460},
    };
    std::string input;
    for (const Case& c : cases)
        input += std::string(c.start) + "|" + c.zone + "|" + c.rule + "|" + std::to_string(c.from) + "|" +
                 std::to_string(c.from + c.days * 86'400) + "\n";
    const auto counted = test::runProcess({test::python3(), "-c", dateutilCounts,
                                           std::to_string(EDSRecurrenceBound::listable)}, input);
    ASSERT_EQ(counted.exitCode, 0) << counted.err;
    std::istringstream counts(counted.out);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.zone + " " + c.rule + " for " + std::to_string(c.days) + " days");
        std::int64_t expected = -1;
        ASSERT_TRUE(counts >> expected);
        const std::string start = *c.zone ? std::string("DTSTART;TZID=") + c.zone + ":" + c.start
                                          : std::string("DTSTART:") + c.start + "Z";
        const std::string text =
            "BEGIN:VEVENT\r\nUID:x\r\n" + start + "\r\nRRULE:" + c.rule + "\r\nEND:VEVENT\r\n";
        ICalComponent* event = i_cal_component_new_from_string(text.c_str());
        ASSERT_NE(event, nullptr);
        ICalTimezone* zone = *c.zone ? i_cal_timezone_get_builtin_timezone(c.zone) : nullptr;
        if (*c.zone) {
            ASSERT_NE(zone, nullptr);
        }
        const std::int64_t bound = EDSRecurrenceBound::mostOccurrences(event, c.from, c.from + c.days * 86'400, zone);
        EXPECT_GE(bound, std::min(expected, EDSRecurrenceBound::listable + 1));
        EXPECT_EQ(bound <= EDSRecurrenceBound::listable, expected <= EDSRecurrenceBound::listable)
            << "counted " << bound << ", dateutil " << expected;
        g_object_unref(event);
    }
}

}  // namespace
}  // namespace orvo
