// The events of a real Evolution Data Server (on a private session bus),
// seeded through libecal, read through our adapter and the calendar source,
// and the staged iCalendar texts read back by npm's ical.js and Debian's
// python3-icalendar, their series expanded by python3-dateutil.
#include <gtest/gtest.h>

#include <libecal/libecal.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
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
constexpr const char* hearingsSource =
    "[Data Source]\nDisplayName=Hearings\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n";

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

// A weekly 09:00 New York meeting across the change to summer time, with a
// removed occurrence, a moved one, categories, a class and an alarm; a
// yearly day from 1995 that ends after 40 years.
std::string hearings() {
    const std::string ny = newYork();
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:weekly-hearing@example.org\r\nDTSTAMP:20240201T000000Z\r\n"
           "DTSTART;TZID=" + ny + ":20240301T090000\r\nDTEND;TZID=" + ny + ":20240301T100000\r\n"
           "RRULE:FREQ=WEEKLY;COUNT=8\r\nEXDATE;TZID=" + ny + ":20240315T090000\r\n"
           "SUMMARY:Weekly hearing\r\nCATEGORIES:Court,Hold\r\nCLASS:CONFIDENTIAL\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Hearing\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
           "END:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:weekly-hearing@example.org\r\nDTSTAMP:20240320T000000Z\r\n"
           "RECURRENCE-ID;TZID=" + ny + ":20240322T090000\r\n"
           "DTSTART;TZID=" + ny + ":20240322T113000\r\nDTEND;TZID=" + ny + ":20240322T123000\r\n"
           "SUMMARY:Weekly hearing (moved)\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:yearly-day@example.org\r\nDTSTAMP:19950101T000000Z\r\n"
           "DTSTART;VALUE=DATE:19950610\r\nDTEND;VALUE=DATE:19950611\r\n"
           "RRULE:FREQ=YEARLY;COUNT=40\r\nSUMMARY:Founding day\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

// Every occurrence of every series of an iCalendar text (those of `uid` only,
// when given) that begins within [from, to), as python3-icalendar and
// python3-dateutil expand them.
std::vector<std::string> occurrences(const std::string& text, const std::string& from, const std::string& to,
                                     const std::string& uid = {}) {
    const auto r = test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_occurrences.py").string(), from, to},
                                    text);
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
    std::vector<std::string> out;
    if (r.exitCode != 0) return out;
    const JSONValue list = JCS::parseText(r.out);
    for (const JSONValue& v : list.asArray())
        if (uid.empty() || v.asString().rfind(uid + "\t", 0) == 0) out.push_back(v.asString());
    return out;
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
            std::vector<std::pair<std::string, std::string>>{{"court-dates.source", courtDates},
                                                             {"hearings.source", hearingsSource}});
        if (!server_->problem().empty()) return;
        test::addEvents("system-calendar", personalEvents());
        test::addEvents("court-dates", courtEvents());
        test::addEvents("hearings", hearings());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSCalendarAdapterTest::server_ = nullptr;

TEST_F(EDSCalendarAdapterTest, EveryCalendarObjectWithAnOccurrenceInTheWindowIsStagedAsStoredAndReadBackByTwoReaders) {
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
    const std::string hanami = "eventkit:system-calendar/hanami@example.org";
    const std::string late = "eventkit:court-dates/late-call@example.org";
    const std::string weekly = "eventkit:hearings/weekly-hearing@example.org";
    // Nothing that begins before or after the window; one entry for a series
    // with its edited occurrence.
    ASSERT_EQ(out.entries.size(), 4u);
    for (const std::string& locator : {series, hanami, late, weekly}) {
        ASSERT_TRUE(byLocator.contains(locator)) << locator;
        SCOPED_TRACE(locator);
        test::expectStagedEvent(*byLocator[locator], out, staging.path() / "calendar");
        EXPECT_EQ(byLocator[locator]->record->member("rendered"), nullptr);
    }

    const auto times = [&](const std::string& locator) { return byLocator[locator]->times->values; };
    const auto record = [&](const std::string& locator) { return *byLocator[locator]->record; };
    const auto staged = [&](const std::string& locator) {
        return test::readFile(out.contentRefs.at(byLocator[locator]->entryId));
    };

    // The series as stored: its own first start, its rule, its zone, and its
    // moved occurrence inside the same object.
    EXPECT_EQ(times(series).at("start"), "2024-03-01T23:30:00Z");
    EXPECT_EQ(times(series).at("end"), "2024-03-02T01:30:00Z");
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
          std::string(R"(VEVENT/RRULE {} ["FREQ=DAILY;UNTIL=20240331T235959Z"])"),
          std::string("VEVENT/SUMMARY {} [\"Evening stand-up, team \\\"Nord\\\"; K\xc3\xb6ln \xe2\x9c\x93\"]"),
          std::string("VEVENT/SUMMARY {} [\"Evening stand-up (moved)\"]"),
          std::string("VEVENT/ORGANIZER {\"cn\":\"M\xc3\xbcller, Anna\"} [\"mailto:anna@example.org\"]"),
          std::string(R"(VEVENT/URL {} ["https://example.org/standup?a=1,b=2;c"])")})
        EXPECT_TRUE(holds(seriesPeer, line)) << line << "\n" << staged(series);
    const auto seriesPython = readWithPythonIcalendar(staged(series));
    EXPECT_TRUE(holds(seriesPython, "VTIMEZONE/TZID\t" + newYork())) << staged(series);
    // The store's occurrences, the removed one gone and the moved one once.
    EXPECT_EQ(occurrences(staged(series), "2024-03-01T00:00:00", "2024-04-02T00:00:00"),
              occurrences(personalEvents(), "2024-03-01T00:00:00", "2024-04-02T00:00:00", "standup-7@example.org"));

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

// A weekly New York meeting across the change to summer time and a yearly
// day from 1995: each staged whole, as stored, so that every occurrence an
// independent reader finds in it is one the store holds (none an hour off,
// none removed brought back, none moved counted twice, none past the
// count), with its categories, class and alarm.
TEST_F(EDSCalendarAdapterTest, SeriesKeepTheirZoneExceptionsAndCountAndEveryProperty) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "h" + std::to_string(++minted); });
    context.dateStart = "2024-03-20";
    context.dateEnd = "2024-06-30";
    CollectorSourceInputs inputs;
    inputs.calendar = std::make_shared<EDSCalendarAdapter>("Europe/Berlin");
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    const std::string weekly = "eventkit:hearings/weekly-hearing@example.org";
    const std::string yearly = "eventkit:hearings/yearly-day@example.org";
    for (const std::string& locator : {weekly, yearly}) {
        ASSERT_TRUE(byLocator.contains(locator)) << locator;
        SCOPED_TRACE(locator);
        const std::string text = test::expectStagedEvent(*byLocator[locator], out, staging.path() / "calendar");
        const std::string uid = locator.substr(locator.find('/') + 1);
        const auto found = occurrences(text, "1990-01-01T00:00:00", "2040-01-01T00:00:00");
        EXPECT_EQ(found, occurrences(hearings(), "1990-01-01T00:00:00", "2040-01-01T00:00:00", uid)) << text;
        EXPECT_EQ(found.size(), locator == weekly ? 7u : 40u);
    }
    const std::string text = test::readFile(out.contentRefs.at(byLocator[weekly]->entryId));
    const auto python = readWithPythonIcalendar(text);
    for (const std::string& line : {std::string("VEVENT/CLASS\tCONFIDENTIAL"), std::string("VEVENT/CATEGORIES\tCourt"),
                                    std::string("VEVENT/CATEGORIES\tHold"),
                                    std::string("VALARM/TRIGGER\t-PT15M"), std::string("VTIMEZONE/TZID\t") + newYork()})
        EXPECT_TRUE(holds(python, line)) << line << "\n" << text;
    // The series begins where it was made to, not at its first day in the window.
    EXPECT_EQ(byLocator[weekly]->times->values.at("start"), "2024-03-01T14:00:00Z");
    EXPECT_EQ(byLocator[yearly]->times->values.at("start").substr(0, 8), "1995-06-");
    EXPECT_EQ(JCS::canonicalString(*byLocator[yearly]->record->member("recurrence")), R"(["FREQ=YEARLY;COUNT=40"])");
}

constexpr const char* caseTasksSource =
    "[Data Source]\nDisplayName=Case Tasks\nEnabled=true\nParent=local-stub\n\n[Task List]\nBackendName=local\n";
constexpr const char* caseNotesSource =
    "[Data Source]\nDisplayName=Case Notes\nEnabled=true\nParent=local-stub\n\n[Memo List]\nBackendName=local\n";

// Two tasks of the window (one done) and one due long after it; a memo of the window.
constexpr const char* caseTasks =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VTODO\r\nUID:file-brief@example.org\r\nDTSTAMP:20240301T000000Z\r\nCREATED:20240301T080000Z\r\n"
    "DUE:20240315T170000Z\r\nSUMMARY:File the brief\\, Akte 4711\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:1\r\n"
    "CATEGORIES:Court\r\nEND:VTODO\r\n"
    "BEGIN:VTODO\r\nUID:call-client@example.org\r\nDTSTAMP:20240302T000000Z\r\n"
    "DTSTART:20240305T090000Z\r\nCOMPLETED:20240306T101500Z\r\nPERCENT-COMPLETE:100\r\n"
    "SUMMARY:Call the client\r\nSTATUS:COMPLETED\r\nEND:VTODO\r\n"
    "BEGIN:VTODO\r\nUID:renew-lease@example.org\r\nDTSTAMP:20240302T000000Z\r\n"
    "DUE:20300101T000000Z\r\nSUMMARY:Renew the lease\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";
constexpr const char* caseNotes =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VJOURNAL\r\nUID:meeting-note@example.org\r\nDTSTAMP:20240310T000000Z\r\n"
    "DTSTART;VALUE=DATE:20240310\r\nSUMMARY:Meeting with opposing counsel\r\n"
    "DESCRIPTION:Vertraulich:\\nno settlement below 40k\r\nSTATUS:FINAL\r\nEND:VJOURNAL\r\n"
    "END:VCALENDAR\r\n";

class EDSTaskAndMemoListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"case-tasks.source", caseTasksSource}, {"case-notes.source", caseNotesSource}});
        if (!server_->problem().empty()) return;
        test::addListItems("case-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS, caseTasks);
        test::addListItems("case-notes", E_CAL_CLIENT_SOURCE_TYPE_MEMOS, caseNotes);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSTaskAndMemoListTest::server_ = nullptr;

// Tasks and memos are collected under the calendar kind, each staged as its
// list keeps it (the list's own text byte for byte) and read back by
// python3-icalendar; one dated only outside the window stays out, and empty
// lists (the server's own) say nothing.
TEST_F(EDSTaskAndMemoListTest, EveryTaskAndMemoOfTheWindowIsStagedAsItsListKeepsIt) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "t" + std::to_string(++minted); });
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    CollectorSourceInputs inputs;
    const auto adapter = std::make_shared<EDSCalendarAdapter>("Europe/Berlin");
    inputs.calendar = adapter;
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
    EXPECT_TRUE(adapter->listItems().failures.empty());

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    struct Case {
        std::string uid;
        std::string listUID;
        ECalClientSourceType type;
        std::string component;
        std::string summary;
        std::string status;
        std::string listTitle;
    };
    const std::vector<Case> cases{
        {"file-brief@example.org", "case-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS, "VTODO", "File the brief, Akte 4711",
         "NEEDS-ACTION", "Case Tasks"},
        {"call-client@example.org", "case-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS, "VTODO", "Call the client",
         "COMPLETED", "Case Tasks"},
        {"meeting-note@example.org", "case-notes", E_CAL_CLIENT_SOURCE_TYPE_MEMOS, "VJOURNAL",
         "Meeting with opposing counsel", "FINAL", "Case Notes"},
    };
    ASSERT_EQ(out.entries.size(), cases.size());
    for (const Case& c : cases) {
        const std::string locator =
            std::string("eventkit:") + (c.component == "VTODO" ? "tasks/" : "memos/") + c.listUID + "/" + c.uid;
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        const ManifestEntry& entry = *byLocator[locator];
        const std::string text = test::expectStagedEvent(entry, out, staging.path() / "calendar");
        EXPECT_EQ(entry.providerIds->at("calendar_uid"), c.uid);
        const JSONValue& record = *entry.record;
        EXPECT_EQ(record.member("component")->asString(), c.component);
        EXPECT_EQ(record.member("title")->asString(), c.summary);
        EXPECT_EQ(record.member("status")->asString(), c.status);
        EXPECT_EQ(record.member("calendar")->asString(), c.listTitle);

        // The list's own text inside the store's calendar object, unchanged.
        const std::string stored = test::storedComponentText(c.listUID, c.type, c.uid);
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(text, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//QUINTAR//calendar object as stored//EN\r\n"
                        "X-WR-CALNAME:" + c.listTitle + "\r\n" + stored + "END:VCALENDAR\r\n");

        const auto python = readWithPythonIcalendar(text);
        for (const std::string& line : {c.component + "/UID\t" + c.uid, c.component + "/SUMMARY\t" + c.summary,
                                        c.component + "/STATUS\t" + c.status,
                                        "VCALENDAR/X-WR-CALNAME\t" + c.listTitle})
            EXPECT_TRUE(holds(python, line)) << line << "\n" << text;
    }
    const auto& done = *byLocator["eventkit:tasks/case-tasks/call-client@example.org"];
    EXPECT_EQ(done.record->member("completed")->asString(), "2024-03-06T10:15:00Z");
    EXPECT_EQ(done.times->values.at("completed"), "2024-03-06T10:15:00Z");
    EXPECT_EQ(done.times->values.at("start"), "2024-03-05T09:00:00Z");
    EXPECT_EQ(byLocator["eventkit:tasks/case-tasks/file-brief@example.org"]->record->member("due")->asString(),
              "2024-03-15T17:00:00Z");
    // The memo's day, in this computer's zone.
    EXPECT_EQ(byLocator["eventkit:memos/case-notes/meeting-note@example.org"]->record->member("start")->asString(),
              "2024-03-09T23:00:00Z");
    EXPECT_TRUE(holds(readWithPythonIcalendar(
                          test::readFile(out.contentRefs.at(
                              byLocator["eventkit:memos/case-notes/meeting-note@example.org"]->entryId))),
                      "VJOURNAL/DESCRIPTION\tVertraulich:\nno settlement below 40k"));

    // A window that reaches its due day takes the task due in 2030 too.
    context.dateEnd = "2030-12-31";
    test::TempDir later;
    context.stagingDirectory = later.path().string();
    const SourceOutput wide = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
    EXPECT_EQ(wide.entries.size(), cases.size() + 1);
}

// A date outside the years 1 to 9999 (year 3566143, year 11992, year 0) is
// refused with its event, task or memo alone: never an overflow, never a
// time that is not RFC 3339 (nor one a day off), and the others of its
// calendar are read.
constexpr const char* farDatesSource =
    "[Data Source]\nDisplayName=Far Dates\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n";
constexpr const char* farTasksSource =
    "[Data Source]\nDisplayName=Far Tasks\nEnabled=true\nParent=local-stub\n\n[Task List]\nBackendName=local\n";
constexpr const char* farNotesSource =
    "[Data Source]\nDisplayName=Far Notes\nEnabled=true\nParent=local-stub\n\n[Memo List]\nBackendName=local\n";

// Each begins in March 2024; what lies outside the years 1 to 9999 is named.
constexpr const char* farEvents =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    // Lasts some 3.5 million years.
    "BEGIN:VEVENT\r\nUID:far@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240310T100000Z\r\nDURATION:P185000000W\r\nSUMMARY:Far\r\nEND:VEVENT\r\n"
    // Ends in the year 287590, and in the year 11992.
    "BEGIN:VEVENT\r\nUID:ends-287590@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240312T110000Z\r\nDURATION:P14900143W\r\nSUMMARY:Ends in 287590\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:ends-11992@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240312T120000Z\r\nDURATION:P520143W\r\nSUMMARY:Ends in 11992\r\nEND:VEVENT\r\n"
    // Made in the year 0; a removed occurrence in the year 0.
    "BEGIN:VEVENT\r\nUID:made-in-year-0@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240313T100000Z\r\nDTEND:20240313T110000Z\r\nCREATED:00000101T000000Z\r\n"
    "SUMMARY:Made in year 0\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:removed-in-year-0@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240314T100000Z\r\nDTEND:20240314T110000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
    "EXDATE:00000101T100000Z\r\nSUMMARY:Removed in year 0\r\nEND:VEVENT\r\n"
    // Ends in 9999, the last year a calendar time holds.
    "BEGIN:VEVENT\r\nUID:until-9999@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240315T100000Z\r\nDTEND:20240315T110000Z\r\nRRULE:FREQ=YEARLY;UNTIL=99991231T235959Z\r\n"
    "SUMMARY:Until 9999\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:near@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART:20240311T100000Z\r\nDTEND:20240311T110000Z\r\nSUMMARY:Near\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";
constexpr const char* farTasks =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VTODO\r\nUID:due-in-year-0@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DUE:00000101T120000Z\r\nSUMMARY:Due in year 0\r\nEND:VTODO\r\n"
    "BEGIN:VTODO\r\nUID:near-task@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DUE:20240315T170000Z\r\nSUMMARY:Near task\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";
constexpr const char* farNotes =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VJOURNAL\r\nUID:day-in-year-0@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART;VALUE=DATE:00000102\r\nSUMMARY:A day in year 0\r\nEND:VJOURNAL\r\n"
    "BEGIN:VJOURNAL\r\nUID:near-note@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
    "DTSTART;VALUE=DATE:20240310\r\nSUMMARY:Near note\r\nEND:VJOURNAL\r\n"
    "END:VCALENDAR\r\n";

TEST(EDSCalendarAdapterTime, ADateBeyondWhatACalendarTimeHoldsIsRefused) {
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    struct Case {
        int year;
        bool holds;
    };
    for (const Case c : {Case{3566143, false}, Case{-3566143, false}, Case{300000, false}, Case{11992, false},
                         Case{10000, false}, Case{0, false}, Case{-1, false}, Case{9999, true}, Case{1, true}}) {
        SCOPED_TRACE(c.year);
        ICalTime* value = i_cal_time_new_null_time();
        i_cal_time_set_date(value, c.year, 1, 1);
        i_cal_time_set_time(value, 0, 0, 0);
        i_cal_time_set_timezone(value, utc);
        if (c.holds) {
            EXPECT_EQ(RFC3339::string(EDSCalendarAdapter::time(value, utc)).substr(0, 4),
                      (c.year < 1000 ? std::string(4 - std::to_string(c.year).size(), '0') : "") + std::to_string(c.year));
        } else {
            EXPECT_THROW(EDSCalendarAdapter::time(value, utc), EDSCalendarAdapter::TimeOutOfRange);
        }
        g_object_unref(value);
    }
}

// A date (an all-day event's) starts where its day starts in the local
// zone, as in every store: also where a change of offset skips midnight,
// which libical alone takes for the hour before, in the day before.
TEST(EDSCalendarAdapterTime, ADateStartsWhereItsLocalDayStarts) {
    struct Case {
        const char* zone;
        int year, month, day;
        const char* start;
    };
    const Case cases[] = {
        {"UTC", 2026, 6, 10, "2026-06-10T00:00:00Z"},
        {"America/Santiago", 2026, 6, 10, "2026-06-10T04:00:00Z"},
        {"America/Santiago", 2026, 9, 6, "2026-09-06T04:00:00Z"},  // 00:00 -04 becomes 01:00 -03
        {"America/Santiago", 2026, 4, 5, "2026-04-05T04:00:00Z"},  // the day after a 25-hour day
        {"America/Havana", 2026, 3, 8, "2026-03-08T05:00:00Z"},    // 00:00 -05 becomes 01:00 -04
        {"Asia/Tokyo", 2026, 6, 10, "2026-06-09T15:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
        ICalTimezone* local = std::string(c.zone) == "UTC" ? i_cal_timezone_get_utc_timezone()
                                                           : i_cal_timezone_get_builtin_timezone(c.zone);
        ASSERT_NE(local, nullptr);
        ICalTime* value = i_cal_time_new_null_time();
        i_cal_time_set_date(value, c.year, c.month, c.day);
        i_cal_time_set_is_date(value, TRUE);
        EXPECT_EQ(RFC3339::string(EDSCalendarAdapter::time(value, local)), c.start);
        g_object_unref(value);
    }
}

class EDSFarDatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"far-dates.source", farDatesSource},
            {"far-tasks.source", farTasksSource},
            {"far-notes.source", farNotesSource}});
        if (!server_->problem().empty()) return;
        test::addEvents("far-dates", farEvents);
        test::addListItems("far-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS, farTasks);
        test::addListItems("far-notes", E_CAL_CLIENT_SOURCE_TYPE_MEMOS, farNotes);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSFarDatesTest::server_ = nullptr;

// An RFC 3339 UTC time of the years 1 to 9999.
bool rfc3339(const std::string& text) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)");
    return std::regex_match(text, form) && text.substr(0, 4) != "0000";
}

TEST_F(EDSFarDatesTest, ATimeOutsideTheYears1To9999IsRefusedWithItsItemAloneAndEveryManifestTimeIsRFC3339) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "f" + std::to_string(++minted); });
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    CollectorSourceInputs inputs;
    inputs.calendar = std::make_shared<EDSCalendarAdapter>("UTC");
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    for (const char* near : {"eventkit:far-dates/near@example.org", "eventkit:far-dates/until-9999@example.org",
                                    "eventkit:tasks/far-tasks/near-task@example.org",
                                    "eventkit:memos/far-notes/near-note@example.org"}) {
        SCOPED_TRACE(near);
        ASSERT_TRUE(byLocator.contains(near));
        const std::string text = test::expectStagedEvent(*byLocator[near], out, staging.path() / "calendar");
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(byLocator["eventkit:far-dates/until-9999@example.org"]->times->values.at("start"), "2024-03-15T10:00:00Z");
    for (const char* far :
         {"eventkit:far-dates/far@example.org", "eventkit:far-dates/ends-287590@example.org",
          "eventkit:far-dates/ends-11992@example.org", "eventkit:far-dates/made-in-year-0@example.org",
          "eventkit:far-dates/removed-in-year-0@example.org", "eventkit:tasks/far-tasks/due-in-year-0@example.org",
          "eventkit:memos/far-notes/day-in-year-0@example.org"}) {
        SCOPED_TRACE(far);
        ASSERT_TRUE(byLocator.contains(far));
        EXPECT_EQ(byLocator[far]->flags, std::vector<EntryFlag>{EntryFlag::refused});
        EXPECT_EQ(JCS::canonicalString(*byLocator[far]->record), R"({"error":"EOVERFLOW"})");
        EXPECT_FALSE(out.contentRefs.contains(byLocator[far]->entryId));
    }
    EXPECT_EQ(out.entries.size(), 11u);

    // Every time the manifest says, and every date-time staged, within the years 1 to 9999.
    for (const ManifestEntry& e : out.entries) {
        SCOPED_TRACE(e.locator);
        if (e.times) {
            for (const auto& [name, value] : e.times->values) EXPECT_TRUE(rfc3339(value)) << name << " " << value;
        }
        if (e.record) {
            for (const char* name : {"start", "due", "completed", "created", "last_modified", "recurrence_id"}) {
                if (const JSONValue* value = e.record->member(name)) {
                    EXPECT_TRUE(rfc3339(value->asString())) << name;
                }
            }
        }
        if (const auto ref = out.contentRefs.find(e.entryId); ref != out.contentRefs.end()) {
            const std::string text = test::readFile(ref->second);
            static const std::regex outside(R"([:;,=](0000|\d{5,})\d{4}(T|\r|;|,))");
            EXPECT_FALSE(std::regex_search(text, outside)) << text;
        }
    }
}

// Zones a calendar keeps that do not read back whole: one without rules
// for a zone the system knows, and one for a zone it does not.
constexpr const char* storedZonesSource =
    "[Data Source]\nDisplayName=Stored Zones\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n";

// Stores a zone from its VTIMEZONE text in a calendar, as a client that sent it would.
void addStoredZone(const std::string& calendarUID, const std::string& text) {
    GError* error = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
    ASSERT_NE(registry, nullptr) << (error ? error->message : "");
    ESource* source = e_source_registry_ref_source(registry, calendarUID.c_str());
    ASSERT_NE(source, nullptr) << calendarUID;
    EClient* opened = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                EvolutionDataServer::noConnectWait, nullptr, &error);
    ASSERT_NE(opened, nullptr) << (error ? error->message : "");
    ICalComponent* component = i_cal_component_new_from_string(text.c_str());
    ASSERT_NE(component, nullptr) << text;
    ICalTimezone* zone = i_cal_timezone_new();
    EXPECT_TRUE(i_cal_timezone_set_component(zone, component));
    EXPECT_TRUE(e_cal_client_add_timezone_sync(E_CAL_CLIENT(opened), zone, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(zone);
    g_object_unref(component);
    g_object_unref(opened);
    g_object_unref(source);
    g_object_unref(registry);
}

class EDSStoredZoneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(
            std::vector<std::pair<std::string, std::string>>{{"stored-zones.source", storedZonesSource}});
        if (!server_->problem().empty()) return;
        addStoredZone("stored-zones", "BEGIN:VTIMEZONE\r\nTZID:America/Mexico_City\r\nEND:VTIMEZONE\r\n");
        addStoredZone("stored-zones", "BEGIN:VTIMEZONE\r\nTZID:Custom/Nowhere\r\nEND:VTIMEZONE\r\n");
        test::addEvents("stored-zones",
                        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                        "BEGIN:VEVENT\r\nUID:mexico@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
                        "DTSTART;TZID=America/Mexico_City:20240316T090000\r\n"
                        "DTEND;TZID=America/Mexico_City:20240316T100000\r\nSUMMARY:In Mexico City\r\nEND:VEVENT\r\n"
                        "BEGIN:VEVENT\r\nUID:nowhere@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
                        "DTSTART;TZID=Custom/Nowhere:20240317T090000\r\n"
                        "DTEND;TZID=Custom/Nowhere:20240317T100000\r\nSUMMARY:Nowhere\r\nEND:VEVENT\r\n"
                        "END:VCALENDAR\r\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSStoredZoneTest::server_ = nullptr;

// A stored zone that does not read back whole is never staged as it is: the
// system's zone of its TZID stands for it (in the staged text and in the
// times), else the object is staged without it; libical reads every staged
// object whole.
TEST_F(EDSStoredZoneTest, AStoredZoneThatDoesNotReadBackWholeGivesWayToTheSystemsZoneOrIsLeftOut) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "z" + std::to_string(++minted); });
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    CollectorSourceInputs inputs;
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC");
    inputs.calendar = adapter;
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
    EXPECT_TRUE(adapter->failures().empty());

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    const std::string mexico = "eventkit:stored-zones/mexico@example.org";
    const std::string nowhere = "eventkit:stored-zones/nowhere@example.org";
    for (const std::string& locator : {mexico, nowhere}) {
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        const std::string text = test::expectStagedEvent(*byLocator[locator], out, staging.path() / "calendar");
        ICalComponent* read = i_cal_component_new_from_string(text.c_str());
        ASSERT_NE(read, nullptr) << text;
        EXPECT_EQ(text.find("X-LIC-ERROR"), std::string::npos) << text;
        g_object_unref(read);
    }
    // 09:00 in Mexico City is 15:00 UTC in March 2024 (no summer time there since 2022).
    EXPECT_EQ(byLocator[mexico]->times->values.at("start"), "2024-03-16T15:00:00Z");
    const std::string text = test::readFile(out.contentRefs.at(byLocator[mexico]->entryId));
    ICalComponent* calendar = i_cal_component_new_from_string(text.c_str());
    ASSERT_NE(calendar, nullptr);
    ICalComponent* definition = i_cal_component_get_first_component(calendar, I_CAL_VTIMEZONE_COMPONENT);
    ASSERT_NE(definition, nullptr) << text;
    ICalTimezone* staged = i_cal_timezone_new();
    ASSERT_TRUE(i_cal_timezone_set_component(staged, definition));
    EXPECT_STREQ(i_cal_timezone_get_tzid(staged), "America/Mexico_City");
    ICalTime* nine = i_cal_time_new_from_string("20240316T090000");
    EXPECT_EQ(i_cal_time_as_timet_with_zone(nine, staged), 1710601200);  // 2024-03-16T15:00:00Z
    g_object_unref(nine);
    g_object_unref(staged);
    g_object_unref(definition);
    g_object_unref(calendar);
    // A zone the system does not know is left out rather than staged broken,
    // its definition kept in the record.
    EXPECT_EQ(test::readFile(out.contentRefs.at(byLocator[nowhere]->entryId)).find("BEGIN:VTIMEZONE"),
              std::string::npos);
    const JSONValue* kept = byLocator[nowhere]->record->member("time_zone_definition");
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept->asString().find("TZID:Custom/Nowhere"), std::string::npos) << kept->asString();
    EXPECT_EQ(byLocator[mexico]->record->member("time_zone_definition"), nullptr);
}

// Calendars whose files were put in place as Evolution keeps them (imported
// from elsewhere, never written by the service): the zones Evolution stores,
// objects without a UID, a DTSTAMP or an alarm's X-EVOLUTION-ALARM-UID, an
// event without a start, and a UID that ends as an edited occurrence's
// locator does.
constexpr const char* importedSource =
    "[Data Source]\nDisplayName=Imported\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n";

constexpr const char* importedCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Elsewhere//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:/freeassociation.sourceforge.net/Etc/GMT-2\r\nX-LIC-LOCATION:Etc/GMT-2\r\n"
    "BEGIN:STANDARD\r\nTZNAME:+02\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:/freeassociation.sourceforge.net/Etc/GMT-14\r\nX-LIC-LOCATION:Etc/GMT-14\r\n"
    "BEGIN:STANDARD\r\nTZNAME:+14\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+1400\r\nTZOFFSETTO:+1400\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:gmt-2@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=/freeassociation.sourceforge.net/Etc/GMT-2:20260610T140000\r\n"
    "DTEND;TZID=/freeassociation.sourceforge.net/Etc/GMT-2:20260610T150000\r\nSUMMARY:Two hours east\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:gmt-14@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=/freeassociation.sourceforge.net/Etc/GMT-14:20260610T100000\r\n"
    "DTEND;TZID=/freeassociation.sourceforge.net/Etc/GMT-14:20260610T110000\r\nSUMMARY:Line Islands\r\nEND:VEVENT\r\n"
    // An edited occurrence whose series this calendar does not hold, and an
    // event whose UID spells that occurrence's locator.
    "BEGIN:VEVENT\r\nUID:series@example.org\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260612T090000Z\r\n"
    "DTSTART:20260612T100000Z\r\nDTEND:20260612T110000Z\r\nSUMMARY:Moved occurrence\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series@example.org#20260612T090000Z\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART:20260613T090000Z\r\nDTEND:20260613T100000Z\r\nSUMMARY:Hash in its UID\r\nEND:VEVENT\r\n"
    // What the service fills in when it loads them: a DTSTAMP, an alarm's
    // uid, a UID (two objects alike, and one other).
    "BEGIN:VEVENT\r\nUID:alarm@example.org\r\nDTSTART:20260614T090000Z\r\nDTEND:20260614T100000Z\r\n"
    "SUMMARY:With an alarm\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT15M\r\n"
    "END:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART:20260615T090000Z\r\nSUMMARY:No UID\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART:20260615T090000Z\r\nSUMMARY:No UID\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART:20260616T090000Z\r\nSUMMARY:No UID either\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:all-day@example.org\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260610\r\n"
    "DTEND;VALUE=DATE:20260611\r\nSUMMARY:All day\r\nEND:VEVENT\r\n"
    // No start at all.
    "BEGIN:VEVENT\r\nUID:undated@example.org\r\nSUMMARY:Undated\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

class EDSImportedCalendarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(
            std::vector<std::pair<std::string, std::string>>{{"imported.source", importedSource}});
        if (!server_->problem().empty()) return;
        // In place before the service first opens the calendar.
        const auto folder = server_->home() / ".local/share/evolution/calendar/imported";
        std::filesystem::create_directories(folder);
        test::writeFile(folder / "calendar.ics", importedCalendar);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // One pass over June 2026, in `zone`.
    static SourceOutput collectJune(const test::TempDir& staging, const std::string& zone = "UTC") {
        int minted = 0;
        SourceContext context = test::diskSourceContext(server_->home(), staging.path(),
                                                        [&] { return "i" + std::to_string(++minted); });
        context.dateStart = "2026-06-01";
        context.dateEnd = "2026-06-30";
        CollectorSourceInputs inputs;
        const auto adapter = std::make_shared<EDSCalendarAdapter>(zone);
        inputs.calendar = adapter;
        SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
        EXPECT_TRUE(adapter->failures().empty());
        EXPECT_TRUE(adapter->listItems().failures.empty());
        return out;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSImportedCalendarTest::server_ = nullptr;

// Ends the calendar factory and waits until its name has left the bus: the
// next pass starts a new one, which loads every calendar again.
void restartCalendarFactory() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const auto owner = [bus]() -> pid_t {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", "org.gnome.evolution.dataserver.Calendar8"), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply) return 0;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    };
    const pid_t factory = owner();
    if (factory > 0) {
        EXPECT_EQ(::kill(factory, SIGKILL), 0);
        EXPECT_TRUE(test::eventually([&] { return owner() == 0; }));
    }
    g_object_unref(bus);
}

std::map<std::string, const ManifestEntry*> byLocatorOf(const SourceOutput& out) {
    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) {
        EXPECT_FALSE(byLocator.contains(e.locator)) << "two entries share " << e.locator;
        byLocator[e.locator] = &e;
    }
    return byLocator;
}

// Each event's times are libical's reading of the object as stored, in the
// zone the calendar stores (never one the service puts in its place), and
// that zone is staged with it.
TEST_F(EDSImportedCalendarTest, AStoredZoneGivesTheTimesLibicalReadsAndIsStagedAsStored) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    const SourceOutput out = collectJune(staging);
    auto byLocator = byLocatorOf(out);
    struct Case {
        const char* locator;
        const char* start;
        const char* offset;
        const char* local;
        long long instant;
    };
    for (const Case& c : {Case{"eventkit:imported/gmt-2@example.org", "2026-06-10T12:00:00Z", "TZOFFSETTO:+0200",
                               "20260610T140000", 1781092800},
                          Case{"eventkit:imported/gmt-14@example.org", "2026-06-09T20:00:00Z", "TZOFFSETTO:+1400",
                               "20260610T100000", 1781035200}}) {
        SCOPED_TRACE(c.locator);
        ASSERT_TRUE(byLocator.contains(c.locator));
        const ManifestEntry& entry = *byLocator[c.locator];
        EXPECT_EQ(entry.times->values.at("start"), c.start);
        const std::string text = test::expectStagedEvent(entry, out, staging.path() / "calendar");
        EXPECT_NE(text.find(c.offset), std::string::npos) << text;
        EXPECT_EQ(text.find("TZOFFSETTO:+0000"), std::string::npos) << text;
        // libical's own reading of the staged object.
        ICalComponent* calendar = i_cal_component_new_from_string(text.c_str());
        ASSERT_NE(calendar, nullptr);
        ICalComponent* definition = i_cal_component_get_first_component(calendar, I_CAL_VTIMEZONE_COMPONENT);
        ASSERT_NE(definition, nullptr) << text;
        ICalTimezone* zone = i_cal_timezone_new();
        ASSERT_TRUE(i_cal_timezone_set_component(zone, definition));
        ICalTime* local = i_cal_time_new_from_string(c.local);
        EXPECT_EQ(i_cal_time_as_timet_with_zone(local, zone), c.instant);
        g_object_unref(local);
        g_object_unref(zone);
        g_object_unref(definition);
        g_object_unref(calendar);
    }
}

// An edited occurrence and an event whose UID spells that occurrence's
// locator are two items with two locators; an ordinary UID keeps its own.
TEST_F(EDSImportedCalendarTest, AUIDThatSpellsAnOccurrencesLocatorTakesALocatorOfItsOwn) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    const SourceOutput out = collectJune(staging);
    auto byLocator = byLocatorOf(out);
    const std::string occurrence = "eventkit:imported/series@example.org#20260612T090000Z";
    const std::string hashed = "eventkit:imported/series@example.org%2320260612T090000Z";
    ASSERT_TRUE(byLocator.contains(occurrence));
    ASSERT_TRUE(byLocator.contains(hashed));
    EXPECT_EQ(byLocator[occurrence]->record->member("title")->asString(), "Moved occurrence");
    EXPECT_EQ(byLocator[hashed]->record->member("title")->asString(), "Hash in its UID");
    EXPECT_EQ(byLocator[hashed]->providerIds->at("calendar_uid"), "series@example.org#20260612T090000Z");
    EXPECT_TRUE(byLocator.contains("eventkit:imported/gmt-2@example.org"));
}

// What the service fills in when it loads an object is never staged: each
// object is staged as its file keeps it, under the same locator and with the
// same bytes on every pass, even when the service loaded the calendar anew
// in between; objects without a UID each have one of their own, alike ones
// apart.
TEST_F(EDSImportedCalendarTest, ValuesTheServiceFillsInAreNeverStagedAndASecondPassStagesTheSameBytes) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir first, second;
    const SourceOutput one = collectJune(first);
    restartCalendarFactory();
    const SourceOutput two = collectJune(second);
    auto byLocator = byLocatorOf(one);
    auto again = byLocatorOf(two);
    ASSERT_EQ(one.entries.size(), two.entries.size());
    for (const auto& [locator, entry] : byLocator) {
        SCOPED_TRACE(locator);
        ASSERT_TRUE(again.contains(locator));
        EXPECT_EQ(again[locator]->sha256, entry->sha256);
    }
    const std::string alarm = "eventkit:imported/alarm@example.org";
    ASSERT_TRUE(byLocator.contains(alarm));
    const std::string alarmText = test::readFile(one.contentRefs.at(byLocator[alarm]->entryId));
    EXPECT_EQ(alarmText.find("X-EVOLUTION-ALARM-UID"), std::string::npos) << alarmText;
    EXPECT_EQ(alarmText.find("DTSTAMP"), std::string::npos) << alarmText;
    EXPECT_NE(alarmText.find("TRIGGER:-PT15M"), std::string::npos) << alarmText;

    std::vector<std::string> withoutUID;
    for (const auto& [locator, entry] : byLocator)
        if (locator.rfind("eventkit:imported/no-uid/", 0) == 0) withoutUID.push_back(locator);
    ASSERT_EQ(withoutUID.size(), 3u);
    for (const std::string& locator : withoutUID) {
        SCOPED_TRACE(locator);
        const std::string text = test::readFile(one.contentRefs.at(byLocator[locator]->entryId));
        EXPECT_EQ(text.find("\r\nUID:"), std::string::npos) << text;
        EXPECT_EQ(text.find("DTSTAMP"), std::string::npos) << text;
        EXPECT_FALSE(byLocator[locator]->providerIds);
    }
}

// An all-day event begins at midnight of this computer's zone, however that
// zone is spelled: by name, as TZ writes a file, as a path of the zone
// database, or as a POSIX rule.
TEST_F(EDSImportedCalendarTest, AnAllDayEventBeginsAtLocalMidnightHoweverTheZoneIsSpelled) {
    ORVO_REQUIRE_EDS(*server_);
    for (const char* spelling : {"Asia/Tokyo", ":Asia/Tokyo", "/usr/share/zoneinfo/Asia/Tokyo", "JST-9", "<+09>-9"}) {
        SCOPED_TRACE(spelling);
        test::TempDir staging;
        const SourceOutput out = collectJune(staging, spelling);
        auto byLocator = byLocatorOf(out);
        ASSERT_TRUE(byLocator.contains("eventkit:imported/all-day@example.org"));
        EXPECT_EQ(byLocator["eventkit:imported/all-day@example.org"]->times->values.at("start"),
                  "2026-06-09T15:00:00Z");
    }
}

// An event without a start is kept as an undated task is, under its
// calendar's locator, as stored.
TEST_F(EDSImportedCalendarTest, AnEventWithoutAStartIsKeptAsAnUndatedTaskIs) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    const SourceOutput out = collectJune(staging);
    auto byLocator = byLocatorOf(out);
    const std::string undated = "eventkit:imported/undated@example.org";
    ASSERT_TRUE(byLocator.contains(undated));
    const ManifestEntry& entry = *byLocator[undated];
    const std::string text = test::expectStagedEvent(entry, out, staging.path() / "calendar");
    EXPECT_EQ(entry.record->member("component")->asString(), "VEVENT");
    EXPECT_EQ(entry.record->member("title")->asString(), "Undated");
    EXPECT_EQ(entry.providerIds->at("calendar_uid"), "undated@example.org");
    EXPECT_NE(text.find("BEGIN:VEVENT\r\nUID:undated@example.org\r\nSUMMARY:Undated\r\nEND:VEVENT\r\n"),
              std::string::npos)
        << text;
}

// A home as a tester made it: 121 local calendars, task and memo lists, one
// an invitation as the calendar client saved it (METHOD:REQUEST), one a file
// of two calendars as an exporter writes (which the service itself does not
// open), each file in place before the service first looks.
class EDSManyCalendarsTest : public ::testing::Test {
protected:
    struct List {
        std::string uid;
        const char* section;  // of its .source file
        const char* folder;   // of the service's own files
        const char* file;
        std::string text;
        std::vector<std::string> uids;  // of the objects it holds
        // Of objects of another kind in its file (placed there by hand): listed items.
        std::vector<std::string> others = {};
    };

    static std::vector<List> lists() {
        std::vector<List> out;
        out.push_back({"edstest__invite-1.ics", "Calendar", "calendar", "calendar.ics",
                       "BEGIN:VCALENDAR\r\nCALSCALE:GREGORIAN\r\nPRODID:-//Ximian//NONSGML Evolution Calendar//EN\r\n"
                       "VERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:invite\r\nDTSTAMP:20170308T175957Z\r\n"
                       "DTSTART:20170321T120000Z\r\nDTEND:20170321T130000Z\r\nSEQUENCE:1\r\n"
                       "ORGANIZER;CN=Organizer:mailto:organizer@no.where\r\n"
                       "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;\r\n"
                       " RSVP=TRUE;CN=User;LANGUAGE=en:mailto:user@no.where\r\nSUMMARY:Invite\r\nTRANSP:OPAQUE\r\n"
                       "CLASS:PUBLIC\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                       {"invite"}});
        out.push_back({"pyical__multiple.ics", "Calendar", "calendar", "calendar.ics",
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.0//EN\r\n"
                       "METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:956630271\r\nSUMMARY:Christmas Day\r\n"
                       "DTSTART;VALUE=DATE:20201225\r\nDTEND;VALUE=DATE:20201226\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.0//EN\r\n"
                       "METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:911737808\r\nSUMMARY:Boxing Day\r\n"
                       "DTSTART;VALUE=DATE:20201226\r\nDTEND;VALUE=DATE:20201227\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                       {"956630271", "911737808"}});
        // Files put in place by hand, holding objects of every kind.
        out.push_back({"tasks-mixed", "Task List", "tasks", "tasks.ics",
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:shared@example.org\r\n"
                       "DUE:20240610T170000Z\r\nSUMMARY:File the motion\r\nEND:VTODO\r\n"
                       "BEGIN:VEVENT\r\nUID:shared@example.org\r\nDTSTART:20240612T090000Z\r\n"
                       "SUMMARY:Hearing\r\nEND:VEVENT\r\nBEGIN:VJOURNAL\r\nUID:journal-in-tasks@example.org\r\n"
                       "SUMMARY:Notes\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n",
                       {"shared@example.org"},
                       {"shared@example.org", "journal-in-tasks@example.org"}});
        out.push_back({"calendar-mixed", "Calendar", "calendar", "calendar.ics",
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:meeting-mixed\r\n"
                       "DTSTART:20240612T090000Z\r\nDTEND:20240612T100000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\n"
                       "BEGIN:VTODO\r\nUID:todo-in-calendar@example.org\r\nSUMMARY:Call back\r\nEND:VTODO\r\n"
                       "END:VCALENDAR\r\n",
                       {"meeting-mixed"},
                       {"todo-in-calendar@example.org"}});
        for (int i = 0; i < 117; ++i) {
            const std::string n = std::to_string(i);
            const std::string uid = "item-" + n + "@example.org";
            const std::string stamp = "DTSTAMP:20240101T000000Z\r\n";
            if (i % 11 == 3) {
                out.push_back({"tasks-" + n, "Task List", "tasks", "tasks.ics",
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\n" + stamp +
                                   "DUE:20240610T170000Z\r\nSUMMARY:Task " + n + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
                               {uid}});
            } else if (i % 11 == 7) {
                out.push_back({"memos-" + n, "Memo List", "memos", "journal.ics",
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nUID:" + uid + "\r\n" + stamp +
                                   "DTSTART;VALUE=DATE:20240611\r\nSUMMARY:Memo " + n +
                                   "\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n",
                               {uid}});
            } else {
                out.push_back({"calendar-" + n, "Calendar", "calendar", "calendar.ics",
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\n" + stamp +
                                   "DTSTART:20240612T090000Z\r\nDTEND:20240612T100000Z\r\nSUMMARY:Event " + n +
                                   "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                               {uid}});
            }
        }
        return out;
    }

    static void SetUpTestSuite() {
        std::vector<std::pair<std::string, std::string>> sources;
        for (const List& list : lists())
            sources.push_back({list.uid + ".source", "[Data Source]\nDisplayName=" + list.uid +
                                                         "\nEnabled=true\nParent=local-stub\n\n[" + list.section +
                                                         "]\nBackendName=local\n"});
        server_ = new test::PrivateEvolutionDataServer(sources);
        if (!server_->problem().empty()) return;
        for (const List& list : lists()) {
            const auto folder = server_->home() / ".local/share/evolution" / list.folder / list.uid;
            std::filesystem::create_directories(folder);
            test::writeFile(folder / list.file, list.text);
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSManyCalendarsTest::server_ = nullptr;

// Every calendar, task and memo list the registry lists is read, each object
// under its own list, on every pass; none is refused, the invitation and
// the file of two calendars included.
TEST_F(EDSManyCalendarsTest, EveryListedCalendarIsReadOnEveryPassHoweverManyThereAre) {
    ORVO_REQUIRE_EDS(*server_);
    std::set<std::string> wantEvents, wantItems;
    std::size_t calendars = 0;
    for (const List& list : lists()) {
        const bool event = std::string_view(list.folder) == "calendar";
        calendars += event ? 1 : 0;
        for (const std::string& uid : list.uids)
            (event ? wantEvents : wantItems).insert(list.uid + "/" + uid);
        for (const std::string& uid : list.others) wantItems.insert(list.uid + "/" + uid);
    }
    ASSERT_EQ(lists().size(), 121u);
    ASSERT_GT(calendars, 90u);
    const auto named = [](const std::vector<PIMStoreFailure>& failures) {
        std::vector<std::string> out;
        for (const PIMStoreFailure& f : failures) out.push_back(f.locator + " " + f.code);
        return out;
    };
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC");
    const CalendarTime from(std::chrono::sys_days(std::chrono::year(2017) / 1 / 1).time_since_epoch());
    const CalendarTime to(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1).time_since_epoch());
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        std::set<std::string> events;
        for (const CalendarEvent& e : adapter->events(from, to)) events.insert(e.identifier);
        EXPECT_EQ(named(adapter->failures()), std::vector<std::string>{});
        EXPECT_EQ(events, wantEvents);
        const CalendarListItems listed = adapter->listItems();
        EXPECT_EQ(named(listed.failures), std::vector<std::string>{});
        std::set<std::string> items;
        for (const CalendarListItem& item : listed.items) items.insert(item.listUID + "/" + item.uid);
        EXPECT_EQ(items, wantItems);
    }
}

// Objects of another kind in a list's file (an event in a task list, a task
// in a calendar) are items of that list, each as its own kind and under a
// locator of its own, even beside an object of the list's kind with its UID.
TEST_F(EDSManyCalendarsTest, ObjectsOfAnotherKindInAListsFileAreItemsOfTheirOwn) {
    ORVO_REQUIRE_EDS(*server_);
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC");
    const CalendarListItems listed = adapter->listItems();
    std::set<std::tuple<std::string, std::string, std::string>> mixed;
    std::set<std::string> locators;
    for (const CalendarListItem& item : listed.items) {
        EXPECT_TRUE(locators.insert(CalendarSource::locator(item)).second) << CalendarSource::locator(item);
        if (item.listUID.ends_with("-mixed"))
            mixed.insert({item.component, CalendarSource::locator(item), item.summary.value_or("")});
    }
    const std::set<std::tuple<std::string, std::string, std::string>> want{
        {"VTODO", "eventkit:tasks/tasks-mixed/shared@example.org", "File the motion"},
        {"VEVENT", "eventkit:tasks-mixed/vevent/shared@example.org", "Hearing"},
        {"VJOURNAL", "eventkit:memos/tasks-mixed/vjournal/journal-in-tasks@example.org", "Notes"},
        {"VTODO", "eventkit:tasks/calendar-mixed/vtodo/todo-in-calendar@example.org", "Call back"},
    };
    EXPECT_EQ(mixed, want);
    // The calendar's own event is an event, not a listed item.
    std::set<std::string> events;
    const CalendarTime from(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1).time_since_epoch());
    const CalendarTime to(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1).time_since_epoch());
    for (const CalendarEvent& e : adapter->events(from, to))
        if (e.identifier.starts_with("calendar-mixed/")) events.insert(e.identifier);
    EXPECT_EQ(events, std::set<std::string>{"calendar-mixed/meeting-mixed"});
}

// The lists the service answered for are told apart from those read from a
// file of their own: an answer of nothing from the service is not known to
// be an empty list. A local calendar whose file is not there yet is
// answered by the service; one with its file is read from it.
TEST(EDSServedLists, TheListsTheServiceAnsweredForAreToldApart) {
    const auto source = [](const std::string& name) {
        return std::pair<std::string, std::string>{
            name + ".source", "[Data Source]\nDisplayName=" + name +
                                  "\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"};
    };
    test::PrivateEvolutionDataServer eds({source("filed-dates"), source("fresh-dates")});
    ORVO_REQUIRE_EDS(eds);
    const auto folder = eds.home() / ".local/share/evolution/calendar/filed-dates";
    std::filesystem::create_directories(folder);
    test::writeFile(folder / "calendar.ics",
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:filed@example.org\r\n"
                    "SUMMARY:Filed\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    const CalendarListItems listed = std::make_shared<EDSCalendarAdapter>("UTC")->listItems();
    const std::set<std::string> served(listed.served.begin(), listed.served.end());
    EXPECT_EQ(served.size(), listed.served.size()) << "a list told twice";
    EXPECT_TRUE(served.contains("fresh-dates"));
    EXPECT_FALSE(served.contains("filed-dates"));
    EXPECT_EQ(listed.failures.size(), 0u);

    // Asked again for one list, the service is asked for that list alone.
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC");
    const auto again = adapter->onlyLists({"fresh-dates"});
    ASSERT_NE(again, nullptr);
    const CalendarListItems relisted = again->listItems();
    // (Opened once, the service has written the list's file by now.)
    for (const std::string& part : relisted.served) EXPECT_EQ(part, "fresh-dates");
    EXPECT_TRUE(relisted.items.empty());
    const CalendarTime from(std::chrono::sys_days(std::chrono::year(2000) / 1 / 1).time_since_epoch());
    const CalendarTime to(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1).time_since_epoch());
    EXPECT_TRUE(again->events(from, to).empty());
    EXPECT_TRUE(again->failures().empty());
    const auto filed = adapter->onlyLists({"filed-dates"})->listItems();
    EXPECT_TRUE(filed.served.empty());
    ASSERT_EQ(filed.items.size(), 1u);
    EXPECT_EQ(filed.items.front().uid, "filed@example.org");
}

// A local calendar whose file another program rewrites in place while the
// pass reads it: the adapter's pause before it looks again is where the
// writer gets on (or does not), so every case is the same on every run.
class EDSRewrittenFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"rewritten.source", "[Data Source]\nDisplayName=Rewritten\nEnabled=true\nParent=local-stub\n\n"
                                 "[Calendar]\nBackendName=local\n"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::filesystem::path file() {
        return server_->home() / ".local/share/evolution/calendar/rewritten/calendar.ics";
    }
    // In place, as a writer that truncates and writes does.
    static void write(const std::string& text) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSRewrittenFileTest::server_ = nullptr;

// A list is collected whole or refused by name ("EAGAIN"), never both and
// never neither: a text cut short (mid-object, or with every object but not
// the calendar's end) is read again while the file moves, and refused once
// it holds still or keeps moving; a blank file of a list the ledger holds
// items of is read again likewise, and refused with its items kept (not said
// gone); a blank file of a list never listed is read again while it moves,
// and is an empty list once it held still over a pause. The service,
// whose own reading of a half file answers some calls and fails others, is
// never asked.
TEST_F(EDSRewrittenFileTest, AFileRewrittenDuringThePassIsCollectedWholeOrRefusedByName) {
    ORVO_REQUIRE_EDS(*server_);
    const std::string whole =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Writer//EN\r\n"
        "BEGIN:VEVENT\r\nUID:first@example.org\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260610T090000Z\r\n"
        "DTEND:20260610T100000Z\r\nSUMMARY:First\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:second@example.org\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260611T090000Z\r\n"
        "DTEND:20260611T100000Z\r\nSUMMARY:Second\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:third@example.org\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260612T090000Z\r\n"
        "DTEND:20260612T100000Z\r\nSUMMARY:Third\r\nEND:VEVENT\r\n"
        "BEGIN:VTODO\r\nUID:todo@example.org\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Undated\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n";
    const auto crOnly = [](std::string text) {
        std::erase(text, '\n');
        return text;
    };
    const std::string midObject = whole.substr(0, whole.find("DTSTART:20260611"));
    const std::string allButTheEnd = whole.substr(0, whole.find("END:VCALENDAR"));
    std::vector<std::string> growing;
    for (int i = 1; i <= 12; ++i) growing.push_back(midObject + std::string(static_cast<std::size_t>(i), 'X'));
    const std::map<std::string, std::string> read{{"eventkit:rewritten/first@example.org", "First"},
                                                  {"eventkit:rewritten/second@example.org", "Second"},
                                                  {"eventkit:rewritten/third@example.org", "Third"},
                                                  {"eventkit:tasks/rewritten/vtodo/todo@example.org", "Undated"}};
    const std::map<std::string, std::string> refused{{"eventkit:rewritten", "refused EAGAIN"}};
    const std::vector<std::string> kept{"eventkit eventkit:rewritten/", "eventkit eventkit:tasks/rewritten/",
                                        "eventkit eventkit:memos/rewritten/"};
    struct Case {
        const char* name;
        std::string first;               // the file as the pass first finds it
        std::vector<std::string> later;  // what the writer has written by each pause; then it holds still
        bool listedBefore;               // the ledger holds items of the list
        std::map<std::string, std::string> entries;
        int pauses;
    };
    const std::vector<Case> cases = {
        {"whole at once", whole, {}, true, read, 0},
        // Lines ended by "\r" alone, which libical reads as lines: whole.
        {"whole, its lines ended by CR alone", crOnly(whole), {}, true, read, 0},
        {"cut mid-object, its lines ended by CR alone", crOnly(midObject), {}, true, refused, 1},
        {"cut mid-object, then whole", midObject, {whole}, true, read, 1},
        {"cut mid-object for good", midObject, {}, true, refused, 1},
        {"every object but not the calendar's end", allButTheEnd, {}, false, refused, 1},
        {"still being written at every look", midObject, growing, true, refused, 10},
        {"emptied where objects were listed, then whole", "", {whole}, true, read, 1},
        {"emptied where objects were listed", "", {}, true, refused, 1},
        {"a new list's empty file", "", {}, false, {}, 1},
        {"a new list's blank file", "\r\n", {}, false, {}, 1},
        // On a first pass as on any other: emptied by its writer as the pass
        // first looks, it is read again.
        {"a new list's file emptied, then whole", "", {whole}, false, read, 1},
        {"a new list's file emptied, still being written at every look", "", growing, false, refused, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.first);
        int pauses = 0;
        const auto pause = [&](std::chrono::milliseconds) {
            if (static_cast<std::size_t>(pauses) < c.later.size()) write(c.later[static_cast<std::size_t>(pauses)]);
            ++pauses;
        };
        test::TempDir staging;
        int minted = 0;
        SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "i" + std::to_string(++minted); });
        context.dateStart = "2026-06-01";
        context.dateEnd = "2026-06-30";
        std::set<std::string> asked;
        context.ledgerHolds = [&](const UnlistedItems& items) {
            if (items.prefix.find("rewritten/") == std::string::npos) return false;
            asked.insert(items.prefix);
            return c.listedBefore;
        };
        const SourceOutput out = CalendarSource{context, std::make_shared<EDSCalendarAdapter>("UTC", pause),
                                                CalendarTime{}, std::chrono::milliseconds(0)}
                                     .collect();
        std::map<std::string, std::string> entries;
        for (const ManifestEntry& e : out.entries) {
            if (e.locator.find("rewritten") == std::string::npos) continue;
            std::string what;
            if (std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) != e.flags.end())
                what = "refused " + e.record->member("error")->asString();
            else if (const JSONValue* title = e.record->member("title"))
                what = title->asString();
            EXPECT_TRUE(entries.emplace(e.locator, what).second) << "two entries share " << e.locator;
        }
        EXPECT_EQ(entries, c.entries);
        std::vector<std::string> unlisted;
        for (const UnlistedItems& items : out.unlisted)
            if (items.prefix.find("rewritten") != std::string::npos)
                unlisted.push_back(items.provider + " " + items.prefix);
        EXPECT_EQ(unlisted, c.entries == refused ? kept : std::vector<std::string>{});
        EXPECT_EQ(pauses, c.pauses);
        // The ledger is asked only of a blank file.
        EXPECT_EQ(!asked.empty(), c.first.find_first_not_of("\r\n") == std::string::npos);
    }
}

// A list read from its own file is read whole: an event the window leaves
// out is named as met there (not seen, never gone), one deleted from the
// file is neither listed nor named (gone from a place read whole), and a
// list refused proves nothing.
TEST_F(EDSRewrittenFileTest, AListReadFromItsFileIsReadWholeWithWhatTheWindowLeftOutNamed) {
    ORVO_REQUIRE_EDS(*server_);
    const auto event = [](const std::string& name, const std::string& day) {
        return "BEGIN:VEVENT\r\nUID:" + name + "@example.org\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + day +
               "T090000Z\r\nDTEND:" + day + "T100000Z\r\nSUMMARY:" + name + "\r\nEND:VEVENT\r\n";
    };
    const auto calendar = [](const std::string& objects) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Writer//EN\r\n" + objects + "END:VCALENDAR\r\n";
    };
    const auto at = [](const std::string& name) { return "eventkit:rewritten/" + name + "@example.org"; };
    struct Case {
        const char* name;
        std::string text;
        bool whole;
        std::set<std::string> listed;
        std::set<std::string> seen;
    };
    const std::string all = calendar(event("kept", "20260610") + event("moved", "20260611") + event("deleted", "20260612"));
    const std::vector<Case> cases = {
        {"every event in the window", all, true, {at("kept"), at("moved"), at("deleted")}, {}},
        {"one moved outside the window, one deleted", calendar(event("kept", "20260610") + event("moved", "20260815")),
         true, {at("kept")}, {at("moved")}},
        {"refused, cut short", all.substr(0, all.find("DTSTART:20260611")), false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        test::TempDir staging;
        int minted = 0;
        SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "i" + std::to_string(++minted); });
        context.dateStart = "2026-06-01";
        context.dateEnd = "2026-06-30";
        context.ledgerHolds = [](const UnlistedItems& items) {
            return items.prefix.find("rewritten/") != std::string::npos;
        };
        const SourceOutput out = CalendarSource{context,
                                                std::make_shared<EDSCalendarAdapter>("UTC", [](std::chrono::milliseconds) {}),
                                                CalendarTime{}, std::chrono::milliseconds(0)}
                                     .collect();
        std::set<std::string> listed;
        for (const ManifestEntry& e : out.entries)
            if (e.locator.find("rewritten/") != std::string::npos &&
                std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) == e.flags.end())
                listed.insert(e.locator);
        std::set<std::string> seen;
        for (const SeenItem& item : out.seenNotListed)
            if (item.locator.find("rewritten/") != std::string::npos) {
                EXPECT_EQ(item.provider, CalendarSource::provider);
                seen.insert(item.locator);
            }
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(std::find(out.readWhole.begin(), out.readWhole.end(), "calendar-list:rewritten") != out.readWhole.end(),
                  c.whole);
        for (const ManifestEntry& e : out.entries) {
            if (listed.contains(e.locator)) {
                EXPECT_EQ(out.places.at(e.entryId), "calendar-list:rewritten") << e.locator;
            }
        }
    }
}

class EDSEmptiedListsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto source = [](const char* name, const char* kind) {
            return "[Data Source]\nDisplayName=" + std::string(name) + "\nEnabled=true\nParent=local-stub\n\n[" + kind +
                   "]\nBackendName=local\n";
        };
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"emptied-calendar.source", source("Emptied calendar", "Calendar")},
            {"emptied-tasks.source", source("Emptied tasks", "Task List")},
            {"emptied-memos.source", source("Emptied memos", "Memo List")}});
        if (!server_->problem().empty()) return;
        test::addEvents("emptied-calendar",
                        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:event@example.org\r\n"
                        "DTSTAMP:20260101T000000Z\r\nDTSTART:20260610T090000Z\r\nDTEND:20260610T100000Z\r\n"
                        "SUMMARY:Hearing\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        test::addListItems("emptied-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:task@example.org\r\n"
                           "DTSTAMP:20260101T000000Z\r\nDUE:20260612T170000Z\r\nSUMMARY:File the brief\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
        test::addListItems("emptied-memos", E_CAL_CLIENT_SOURCE_TYPE_MEMOS,
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nUID:memo@example.org\r\n"
                           "DTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260610\r\nSUMMARY:Call notes\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSEmptiedListsTest::server_ = nullptr;

// A calendar, task or memo list read from its file is read whole with its
// last item deleted too, so that its earlier items are known gone, and is
// named with the folder the service keeps its file in, removed with it.
TEST_F(EDSEmptiedListsTest, AListEmptiedIsReadWholeAndNamedWithItsFolder) {
    ORVO_REQUIRE_EDS(*server_);
    const std::filesystem::path data = server_->home() / ".local/share/evolution";
    const std::map<std::string, std::string> paths{
        {"calendar-list:emptied-calendar", (data / "calendar/emptied-calendar").string()},
        {"calendar-list:emptied-tasks", (data / "tasks/emptied-tasks").string()},
        {"calendar-list:emptied-memos", (data / "memos/emptied-memos").string()}};
    struct Step {
        const char* name;
        bool deleteTheItems;
        std::set<std::string> listed;
    };
    const std::vector<Step> steps = {
        {"each holding an item", false,
         {"eventkit:emptied-calendar/event@example.org", "eventkit:tasks/emptied-tasks/task@example.org",
          "eventkit:memos/emptied-memos/memo@example.org"}},
        {"each emptied", true, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.deleteTheItems) {
            test::removeObject("emptied-calendar", E_CAL_CLIENT_SOURCE_TYPE_EVENTS, "event@example.org");
            test::removeObject("emptied-tasks", E_CAL_CLIENT_SOURCE_TYPE_TASKS, "task@example.org");
            test::removeObject("emptied-memos", E_CAL_CLIENT_SOURCE_TYPE_MEMOS, "memo@example.org");
            // The service writes its file after it answers.
            for (const char* file : {"calendar/emptied-calendar/calendar.ics", "tasks/emptied-tasks/tasks.ics",
                                     "memos/emptied-memos/journal.ics"})
                ASSERT_TRUE(test::eventually([&] {
                    const std::string text = test::readFile(data / file);
                    return text.find("@example.org") == std::string::npos && text.find("END:VCALENDAR") != std::string::npos;
                })) << file;
        }
        test::TempDir staging;
        int minted = 0;
        SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "m" + std::to_string(++minted); });
        context.dateStart = "2026-06-01";
        context.dateEnd = "2026-06-30";
        // Earlier walks listed items of each.
        context.ledgerHolds = [](const UnlistedItems& items) { return items.prefix.find("emptied-") != std::string::npos; };
        const SourceOutput out = CalendarSource{context,
                                                std::make_shared<EDSCalendarAdapter>("UTC", [](std::chrono::milliseconds) {}),
                                                CalendarTime{}, std::chrono::milliseconds(0)}
                                     .collect();
        std::set<std::string> listed;
        for (const ManifestEntry& e : out.entries) {
            EXPECT_TRUE(std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) == e.flags.end()) << e.locator;
            if (e.locator.find("emptied-") != std::string::npos) listed.insert(e.locator);
        }
        EXPECT_EQ(listed, step.listed);
        std::set<std::string> whole;
        for (const std::string& place : out.readWhole)
            if (place.find("emptied-") != std::string::npos) whole.insert(place);
        EXPECT_EQ(whole, (std::set<std::string>{"calendar-list:emptied-calendar", "calendar-list:emptied-tasks",
                                                "calendar-list:emptied-memos"}));
        std::map<std::string, std::string> named;
        for (const auto& [place, path] : out.placePaths)
            if (place.find("emptied-") != std::string::npos) named.emplace(place, path);
        EXPECT_EQ(named, paths);
        for (const auto& [place, path] : paths) EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    }
}

// libecal's expansion, failing as the library does when it cannot tell an
// object's occurrences: those of an object whose UID begins "untold" (an
// hourly series among them), and in a window that
// begins before 2023 those of one whose UID begins "told-after-2023".
int expandingAllButTheUntold(ICalComponent* part, ICalTime* from, ICalTime* to, ECalRecurInstanceCb each,
                             gpointer eachData, ECalRecurResolveTimezoneCb zone, gpointer zoneData, ICalTimezone* local,
                             GCancellable* cancellable, GError** error) {
    const std::string_view uid = i_cal_component_get_uid(part) ? i_cal_component_get_uid(part) : "";
    if (uid.starts_with("untold") || (uid.starts_with("told-after-2023") && i_cal_time_get_year(from) < 2023)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
        return FALSE;
    }
    return e_cal_recur_generate_instances_sync(part, from, to, each, eachData, zone, zoneData, local, cancellable, error);
}

// An object whose occurrences cannot be told (or with a time outside the
// years 1 to 9999) is refused alone, by the locator its event would have
// (an edited occurrence alone by its RECURRENCE-ID), after or
// before events already handed on: the list is still read whole, the
// others collected, nothing unlisted, and the refused one never taken for
// gone; why is said by its summary, UID and calendar. One told in another
// chunk of the window is collected, not refused too, nor said. A file that
// cannot be read at all is refused as a list, and nothing of it is handed on.
TEST_F(EDSRewrittenFileTest, AnObjectWhoseOccurrencesCannotBeToldIsRefusedAloneAndItsListReadWhole) {
    ORVO_REQUIRE_EDS(*server_);
    const auto event = [](const std::string& name, const std::string& day, const std::string& more = {}) {
        return "BEGIN:VEVENT\r\nUID:" + name + "@example.org\r\nDTSTAMP:20260101T000000Z\r\n" + more + "DTSTART:" + day +
               "T090000Z\r\nDTEND:" + day + "T100000Z\r\nSUMMARY:" + name + "\r\nEND:VEVENT\r\n";
    };
    const auto calendar = [](const std::string& objects) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Writer//EN\r\n" + objects +
               "BEGIN:VTODO\r\nUID:todo@example.org\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Undated\r\nEND:VTODO\r\n"
               "END:VCALENDAR\r\n";
    };
    const auto at = [](const std::string& name) { return "eventkit:rewritten/" + name + "@example.org"; };
    const std::pair<const std::string, std::string> todo{"eventkit:tasks/rewritten/vtodo/todo@example.org", "Undated"};
    struct Case {
        const char* name;
        std::string text;  // none: a folder in the file's place
        std::map<std::string, std::string> entries;
        bool whole;
        const char* firstDay = "2026-06-01";
        std::vector<std::string> said = {};  // to the person running the pass
    };
    const std::string untold = "the calendar library could not list its occurrences.";
    const std::vector<Case> cases = {
        {"a series the library cannot expand, between two events",
         calendar(event("first", "20260610") + event("untold-series", "20260611", "RRULE:FREQ=HOURLY\r\n") +
                  event("third", "20260612")),
         {{at("first"), "first"}, {at("untold-series"), "refused EIO"}, {at("third"), "third"}, todo},
         true,
         "2026-06-01",
         {"Could not read " + at("untold-series") +
          ", the event \"untold-series\" (UID untold-series@example.org) in the calendar \"Rewritten\": " + untold}},
        {"an edited occurrence alone, first in the file",
         calendar(event("untold-moved", "20260613", "RECURRENCE-ID:20260609T090000Z\r\n") + event("first", "20260610")),
         {{at("untold-moved") + "#20260609T090000Z", "refused EIO"}, {at("first"), "first"}, todo},
         true,
         "2026-06-01",
         {"Could not read " + at("untold-moved") +
          "#20260609T090000Z, the event \"untold-moved\" (UID untold-moved@example.org) in the calendar "
          "\"Rewritten\": " + untold}},
        {"an edited occurrence alone made in the year 0",
         calendar(event("moved-made-in-year-0", "20260613",
                        "RECURRENCE-ID:20260609T090000Z\r\nCREATED:00000101T000000Z\r\n") +
                  event("first", "20260610")),
         {{at("moved-made-in-year-0") + "#20260609T090000Z", "refused EOVERFLOW"}, {at("first"), "first"}, todo},
         true,
         "2026-06-01",
         {"Could not read " + at("moved-made-in-year-0") +
          "#20260609T090000Z, the event \"moved-made-in-year-0\" (UID moved-made-in-year-0@example.org) in the "
          "calendar \"Rewritten\": a stored date lies outside the years 1 to 9999."}},
        {"a yearly series told only in the window's later chunk",
         calendar(event("told-after-2023", "20210610", "RRULE:FREQ=YEARLY;COUNT=6\r\n") + event("first", "20260610")),
         {{at("told-after-2023"), "told-after-2023"}, {at("first"), "first"}, todo},
         true,
         "2020-01-01"},
        {"a folder where the file should be", {}, {{"eventkit:rewritten", "refused EISDIR"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file());
        if (c.text.empty()) std::filesystem::create_directories(file());
        else write(c.text);
        test::TempDir staging;
        int minted = 0;
        SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "i" + std::to_string(++minted); });
        context.dateStart = c.firstDay;
        context.dateEnd = "2026-06-30";
        context.ledgerHolds = [](const UnlistedItems& items) { return items.prefix.find("rewritten/") != std::string::npos; };
        std::vector<std::string> said;
        context.sayLeftOut = [&said](std::string_view line) { said.emplace_back(line); };
        const SourceOutput out =
            CalendarSource{context,
                           std::make_shared<EDSCalendarAdapter>("UTC", [](std::chrono::milliseconds) {},
                                                                expandingAllButTheUntold),
                           CalendarTime{}, std::chrono::milliseconds(0)}
                .collect();
        std::map<std::string, std::string> entries;
        for (const ManifestEntry& e : out.entries) {
            if (e.locator.find("rewritten") == std::string::npos) continue;
            std::string what;
            if (std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) != e.flags.end())
                what = "refused " + e.record->member("error")->asString();
            else if (const JSONValue* title = e.record->member("title"))
                what = title->asString();
            EXPECT_TRUE(entries.emplace(e.locator, what).second) << "two entries share " << e.locator;
            // An object refused alone keeps its list as its place; a list refused has none.
            if (c.whole) {
                EXPECT_EQ(out.places.at(e.entryId), "calendar-list:rewritten") << e.locator;
            } else {
                EXPECT_FALSE(out.places.contains(e.entryId)) << e.locator;
            }
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(std::find(out.readWhole.begin(), out.readWhole.end(), "calendar-list:rewritten") != out.readWhole.end(),
                  c.whole);
        std::vector<std::string> unlisted;
        for (const UnlistedItems& items : out.unlisted)
            if (items.prefix.find("rewritten") != std::string::npos) unlisted.push_back(items.prefix);
        const std::vector<std::string> kept{"eventkit:rewritten/", "eventkit:tasks/rewritten/",
                                            "eventkit:memos/rewritten/"};
        EXPECT_EQ(unlisted, c.whole ? std::vector<std::string>{} : kept);
    }
    std::filesystem::remove_all(file());
}

// Ends the test program, failed, when `run` has not returned within a
// bound far past what it needs: a pass that never ends must fail, not hold
// the test run until its own limit.
template <typename Run>
void endingWithin(std::chrono::seconds bound, const char* what, Run&& run) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, bound, [&] { return done; })) {
            std::cerr << what << " did not end within " << bound.count() << " s\n" << std::flush;
            std::_Exit(1);
        }
    });
    run();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    guard.join();
}

// An event repeating every second, without end, between two events is
// refused alone, said by name as repeating too often (its occurrences are never
// listed, so the pass ends), and its list is read whole; events with odd
// but harmless rules (a February 30th, a weekday or a second or hour that
// does not exist, a day of the year February has not), and fast ones with
// few occurrences, are collected.
TEST_F(EDSRewrittenFileTest, AnEventRepeatingTooOftenIsRefusedAloneAndItsListReadWhole) {
    ORVO_REQUIRE_EDS(*server_);
    const auto event = [](const std::string& name, const std::string& rule) {
        return "BEGIN:VEVENT\r\nUID:" + name + "@example.org\r\nDTSTAMP:20260101T000000Z\r\n" +
               (rule.empty() ? std::string() : "RRULE:" + rule + "\r\n") +
               "DTSTART:20260610T090000Z\r\nDTEND:20260610T100000Z\r\nSUMMARY:" + name + "\r\nEND:VEVENT\r\n";
    };
    const auto at = [](const std::string& name) { return "eventkit:rewritten/" + name + "@example.org"; };
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"february-30th", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"},
        {"monthly-february-31st", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=31"},
        {"no-such-weekday", "FREQ=WEEKLY;BYDAY=XX"},
        {"second-70", "FREQ=DAILY;BYSECOND=70"},
        {"hour-25", "FREQ=DAILY;BYHOUR=25"},
        {"day-366-of-february", "FREQ=YEARLY;BYYEARDAY=366;BYMONTH=2"},
        {"every-minute-ten-times", "FREQ=MINUTELY;COUNT=10"},
        {"every-hour", "FREQ=HOURLY"},
        {"every-minute-of-one-hour-on-mondays", "FREQ=MINUTELY;BYDAY=MO;BYHOUR=9"},
        // Short series of every second or minute, ended by UNTIL.
        {"every-second-for-a-minute", "FREQ=SECONDLY;UNTIL=20260610T090100Z"},
        {"every-minute-for-a-month", "FREQ=MINUTELY;UNTIL=20260710T090000Z"},
    };
    std::string objects = event("first", "") + event("every-second", "FREQ=SECONDLY");
    std::map<std::string, std::string> expected{{at("first"), "first"}, {at("every-second"), "refused E2BIG"}};
    for (const auto& [name, rule] : odd) {
        objects += event(name, rule);
        expected.emplace(at(name), name);
    }
    objects += event("third", "");
    expected.emplace(at("third"), "third");
    write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Writer//EN\r\n" + objects + "END:VCALENDAR\r\n");
    test::TempDir staging;
    int minted = 0;
    SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "i" + std::to_string(++minted); });
    context.dateStart = "2026-06-01";
    context.dateEnd = "2026-06-30";
    context.ledgerHolds = [](const UnlistedItems& items) { return items.prefix.find("rewritten/") != std::string::npos; };
    std::vector<std::string> said;
    context.sayLeftOut = [&said](std::string_view line) { said.emplace_back(line); };
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC", [](std::chrono::milliseconds) {});
    SourceOutput out;
    endingWithin(std::chrono::seconds(180), "the pass over an event repeating every second", [&] {
        out = CalendarSource{context, adapter, CalendarTime{}, std::chrono::milliseconds(0)}.collect();
    });
    std::map<std::string, std::string> entries;
    for (const ManifestEntry& e : out.entries) {
        if (e.locator.find("rewritten/") == std::string::npos || e.locator.find("tasks/") != std::string::npos) continue;
        std::string what;
        if (std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) != e.flags.end())
            what = "refused " + e.record->member("error")->asString();
        else if (const JSONValue* title = e.record->member("title"))
            what = title->asString();
        EXPECT_TRUE(entries.emplace(e.locator, what).second) << "two entries share " << e.locator;
        EXPECT_EQ(out.places.at(e.entryId), "calendar-list:rewritten") << e.locator;
    }
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(said, std::vector<std::string>{"Could not read " + at("every-second") +
                                             ", the event \"every-second\" (UID every-second@example.org) in the "
                                             "calendar \"Rewritten\": it repeats too often for its occurrences to be "
                                             "listed (more than 50,000 times in the dates asked)."});
    EXPECT_NE(std::find(out.readWhole.begin(), out.readWhole.end(), "calendar-list:rewritten"), out.readWhole.end());
    for (const UnlistedItems& items : out.unlisted) EXPECT_EQ(items.prefix.find("rewritten"), std::string::npos) << items.prefix;
    std::filesystem::remove_all(file());
}

// An edited occurrence kept without its series is told by its
// RECURRENCE-ID: in UTC where that is one instant anywhere (UTC, a zone the
// calendar or the system knows), else as written (a date, a floating time,
// a zone no one knows), so that moving this computer to another zone keeps
// every locator, of an event collected or refused alike.
TEST_F(EDSRewrittenFileTest, AnEditedOccurrenceWithoutItsSeriesHasTheSameLocatorInEveryZone) {
    ORVO_REQUIRE_EDS(*server_);
    const auto occurrence = [](const std::string& name, const std::string& when) {
        return "BEGIN:VEVENT\r\nUID:" + name + "@example.org\r\nDTSTAMP:20121201T000000Z\r\nRECURRENCE-ID" + when +
               "\r\nDTSTART" + when + "\r\nSUMMARY:" + name + "\r\nEND:VEVENT\r\n";
    };
    write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Writer//EN\r\n" +
          occurrence("floating", ":20121210T000000") + occurrence("all-day", ";VALUE=DATE:20121211") +
          occurrence("zoned", ";TZID=Europe/Berlin:20121212T090000") + occurrence("utc", ":20121213T090000Z") +
          occurrence("unknown-zone", ";TZID=Nowhere/Special:20121214T090000") + "END:VCALENDAR\r\n");
    const std::string at = "eventkit:rewritten/";
    const std::set<std::string> expected = {
        at + "floating@example.org#20121210T000000", at + "all-day@example.org#20121211",
        at + "zoned@example.org#20121212T080000Z",   at + "utc@example.org#20121213T090000Z",
        at + "unknown-zone@example.org#20121214T090000"};
    for (const char* zone : {"America/Santiago", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        test::TempDir staging;
        int minted = 0;
        SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "i" + std::to_string(++minted); });
        context.dateStart = "2012-12-01";
        context.dateEnd = "2012-12-31";
        const SourceOutput out =
            CalendarSource{context, std::make_shared<EDSCalendarAdapter>(zone, [](std::chrono::milliseconds) {}),
                           CalendarTime{}, std::chrono::milliseconds(0)}
                .collect();
        std::set<std::string> locators;
        for (const ManifestEntry& e : out.entries)
            if (e.locator.starts_with(at)) locators.insert(e.locator);
        EXPECT_EQ(locators, expected);
    }
    std::filesystem::remove_all(file());
}

}  // namespace
}  // namespace orvo
