// One run of the collector against the reference server over a home whose
// Thunderbird calendars hold zone definitions that once ended every pass (a
// VTIMEZONE without rules, one in lower case, one with a VALUE parameter in
// its rules), times outside years 1 to 9999 and a network calendar's
// cache.sqlite: the pass ends well and asks for its freeze, the items it
// cannot read are refused by name, and every other event reaches the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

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

}  // namespace
}  // namespace orvo::collect
