// Thunderbird's local calendar in the full layout Thunderbird keeps (written
// by Python's sqlite3): its property values decoded, with their parameters,
// attendees, rules and alarms in rows, and its tasks. Each item is staged as
// iCalendar that Debian's python3-vobject and python3-icalendar read with
// no error and with the values Thunderbird keeps, a VTIMEZONE for every zone
// (Thunderbird's own where it keeps one).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Every occurrence python3-icalendar and python3-dateutil find in a text.
std::string occurrences(const std::string& text) {
    const auto r = test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_occurrences.py").string(),
                                     "1990-01-01T00:00:00", "2040-01-01T00:00:00"},
                                    text);
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
    return r.out;
}

// The values of one property the peer read, in order.
std::vector<std::string> values(const std::vector<test::PeerProperty>& read, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& p : test::named(read, path)) out.push_back(p.value);
    return out;
}

TEST(ThunderbirdCalendarsOnDisk, EveryItemIsValidICalendarWithItsValuesZonesAndRecordFields) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    test::TempDir dir;
    const fs::path home = dir / "home";
    const auto made = test::runProcess(
        {test::python3(), (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(), "calendar", home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue result = JCS::parseText(made.out);
    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

    const std::string list = "thunderbird/xyz.default-release/c1/";
    std::map<std::string, const ManifestEntry*> items;
    for (const ManifestEntry& e : out.entries) {
        EXPECT_TRUE(e.flags != std::vector<EntryFlag>{EntryFlag::refused}) << e.locator;
        if (e.source.kind == "calendar_event") items[e.locator] = &e;
    }
    const std::string calendarName = result.member("calendar")->asString();
    for (const auto& [uid, want] : *result.member("items")->ifObject()) {
        SCOPED_TRACE(uid);
        // A task is an entry of its own under the calendar kind, as a task
        // list's are.
        const bool task = uid == "task@example.org";
        const std::string locator = std::string("eventkit:") + (task ? "tasks/" : "") + list + uid;
        ASSERT_TRUE(items.contains(locator)) << locator;
        const ManifestEntry& e = *items.at(locator);
        ASSERT_NE(e.record->member("rendered"), nullptr);
        EXPECT_EQ(*e.record->member("rendered"), JSONValue(true));
        ASSERT_NE(e.record->member("calendar"), nullptr);
        EXPECT_EQ(e.record->member("calendar")->asString(), calendarName);
        const std::string text = test::readFile(out.contentRefs.at(e.entryId));

        // Read by both with no error; the values as Thunderbird keeps them.
        const auto python = test::readWithPeer("read_icalendar.py", text);
        const auto vobject = test::readWithPeer("read_vobject.py", text);
        const std::string component = task ? "VTODO" : "VEVENT";
        for (const char* property : {"DESCRIPTION", "SUMMARY"}) {
            const JSONValue* value = want.member(property);
            if (!value) continue;
            EXPECT_EQ(values(python, component + "/" + property), std::vector<std::string>{value->asString()}) << text;
            EXPECT_EQ(values(vobject, "VCALENDAR/" + component + "/" + property),
                      std::vector<std::string>{value->asString()})
                << text;
        }
        // Every line within 75 octets; a VTIMEZONE for every TZID.
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << text;
            EXPECT_LE(end - start, 75u) << text.substr(start, end - start);
            start = end + 2;
        }
        std::set<std::string> zones;
        for (const std::string& tzid : values(python, "VTIMEZONE/TZID")) zones.insert(tzid);
        for (const auto& p : python) {
            const std::size_t at = p.params.find("TZID=");
            if (at == std::string::npos) continue;
            const std::string tzid = p.params.substr(at + 5, p.params.find(';', at) - at - 5);
            EXPECT_TRUE(zones.contains(tzid)) << tzid << "\n" << text;
        }
        if (const JSONValue* zone = want.member("zone")) {
            // Thunderbird's own definition of a zone it keeps whole, its
            // times in that zone.
            EXPECT_TRUE(zones.contains(zone->asString())) << text;
            const auto dtstart = test::named(python, "VEVENT/DTSTART");
            ASSERT_EQ(dtstart.size(), 1u) << text;
            EXPECT_EQ(dtstart[0].params, "TZID=" + zone->asString());
            EXPECT_EQ(dtstart[0].value, want.member("DTSTART")->asString());
            EXPECT_EQ(e.times->values.at("start"), want.member("start")->asString());
        }
        if (task) {
            EXPECT_EQ(*e.record->member("component"), JSONValue("VTODO"));
            EXPECT_EQ(*e.record->member("title"), *want.member("SUMMARY"));
            ASSERT_TRUE(e.times && e.times->values.contains("due"));
            EXPECT_EQ(e.times->values.at("due"), "2024-03-20T17:00:00Z");
            continue;
        }
        for (const char* field : {"location", "status", "organizer", "attendees"})
            if (const JSONValue* value = want.member(field)) {
                ASSERT_NE(e.record->member(field), nullptr) << field;
                EXPECT_EQ(*e.record->member(field), *value) << field;
            }
        if (uid == "agenda@example.org") {
            // Values of other types as they are; a list of texts as a list;
            // a property's parameters kept.
            EXPECT_EQ(values(python, "VEVENT/URL"), std::vector<std::string>{"https://example.org/akte?id=17;b=2,3"});
            EXPECT_EQ(values(vobject, "VCALENDAR/VEVENT/CATEGORIES"),
                      (std::vector<std::string>{"Gericht,Fristen, intern"}));
            const auto alt = test::named(python, "VEVENT/X-ALT-DESC");
            ASSERT_EQ(alt.size(), 1u) << text;
            EXPECT_EQ(alt[0].value, "<p>Agenda; Kosten, Fristen</p>");
            EXPECT_EQ(alt[0].params, "FMTTYPE=text/html");
        }
        if (uid == "weekly@example.org") {
            EXPECT_EQ(occurrences(text), occurrences(result.member("truth")->asString())) << text;
            EXPECT_NE(occurrences(text), "[]\n");
            ASSERT_NE(e.record->member("time_zone"), nullptr);
            EXPECT_EQ(e.record->member("time_zone")->asString(), "America/New_York");
        }
    }
}

}  // namespace
}  // namespace orvo
