// One run of the collector against the reference server over a home whose
// Thunderbird calendars hold zone definitions that once ended every pass (a
// VTIMEZONE without rules, one in lower case, one with a VALUE parameter in
// its rules), times outside years 1 to 9999 and a network calendar's
// cache.sqlite: the pass ends well and asks for its freeze, the items it
// cannot read are refused by name, and every other event reaches the server.
// Evolution calendars emptied, cut short, or holding an event that repeats
// too often, likewise.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/orvo_collect/CollectorHarness.h"

namespace orvo::collect {
namespace {

using harness::CollectorHarness;
using harness::digestOf;
using harness::firstToken;
using harness::linkFor;

TEST(CalendarStoresPass, OddThunderbirdZonesAndFarTimesNeverEndThePass) {
    if (!orvo::test::commandExists(orvo::test::python3())) GTEST_SKIP() << "python3 missing";
    CollectorHarness h;
    const auto made = orvo::test::runProcess({orvo::test::python3(),
                                              (orvo::test::sourceDir() / "tests/support/make_thunderbird_books.py").string(),
                                              "zones", h.home()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue want = JCS::parseText(made.out);
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"eventkit"}],"excludes":[],"date_range":{"start":"2026-01-01"}})";
    h.setScope(scope);

    const harness::Outcome o =
        h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope), "--sources", "calendar"});
    ASSERT_EQ(o.code, 0) << o.err;
    const JSONValue counts = JCS::parseText(h.server().counts());
    EXPECT_GE(counts.member("freezes_requested")->asInt(), 1) << h.server().counts();
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << h.server().counts();

    // Every event read, its staged object held by the server; the refused
    // items declared by name, without content.
    const auto declared = h.declaredEntries();
    ASSERT_TRUE(declared.contains("calendar_event"));
    const auto& events = declared.at("calendar_event");
    std::set<std::string> locators;
    for (const auto& [uid, event] : *want.member("events")->ifObject())
        locators.insert("eventkit:thunderbird/xyz.default-release/c1/" + uid);
    locators.insert(want.member("network")->member("locator")->asString());
    for (const std::string& locator : locators) {
        ASSERT_TRUE(events.contains(locator)) << locator;
        ASSERT_FALSE(events.at(locator).empty()) << locator;
        EXPECT_EQ(h.object(events.at(locator)).status, 200) << locator;
    }
    for (const auto& [locator, code] : *want.member("refused")->ifObject()) {
        ASSERT_TRUE(events.contains(locator)) << locator;
        EXPECT_EQ(events.at(locator), "") << locator;
    }
}

// An Evolution calendar's file emptied by a writer's truncation between two
// passes, then cut short before its calendar ends: each of those passes
// names the list as left out and sends none of it; its events, which the
// walk did not list, are counted apart as held by the firm and not read,
// naming the list (never said no longer on this computer).
TEST(CalendarStoresPass, AnEvolutionCalendarEmptiedOrCutShortIsLeftOutByNameAndItsEventsKept) {
    orvo::test::PrivateEvolutionDataServer eds(std::vector<std::pair<std::string, std::string>>{
        {"filed.source",
         "[Data Source]\nDisplayName=Filed\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"}});
    ORVO_REQUIRE_EDS(eds);
    const auto file = eds.home() / ".local/share/evolution/calendar/filed/calendar.ics";
    std::filesystem::create_directories(file.parent_path());
    std::string whole = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int i = 1; i <= 3; ++i)
        whole += "BEGIN:VEVENT\r\nUID:e-" + std::to_string(i) + "@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
                 "DTSTART:2026061" + std::to_string(i) + "T090000Z\r\nDTEND:2026061" + std::to_string(i) +
                 "T100000Z\r\nSUMMARY:Event " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
    whole += "END:VCALENDAR\r\n";
    orvo::test::writeFile(file, whole);

    CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"eventkit"}],"excludes":[],"date_range":{"start":"2026-01-01"}})";
    h.setScope(scope);
    const std::vector<std::string> common{"--root",    h.home(),  "--server", h.server().baseURL(),
                                          "--sources", "calendar"};
    std::vector<std::string> enrolling = common;
    enrolling.insert(enrolling.end(), {"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope)});
    const harness::Outcome first = h.runBare(enrolling);
    ASSERT_EQ(first.code, 0) << first.err;
    std::set<std::string> filed;
    auto declared = h.declaredEntries();
    for (const auto& [locator, digest] : declared["calendar_event"])
        if (locator.starts_with("eventkit:filed/")) filed.insert(locator);
    ASSERT_EQ(filed.size(), 3u) << first.out;
    // status's line of what the firm holds.
    const auto sentLine = [&] {
        const std::string out = h.runBare({"status", "--root", h.home()}).out;
        const std::size_t at = out.find("Sent to the firm: ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    ASSERT_TRUE(sentLine().starts_with("Sent to the firm: 3 items")) << sentLine();
    const auto heldApartLine = [&] {
        const std::string out = h.runBare({"status", "--root", h.home()}).out;
        const std::size_t at = out.find("Also held by the firm, not listed by the last walk: ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };

    for (const std::string& cut : {std::string(), whole.substr(0, whole.find("DTSTART:20260612"))}) {
        SCOPED_TRACE(cut.empty() ? "emptied" : "cut short");
        orvo::test::writeFile(file, cut);
        const harness::Outcome next = h.runBare(common);
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_TRUE(harness::contains(next.out, "Left out, could not be read: ")) << next.out;
        EXPECT_TRUE(harness::contains(next.out, "eventkit:filed")) << next.out;
        EXPECT_FALSE(harness::contains(next.out, "no longer on this computer")) << next.out;
        EXPECT_TRUE(sentLine().starts_with("Sent to the firm: 0 items")) << sentLine();
        const std::string apart = heldApartLine();
        EXPECT_TRUE(apart.starts_with("Also held by the firm, not listed by the last walk: 3 items (3 could not be "
                                      "read: "))
            << apart;
        EXPECT_TRUE(harness::contains(apart, "filed")) << apart;
    }
}

// An Evolution event repeating every second without end is refused: a
// --verbose run says why, naming the event by its summary, UID and calendar
// beside its locator; a run without it says only the locator, as before.
TEST(CalendarStoresPass, AnEventRepeatingTooOftenIsSaidByNameAndWhyInAVerboseRun) {
    orvo::test::PrivateEvolutionDataServer eds(std::vector<std::pair<std::string, std::string>>{
        {"filed.source",
         "[Data Source]\nDisplayName=Filed\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"}});
    ORVO_REQUIRE_EDS(eds);
    const auto file = eds.home() / ".local/share/evolution/calendar/filed/calendar.ics";
    std::filesystem::create_directories(file.parent_path());
    orvo::test::writeFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                                "BEGIN:VEVENT\r\nUID:review@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
                                "DTSTART:20260611T090000Z\r\nDTEND:20260611T100000Z\r\nSUMMARY:Review\r\nEND:VEVENT\r\n"
                                "BEGIN:VEVENT\r\nUID:heartbeat@example.org\r\nDTSTAMP:20260101T000000Z\r\n"
                                "RRULE:FREQ=SECONDLY\r\nDTSTART:20260610T090000Z\r\nDTEND:20260610T090001Z\r\n"
                                "SUMMARY:Server heartbeat\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

    CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"eventkit"}],"excludes":[],"date_range":{"start":"2026-01-01"}})";
    h.setScope(scope);
    const std::vector<std::string> common{"--root",    h.home(),  "--server", h.server().baseURL(),
                                          "--sources", "calendar"};
    std::vector<std::string> enrolling = common;
    enrolling.insert(enrolling.end(), {"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope)});
    const std::string leftOut = "Left out, could not be read: eventkit:filed/heartbeat@example.org.";
    const std::string why =
        "Could not read eventkit:filed/heartbeat@example.org, the event \"Server heartbeat\" (UID "
        "heartbeat@example.org) in the calendar \"Filed\": it repeats too often for its occurrences to be listed "
        "(more than 50,000 times in the dates asked).";
    const harness::Outcome plain = h.runBare(enrolling);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_TRUE(harness::contains(plain.out, leftOut)) << plain.out;
    EXPECT_FALSE(harness::contains(plain.out + plain.err, "Server heartbeat")) << plain.out << plain.err;

    std::vector<std::string> verbose = common;
    verbose.push_back("--verbose");
    const harness::Outcome told = h.runBare(verbose);
    ASSERT_EQ(told.code, 0) << told.err;
    EXPECT_TRUE(harness::contains(told.out, leftOut)) << told.out;
    EXPECT_TRUE(harness::contains(told.out, why + "\n")) << told.out;
    // Said once, and only to the person: the event records hold no names.
    EXPECT_EQ(told.out.find(why), told.out.rfind(why)) << told.out;
    EXPECT_FALSE(harness::contains(told.err, "Server heartbeat")) << told.err;
}

}  // namespace
}  // namespace orvo::collect
