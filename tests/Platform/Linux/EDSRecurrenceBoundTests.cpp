#include "Platform/Linux/EDSRecurrenceBound.h"

#include <gtest/gtest.h>

#include <libecal/libecal.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvo
