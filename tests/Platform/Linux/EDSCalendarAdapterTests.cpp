// The events of a real Evolution Data Server (on a private session bus),
// seeded through libecal, read through our adapter and the calendar source,
// and the staged iCalendar texts read back by npm's ical.js and Debian's
// python3-icalendar.
#include <gtest/gtest.h>

#include <libecal/libecal.h>

#include <map>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/EDSCalendarAdapter.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/EvolutionDataServerSeeding.h"
#include "tests/support/StagedEventChecks.h"

ORVO_EDS_LEAK_SUPPRESSIONS

namespace orvo {
namespace {

constexpr const char* courtDates =
    "[Data Source]\nDisplayName=Court Dates\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n";

// America/New_York as libical names its built-in zone.
std::string newYork() { return i_cal_timezone_get_tzid(i_cal_timezone_get_builtin_timezone("America/New_York")); }

// A daily series across midnight UTC with an edited and a removed occurrence,
// an all-day day, and an event before the window.
std::string personalEvents() {
    const std::string ny = newYork();
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:standup-7@example.org\r\nDTSTAMP:20240228T101500Z\r\n"
           "DTSTART;TZID=" + ny + ":20240301T183000\r\nDTEND;TZID=" + ny + ":20240301T203000\r\n"
           "RRULE:FREQ=DAILY;UNTIL=20240331T235959Z\r\nEXDATE;TZID=" + ny + ":20240308T183000\r\n"
           "SUMMARY:Evening stand-up\\, team \"Nord\"\\; K\xc3\xb6ln \xe2\x9c\x93\r\n"
           "LOCATION:Room 4\\; East wing\\, 3rd floor\r\nDESCRIPTION:Agenda:\\n1. Hold notice\r\n"
           "URL:https://example.org/standup?a=1,b=2;c\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\n"
           "ORGANIZER;CN=\"M\xc3\xbcller, Anna\":mailto:anna@example.org\r\n"
           "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:MAILTO:Bob@Example.org\r\n"
           "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org\r\n"
           "CREATED:20240201T090000Z\r\nLAST-MODIFIED:20240228T101500Z\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:standup-7@example.org\r\nDTSTAMP:20240311T080000Z\r\n"
           "RECURRENCE-ID;TZID=" + ny + ":20240312T183000\r\n"
           "DTSTART;TZID=" + ny + ":20240312T200000\r\nDTEND;TZID=" + ny + ":20240312T210000\r\n"
           "SUMMARY:Evening stand-up (moved)\r\nSTATUS:CONFIRMED\r\n"
           "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=DECLINED:MAILTO:Bob@Example.org\r\n"
           "LAST-MODIFIED:20240311T080000Z\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:hanami@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "DTSTART;VALUE=DATE:20240315\r\nDTEND;VALUE=DATE:20240316\r\nSUMMARY:Hanami\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:before@example.org\r\nDTSTAMP:20240201T000000Z\r\n"
           "DTSTART:20240220T100000Z\r\nDTEND:20240220T110000Z\r\nSUMMARY:Before the window\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

std::string courtEvents() {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:late-call@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "DTSTART:20240320T230000Z\r\nDTEND:20240321T000000Z\r\nSTATUS:TENTATIVE\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:after@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "DTSTART:20240321T003000Z\r\nDTEND:20240321T013000Z\r\nSUMMARY:After the window\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

// "VEVENT/NAME<TAB>value" per property as python3-icalendar reads it.
std::vector<std::string> readWithPythonIcalendar(const std::string& text) {
    std::vector<std::string> lines;
    for (const test::PeerProperty& p : test::readWithPeer("read_icalendar.py", text))
        lines.push_back(p.path + "\t" + p.value);
    return lines;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EDSCalendarAdapterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(
            std::vector<std::pair<std::string, std::string>>{{"court-dates.source", courtDates}});
        if (!server_->problem().empty()) return;
        test::addEvents("system-calendar", personalEvents());
        test::addEvents("court-dates", courtEvents());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSCalendarAdapterTest::server_ = nullptr;

TEST_F(EDSCalendarAdapterTest, EveryCalendarsWindowIsStagedWithTheLibrarysExpansionAndReadBackByTwoReaders) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "e" + std::to_string(++minted); });
    context.dateStart = "2024-03-06";
    context.dateEnd = "2024-03-20";
    // This computer's zone is east of UTC: the all-day day begins the day before in UTC.
    CollectorSourceInputs inputs;
    const auto adapter = std::make_shared<EDSCalendarAdapter>("Asia/Tokyo");
    inputs.calendar = adapter;
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
    EXPECT_TRUE(adapter->failures().empty());

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    const std::string series = "eventkit:system-calendar/standup-7@example.org";
    const std::string moved = series + "#20240312T223000Z";
    const std::string hanami = "eventkit:system-calendar/hanami@example.org";
    const std::string late = "eventkit:court-dates/late-call@example.org";
    // Nothing before or after the window, one entry for the unedited
    // occurrences and one for the edited one.
    ASSERT_EQ(out.entries.size(), 4u);
    for (const std::string& locator : {series, moved, hanami, late}) {
        ASSERT_TRUE(byLocator.contains(locator)) << locator;
        SCOPED_TRACE(locator);
        test::expectStagedEvent(*byLocator[locator], out, staging.path() / "calendar");
    }

    const auto times = [&](const std::string& locator) { return byLocator[locator]->times->values; };
    const auto record = [&](const std::string& locator) { return *byLocator[locator]->record; };
    const auto staged = [&](const std::string& locator) {
        return test::readFile(out.contentRefs.at(byLocator[locator]->entryId));
    };

    // The series: its occurrence of the 5th (23:30 UTC) overlaps the first day
    // but starts before it, so the 6th stands for it, with its rule.
    EXPECT_EQ(times(series).at("start"), "2024-03-06T23:30:00Z");
    EXPECT_EQ(times(series).at("end"), "2024-03-07T01:30:00Z");
    EXPECT_EQ(times(series).at("birthtime"), "2024-02-01T09:00:00Z");
    EXPECT_EQ(times(series).at("mtime"), "2024-02-28T10:15:00Z");
    EXPECT_EQ(byLocator[series]->providerIds->at("calendar_uid"), "standup-7@example.org");
    const JSONValue seriesRecord = record(series);
    EXPECT_EQ(seriesRecord.member("time_zone")->asString(), "America/New_York");
    EXPECT_EQ(seriesRecord.member("calendar")->asString(), "Personal");
    EXPECT_EQ(seriesRecord.member("availability")->asString(), "busy");
    EXPECT_EQ(JCS::canonicalString(*seriesRecord.member("recurrence")), R"(["FREQ=DAILY;UNTIL=20240331T235959Z"])");
    EXPECT_EQ(JCS::canonicalString(*seriesRecord.member("attendees")),
              R"([{"email":"Bob@Example.org","name":"Bob","partstat":"ACCEPTED","role":"REQ-PARTICIPANT"},)"
              R"({"email":"carol@example.org","partstat":"NEEDS-ACTION","role":"OPT-PARTICIPANT"}])");
    const auto seriesPeer = test::readWithIcalJs(staged(series));
    for (const std::string& line :
         {std::string(R"(VCALENDAR/X-WR-CALNAME {} ["Personal"])"), std::string(R"(VEVENT/UID {} ["standup-7@example.org"])"),
          std::string(R"(VEVENT/DTSTART {} ["2024-03-06T23:30:00Z"])"),
          std::string(R"(VEVENT/RRULE {} ["FREQ=DAILY;UNTIL=20240331T235959Z"])"),
          std::string("VEVENT/SUMMARY {} [\"Evening stand-up, team \\\"Nord\\\"; K\xc3\xb6ln \xe2\x9c\x93\"]"),
          std::string("VEVENT/ORGANIZER {\"cn\":\"M\xc3\xbcller, Anna\"} [\"mailto:anna@example.org\"]"),
          std::string(R"(VEVENT/URL {} ["https://example.org/standup?a=1,b=2;c"])")})
        EXPECT_TRUE(holds(seriesPeer, line)) << line << "\n" << staged(series);

    // The edited occurrence of the 12th, moved past midnight UTC: named by
    // where it was first scheduled, without the series' rule.
    EXPECT_EQ(times(moved).at("start"), "2024-03-13T00:00:00Z");
    EXPECT_EQ(record(moved).member("recurrence_id")->asString(), "2024-03-12T22:30:00Z");
    EXPECT_EQ(JCS::canonicalString(*record(moved).member("recurrence")), "[]");
    const auto movedPeer = readWithPythonIcalendar(staged(moved));
    EXPECT_TRUE(holds(movedPeer, "VEVENT/RECURRENCE-ID\t20240312T223000Z")) << staged(moved);
    EXPECT_TRUE(holds(movedPeer, "VEVENT/SUMMARY\tEvening stand-up (moved)")) << staged(moved);
    EXPECT_TRUE(holds(movedPeer, "VEVENT/DTSTART\t20240313T000000Z")) << staged(moved);

    // All day on the 15th in Tokyo: the afternoon of the 14th in UTC.
    EXPECT_EQ(times(hanami).at("start"), "2024-03-14T15:00:00Z");
    EXPECT_TRUE(record(hanami).member("all_day")->asBool());
    EXPECT_EQ(record(hanami).member("time_zone"), nullptr);
    const auto hanamiPeer = test::readWithIcalJs(staged(hanami));
    EXPECT_TRUE(holds(hanamiPeer, R"(VEVENT/DTSTART {} ["2024-03-15"])")) << staged(hanami);
    EXPECT_TRUE(holds(hanamiPeer, R"(VEVENT/DTEND {} ["2024-03-16"])")) << staged(hanami);

    // Late on the last day, in the second calendar.
    EXPECT_EQ(times(late).at("start"), "2024-03-20T23:00:00Z");
    EXPECT_EQ(record(late).member("calendar")->asString(), "Court Dates");
    EXPECT_EQ(record(late).member("status")->asString(), "TENTATIVE");
    EXPECT_TRUE(holds(readWithPythonIcalendar(staged(late)), "VEVENT/UID\tlate-call@example.org")) << staged(late);
}

}  // namespace
}  // namespace orvo
