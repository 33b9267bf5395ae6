// Thunderbird's local calendar in the full layout Thunderbird keeps (written
// by Python's sqlite3): its property values decoded, with their parameters,
// attendees, rules and alarms in rows, and its tasks. Each item is staged as
// iCalendar that Debian's python3-vobject and python3-icalendar read with
// no error and with the values Thunderbird keeps, a VTIMEZONE for every zone
// (Thunderbird's own where it keeps one).
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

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

// A calendar read whole is said so whatever the window leaves out of it;
// each item the window leaves out is named as met there, so that it is
// never taken for gone, and none is both listed and named.
TEST(ThunderbirdCalendarsOnDisk, ACalendarIsReadWholeWithWhatTheWindowLeftOutNamed) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    test::TempDir dir;
    const fs::path home = dir / "home";
    const auto made = test::runProcess(
        {test::python3(), (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(), "calendar", home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    const SourceOutput wide = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
    context.dateStart = "2030-01-01";
    context.dateEnd = "2030-01-31";
    const SourceOutput narrow = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
    const auto named = [](const std::vector<std::string>& places, const std::string& place) {
        return std::find(places.begin(), places.end(), place) != places.end();
    };
    std::set<std::string> listed;
    for (const ManifestEntry& e : narrow.entries) listed.insert(e.locator);
    std::set<std::string> seen;
    for (const SeenItem& item : narrow.seenNotListed) {
        EXPECT_EQ(item.provider, "eventkit");
        seen.insert(item.locator);
    }
    std::size_t items = 0;
    for (const ManifestEntry& e : wide.entries) {
        if (e.source.kind != "calendar_event") continue;
        ++items;
        ASSERT_TRUE(wide.places.contains(e.entryId)) << e.locator;
        const std::string& place = wide.places.at(e.entryId);
        EXPECT_TRUE(named(wide.readWhole, place)) << place;
        EXPECT_TRUE(named(narrow.readWhole, place)) << place;
        EXPECT_NE(listed.contains(e.locator), seen.contains(e.locator)) << e.locator;
    }
    EXPECT_GT(items, 2u);
    EXPECT_GT(seen.size(), 0u);
}

// A calendar the settings name is read whole with the file Thunderbird reads
// it from, even with no item left in it, so that its earlier items are known
// gone; each calendar named is given what it is on this computer (the one
// file that holds its items, or with none left the file it is read from;
// the folder of both where both hold some or one could not be read), so
// that the ledger can tell its items gone once that is. A profile with a
// file that could not be read proves nothing of its calendars.
TEST(ThunderbirdCalendarsOnDisk, ACalendarWithNoItemLeftIsReadWholeAndNamedWithItsDatabase) {
    const std::int64_t start = 1'777'626'000'000'000;  // 2026-05-01T09:00:00Z
    struct Case {
        const char* name;
        std::vector<std::string> local;  // the calendars of local.sqlite's events
        std::optional<std::vector<std::string>> cache;  // none: no cache.sqlite
        bool cacheUnreadable;
        std::set<std::string> whole;
        std::map<std::string, std::string> paths;  // by place, the file below calendar-data ("." itself)
    };
    const std::vector<Case> cases = {
        {"both calendars hold items", {"c1"}, std::vector<std::string>{"c2"}, false, {"c1", "c2"},
         {{"c1", "local.sqlite"}, {"c2", "cache.sqlite"}}},
        {"the local calendar emptied", {}, std::vector<std::string>{"c2"}, false, {"c1", "c2"},
         {{"c1", "local.sqlite"}, {"c2", "cache.sqlite"}}},
        {"both emptied", {}, std::vector<std::string>{}, false, {"c1", "c2"},
         {{"c1", "local.sqlite"}, {"c2", "cache.sqlite"}}},
        {"no network copies kept", {}, std::nullopt, false, {"c1"}, {{"c1", "local.sqlite"}}},
        {"a network calendar met in local.sqlite alone", {"c2"}, std::nullopt, false, {"c1", "c2"},
         {{"c1", "local.sqlite"}, {"c2", "local.sqlite"}}},
        {"a calendar held in both files", {"c1"}, std::vector<std::string>{"c1"}, false, {"c1", "c2"},
         {{"c1", "."}, {"c2", "cache.sqlite"}}},
        {"the other file unreadable", {"c1"}, std::vector<std::string>{}, true, {}, {{"c1", "."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path profile = home / ".thunderbird/xyz.default-release";
        fs::create_directories(profile / "calendar-data");
        test::writeFile(home / ".thunderbird/profiles.ini",
                        "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
        test::writeFile(profile / "prefs.js",
                        "user_pref(\"calendar.registry.c1.name\", \"Kanzlei\");\n"
                        "user_pref(\"calendar.registry.c1.type\", \"storage\");\n"
                        "user_pref(\"calendar.registry.c2.name\", \"Kanzlei CalDAV\");\n"
                        "user_pref(\"calendar.registry.c2.type\", \"caldav\");\n");
        const auto write = [&](const char* file, const std::vector<std::string>& calendars) {
            SQLiteDatabase db((profile / "calendar-data" / file).string(), false);
            db.execute("CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
                       "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, "
                       "recurrence_id_tz TEXT)");
            db.execute("CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT, flags INTEGER)");
            for (const std::string& cal : calendars)
                db.execute("INSERT INTO cal_events VALUES (?, 'e@example.org', 'Termin', 0, ?, ?, 'UTC', 'UTC', NULL, NULL)",
                           {SQLiteValue::text(cal), SQLiteValue::integer(start), SQLiteValue::integer(start + 3'600'000'000)});
        };
        write("local.sqlite", c.local);
        if (c.cache && c.cacheUnreadable) {
            test::writeFile(profile / "calendar-data/cache.sqlite", "not a database, whatever its name says");
        } else if (c.cache) {
            write("cache.sqlite", *c.cache);
        }
        auto counter = std::make_shared<std::atomic<int>>(0);
        SourceContext context =
            test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
        context.dateStart = "2026-01-01";
        context.dateEnd = "2026-12-31";
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

        const std::string place = "thunderbird-calendar:thunderbird/xyz.default-release/";
        std::set<std::string> whole;
        for (const std::string& read : out.readWhole) {
            ASSERT_TRUE(read.starts_with(place)) << read;
            EXPECT_TRUE(whole.insert(read.substr(place.size())).second) << "named twice: " << read;
        }
        EXPECT_EQ(whole, c.whole);
        std::map<std::string, std::string> paths;
        for (const auto& [at, path] : out.placePaths) {
            if (at.starts_with("copy:")) continue;  // a copy of a database is a place of its own
            ASSERT_TRUE(at.starts_with(place)) << at;
            const std::string folder = (profile / "calendar-data").string();
            ASSERT_TRUE(path == folder || path.starts_with(folder + "/")) << path;
            paths[at.substr(place.size())] = path == folder ? "." : path.substr(folder.size() + 1);
        }
        EXPECT_EQ(paths, c.paths);
        // Every item listed is placed in a calendar so named.
        for (const ManifestEntry& e : out.entries)
            if (e.source.kind == "calendar_event") {
                ASSERT_TRUE(out.places.contains(e.entryId)) << e.locator;
                EXPECT_TRUE(out.placePaths.contains(out.places.at(e.entryId))) << e.locator;
            }
    }
}

// Events in zones Thunderbird keeps as odd or broken definitions, at 09:00
// in system zones whose offsets changed after 2022, at times outside years 1
// to 9999, with an alarm that is not closed, and in a network calendar's
// cache.sqlite: no item ends the collection, each zone is the system's
// database's or Thunderbird's own where it reads back whole, far times and
// the broken alarm's event are refused by name, and the network calendar is
// read with its name.
TEST(ThunderbirdCalendarsOnDisk, OddZonesTheSystemsZonesFarTimesAndNetworkCalendars) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    test::TempDir dir;
    const fs::path home = dir / "home";
    const auto made = test::runProcess(
        {test::python3(), (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(), "zones", home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue want = JCS::parseText(made.out);
    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2026-01-01";
    context.dateEnd = "2026-12-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

    std::map<std::string, const ManifestEntry*> items;
    std::map<std::string, std::string> refused;
    std::set<std::string> snapshots;
    const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z");
    for (const ManifestEntry& e : out.entries) {
        if (e.flags == std::vector<EntryFlag>{EntryFlag::refused}) {
            ASSERT_NE(e.record->member("error"), nullptr) << e.locator;
            refused[e.locator] = e.record->member("error")->asString();
            continue;
        }
        if (e.times) {
            for (const auto& [name, value] : e.times->values) {
                EXPECT_TRUE(std::regex_match(value, rfc3339)) << name << " " << value;
            }
        }
        if (e.source.kind == "calendar_event") {
            items[e.locator] = &e;
        } else {
            snapshots.insert(e.locator);
        }
    }
    // Refused by name with their reasons, and nothing else refused.
    std::map<std::string, std::string> wantRefused;
    for (const auto& [locator, code] : *want.member("refused")->ifObject()) wantRefused[locator] = code.asString();
    EXPECT_EQ(refused, wantRefused);
    // Both calendar files are copied.
    EXPECT_EQ(snapshots.size(), 2u) << testing::PrintToString(snapshots);

    const auto staged = [&](const ManifestEntry& e) { return test::readFile(out.contentRefs.at(e.entryId)); };
    // Read back by libical: one calendar object, with no error, and a
    // VTIMEZONE for every TZID it names.
    const auto readByLibical = [](const std::string& text) {
        icalcomponent* root = icalparser_parse_string(text.c_str());
        ASSERT_NE(root, nullptr) << text;
        EXPECT_EQ(icalcomponent_isa(root), ICAL_VCALENDAR_COMPONENT) << text;
        EXPECT_EQ(icalcomponent_count_errors(root), 0) << text;
        std::set<std::string> defined;
        for (icalcomponent* zone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); zone;
             zone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT))
            defined.insert(icalproperty_get_tzid(icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY)));
        for (const std::string& tzid : ICalendarEvent::zoneIDs(text)) {
            EXPECT_TRUE(defined.contains(tzid)) << tzid << "\n" << text;
        }
        icalcomponent_free(root);
    };

    const std::string list = "eventkit:thunderbird/xyz.default-release/c1/";
    for (const auto& [uid, event] : *want.member("events")->ifObject()) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(items.contains(list + uid));
        const ManifestEntry& e = *items.at(list + uid);
        const std::string text = staged(e);
        readByLibical(text);
        EXPECT_EQ(e.times->values.at("start"), event.member("utc")->asString());
        const auto dtstart = test::named(test::readWithPeer("read_icalendar.py", text), "VEVENT/DTSTART");
        ASSERT_EQ(dtstart.size(), 1u) << text;
        const JSONValue& tzid = *event.member("tzid");
        if (tzid.isNull()) {
            // Written in UTC.
            EXPECT_EQ(dtstart[0].params, "") << text;
            EXPECT_EQ(dtstart[0].value, event.member("DTSTART")->asString()) << text;
        } else {
            // Its wall-clock time with its TZID, and a VTIMEZONE that gives
            // the offset the system's database gives (read by vobject from
            // the staged definition alone).
            EXPECT_EQ(dtstart[0].params, "TZID=" + tzid.asString()) << text;
            EXPECT_EQ(dtstart[0].value, event.member("DTSTART")->asString()) << text;
            const auto r = test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_zone_times.py").string()}, text);
            ASSERT_EQ(r.exitCode, 0) << r.err << text;
            EXPECT_EQ(r.out, event.member("utc")->asString() + "\n") << text;
        }
        // A definition that could not be read goes to the record as it is.
        const JSONValue* kept = e.record->member("time_zone_definition");
        if (event.member("definition")->isNull()) {
            EXPECT_EQ(kept, nullptr);
        } else {
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(*kept, *event.member("definition"));
            EXPECT_EQ(text.find("END:VTIMEZ\r\n"), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(items.contains("eventkit:tasks/thunderbird/xyz.default-release/c1/task@example.org"));

    // The network calendar's event, under the calendar kind with its name.
    const JSONValue& network = *want.member("network");
    ASSERT_TRUE(items.contains(network.member("locator")->asString()));
    const ManifestEntry& e = *items.at(network.member("locator")->asString());
    ASSERT_NE(e.record->member("calendar"), nullptr);
    EXPECT_EQ(*e.record->member("calendar"), *network.member("calendar"));
    const std::string text = staged(e);
    readByLibical(text);
    const auto python = test::readWithPeer("read_icalendar.py", text);
    EXPECT_EQ(values(python, "VEVENT/SUMMARY"), std::vector<std::string>{network.member("SUMMARY")->asString()});
    EXPECT_EQ(values(python, "VEVENT/DTSTART"), std::vector<std::string>{network.member("DTSTART")->asString()});
}

// A calendar id and UID a profile holds in both local.sqlite (Thunderbird's
// own calendars) and cache.sqlite (its copies of network calendars): the
// copy in the file Thunderbird reads that calendar from (by its type in
// prefs.js; a calendar the settings do not name from local.sqlite) keeps
// the item's locator; the other copy is sent once when it is the same, else
// as another item named with its file. No two entries share a locator.
TEST(ThunderbirdCalendarsOnDisk, AnItemHeldInBothFilesIsOneItemOrTwoNeverOneLocatorTwice) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path profile = home / ".thunderbird/xyz.default-release";
    fs::create_directories(profile / "calendar-data");
    test::writeFile(home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
    test::writeFile(profile / "prefs.js",
                    "user_pref(\"calendar.registry.c1.name\", \"Kanzlei\");\n"
                    "user_pref(\"calendar.registry.c1.type\", \"storage\");\n"
                    "user_pref(\"calendar.registry.c2.name\", \"Kanzlei CalDAV\");\n"
                    "user_pref(\"calendar.registry.c2.type\", \"caldav\");\n");
    const std::int64_t start = 1'777'626'000'000'000;  // 2026-05-01T09:00:00Z
    struct Item {
        std::string cal;
        std::string uid;
        std::string local;  // its title in local.sqlite; empty: not there
        std::string cache;  // in cache.sqlite
        bool task = false;
        bool farInCache = false;  // its copy in cache.sqlite starts in year 12110
    };
    const std::vector<Item> items = {
        {"c1", "same@example.org", "Termin", "Termin"},
        {"c1", "changed@example.org", "Termin neu", "Termin alt"},
        {"c2", "network@example.org", "Alte Kopie", "Vom Server"},
        {"c3", "unnamed@example.org", "Lokal", "Zwischenspeicher"},
        {"c1", "task@example.org", "Frist neu", "Frist alt", true},
        {"c1", "far@example.org", "Lesbar", "Fern", false, true},
        {"c1", "only-local@example.org", "Nur lokal", ""},
    };
    for (const char* file : {"local.sqlite", "cache.sqlite"}) {
        const bool cache = std::string(file) == "cache.sqlite";
        SQLiteDatabase db((profile / "calendar-data" / file).string(), false);
        db.execute("CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
                   "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, "
                   "recurrence_id_tz TEXT)");
        db.execute("CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, todo_entry INTEGER, "
                   "todo_due INTEGER, todo_entry_tz TEXT, todo_due_tz TEXT)");
        for (const Item& item : items) {
            const std::string& title = cache ? item.cache : item.local;
            if (title.empty()) continue;
            const std::int64_t at = cache && item.farInCache ? 320'000'000'000'000'000 : start;
            const std::vector<SQLiteValue> values = {SQLiteValue::text(item.cal), SQLiteValue::text(item.uid),
                                                     SQLiteValue::text(title), SQLiteValue::integer(at),
                                                     SQLiteValue::integer(at + 3'600'000'000)};
            if (item.task) {
                db.execute("INSERT INTO cal_todos (cal_id, id, title, flags, todo_entry, todo_due, todo_entry_tz, "
                           "todo_due_tz) VALUES (?, ?, ?, 0, ?, ?, 'UTC', 'UTC')",
                           values);
            } else {
                db.execute("INSERT INTO cal_events VALUES (?, ?, ?, 0, ?, ?, 'Europe/Berlin', 'Europe/Berlin', NULL, NULL)",
                           values);
            }
        }
    }
    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2026-01-01";
    context.dateEnd = "2026-12-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

    // Each locator once, with the SUMMARY its staged text holds (or its refusal).
    std::map<std::string, std::string> got;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind != "calendar_event") continue;
        std::string what;
        if (e.flags == std::vector<EntryFlag>{EntryFlag::refused}) {
            what = "refused " + e.record->member("error")->asString();
        } else {
            const std::string text = test::readFile(out.contentRefs.at(e.entryId));
            const std::size_t at = text.find("\r\nSUMMARY:");
            ASSERT_NE(at, std::string::npos) << text;
            what = text.substr(at + 10, text.find("\r\n", at + 10) - at - 10);
        }
        EXPECT_TRUE(got.emplace(e.locator, what).second) << "two entries under " << e.locator;
    }
    const std::string p = "thunderbird/xyz.default-release/";
    const std::map<std::string, std::string> want = {
        {"eventkit:" + p + "c1/same@example.org", "Termin"},
        {"eventkit:" + p + "c1/changed@example.org", "Termin neu"},
        {"eventkit:" + p + "cache.sqlite/c1/changed@example.org", "Termin alt"},
        {"eventkit:" + p + "c2/network@example.org", "Vom Server"},
        {"eventkit:" + p + "local.sqlite/c2/network@example.org", "Alte Kopie"},
        {"eventkit:" + p + "c3/unnamed@example.org", "Lokal"},
        {"eventkit:" + p + "cache.sqlite/c3/unnamed@example.org", "Zwischenspeicher"},
        {"eventkit:tasks/" + p + "c1/task@example.org", "Frist neu"},
        {"eventkit:tasks/" + p + "cache.sqlite/c1/task@example.org", "Frist alt"},
        {"eventkit:" + p + "c1/far@example.org", "Lesbar"},
        {"eventkit:" + p + "cache.sqlite/c1/far@example.org", "refused EOVERFLOW"},
        {"eventkit:" + p + "c1/only-local@example.org", "Nur lokal"},
    };
    EXPECT_EQ(got, want);
    // The copy sent once is still here: met under the locator it would have
    // had apart, so that an earlier pass's item of it is never said gone.
    std::vector<std::string> met;
    for (const SeenItem& seen : out.seenNotListed) met.push_back(seen.locator);
    EXPECT_NE(std::find(met.begin(), met.end(), "eventkit:" + p + "cache.sqlite/c1/same@example.org"), met.end());
}

// Calendar ids and UIDs as Thunderbird's files give them, written one to one
// in the locators: "/" and "#" (the locator's separators) and a "%" before
// two hexadecimal digits escaped, each byte that is not UTF-8 as "%XX"
// (never U+FFFD, which an id may hold itself), so that items
// whose raw names would join alike (a calendar "a/b" with the UID "c" and a
// calendar "a" with the UID "b/c"; the UID "x#<time>" and an occurrence of
// "x"; ids that differ only in a byte that is not UTF-8; an event of a
// calendar "q<line feed>" and a task of "q" with one UID) keep locators, and
// rows, of their own, read, refused or held in both files.
// Ordinary ids are written as they are.
TEST(ThunderbirdCalendarsOnDisk, CalendarIdsAndUIDsAreWrittenOneToOneNoTwoItemsShareALocator) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path profile = home / ".thunderbird/xyz.default-release";
    fs::create_directories(profile / "calendar-data");
    test::writeFile(home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
    test::writeFile(profile / "prefs.js",
                    "user_pref(\"calendar.registry.n/1.name\", \"Kanzlei CalDAV\");\n"
                    "user_pref(\"calendar.registry.n/1.type\", \"caldav\");\n");
    const std::int64_t start = 1'777'626'000'000'000;  // 2026-05-01T09:00:00Z
    const std::int64_t far = 320'000'000'000'000'000;   // in year 12110
    struct Item {
        std::string cal;
        std::string uid;
        std::string local;  // its title in local.sqlite; empty: not there
        std::string cache;  // in cache.sqlite
        bool task = false;
        bool farInLocal = false;  // its copy in local.sqlite starts in year 12110
        bool farInCache = false;
        bool occurrence = false;  // an edited occurrence (at its start) without its series
        std::string kept{};       // a line Thunderbird keeps for it in local.sqlite (cal_recurrence)
    };
    const std::vector<Item> items = {
        {"a/b", "c", "Eins", ""},
        {"a", "b/c", "Zwei", ""},
        {"a/b", "c", "Aufgabe eins", "", true},
        {"a", "b/c", "Aufgabe zwei", "", true},
        {"r/s", "t", "Fern", "", false, true},
        {"r", "s/t", "Lesbar", ""},
        {"c1", "x", "Verschoben", "", false, false, false, true},
        {"c1", "x#20260501T090000Z", "Raute", ""},
        {"c1", "x%2320260501T090000Z", "Prozent", ""},
        {"c1", "100% sicher", "Kein Hex", ""},
        {"n/1", "g", "Alte Kopie", "Vom Server"},
        {"n", "1/g", "", "Nur Server"},
        {"d/e", "f", "Frist neu", "Frist alt", true},
        {"d/e", "fern", "Lesbar lokal", "Fern", false, false, true},
        {"c1", "gewoehnlich@example.org", "Gewöhnlich", ""},
        {"{0f3c2a77-5b1d-4e8a-9c1f-6a2b3c4d5e6f}", "040000008200E00074C5B7101A82E008", "Outlook", ""},
        {"c1", "u\xFF", "Ungültig FF", ""},
        {"c1", "u\xFE", "Ungültig FE", ""},
        {"c1", "u\xEF\xBF\xBD", "Ersatzzeichen", ""},
        {"k\xFF", "v", "Kalender FF", ""},
        {"k\xFE", "v", "Kalender FE", ""},
        {"c1", "w\xFF", "Aufgabe FF", "", true},
        {"c1", "w\xFE", "Aufgabe FE", "", true},
        {"c1", "z\xFF", "Fern FF", "", false, true},
        {"c1", "z\xFE", "Lesbar FE", ""},
        {"c1", "y\xFF", "Regel FF", "", false, false, false, false, "RDATE:121100525T165320Z"},
        {"c1", "y\xFE", "Regel FE", ""},
        {"n/1", "g\xFF", "Alt FF", "Neu FF"},
        {"n/1", "g\xFE", "", "Nur FE"},
        {"q\n", "u", "Termin q", ""},
        {"q", "u", "Aufgabe q", "", true},
    };
    for (const char* file : {"local.sqlite", "cache.sqlite"}) {
        const bool cache = std::string(file) == "cache.sqlite";
        SQLiteDatabase db((profile / "calendar-data" / file).string(), false);
        db.execute("CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
                   "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, "
                   "recurrence_id_tz TEXT)");
        db.execute("CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, todo_entry INTEGER, "
                   "todo_due INTEGER, todo_entry_tz TEXT, todo_due_tz TEXT)");
        db.execute("CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT)");
        for (const Item& item : items) {
            const std::string& title = cache ? item.cache : item.local;
            if (title.empty()) continue;
            if (!cache && !item.kept.empty())
                db.execute("INSERT INTO cal_recurrence VALUES (?, ?, ?)",
                           {SQLiteValue::text(item.uid), SQLiteValue::text(item.cal), SQLiteValue::text(item.kept)});
            const std::int64_t at = (cache ? item.farInCache : item.farInLocal) ? far : start;
            const std::vector<SQLiteValue> values = {
                SQLiteValue::text(item.cal), SQLiteValue::text(item.uid), SQLiteValue::text(title),
                SQLiteValue::integer(at), SQLiteValue::integer(at + 3'600'000'000),
                item.occurrence ? SQLiteValue::integer(at) : SQLiteValue::null()};
            if (item.task) {
                db.execute("INSERT INTO cal_todos (cal_id, id, title, flags, todo_entry, todo_due, todo_entry_tz, "
                           "todo_due_tz) VALUES (?, ?, ?, 0, ?, ?, 'UTC', 'UTC')",
                           {values.begin(), values.end() - 1});
            } else {
                db.execute("INSERT INTO cal_events VALUES (?, ?, ?, 0, ?, ?, 'Europe/Berlin', 'Europe/Berlin', ?, 'UTC')",
                           values);
            }
        }
    }
    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2026-01-01";
    context.dateEnd = "2026-12-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

    std::map<std::string, std::string> got;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind != "calendar_event") continue;
        std::string what;
        if (e.flags == std::vector<EntryFlag>{EntryFlag::refused}) {
            what = "refused " + e.record->member("error")->asString();
        } else {
            const std::string text = test::readFile(out.contentRefs.at(e.entryId));
            const std::size_t at = text.find("\r\nSUMMARY:");
            ASSERT_NE(at, std::string::npos) << text;
            what = text.substr(at + 10, text.find("\r\n", at + 10) - at - 10);
        }
        EXPECT_TRUE(got.emplace(e.locator, what).second) << "two entries under " << e.locator;
    }
    const std::string p = "eventkit:thunderbird/xyz.default-release/";
    const std::string t = "eventkit:tasks/thunderbird/xyz.default-release/";
    const std::map<std::string, std::string> want = {
        {p + "a%2Fb/c", "Eins"},
        {p + "a/b%2Fc", "Zwei"},
        {t + "a%2Fb/c", "Aufgabe eins"},
        {t + "a/b%2Fc", "Aufgabe zwei"},
        {p + "r%2Fs/t", "refused EOVERFLOW"},
        {p + "r/s%2Ft", "Lesbar"},
        {p + "c1/x#20260501T090000Z", "Verschoben"},
        {p + "c1/x%2320260501T090000Z", "Raute"},
        {p + "c1/x%252320260501T090000Z", "Prozent"},
        {p + "c1/100% sicher", "Kein Hex"},
        {p + "n%2F1/g", "Vom Server"},
        {p + "local.sqlite/n%2F1/g", "Alte Kopie"},
        {p + "n/1%2Fg", "Nur Server"},
        {t + "d%2Fe/f", "Frist neu"},
        {t + "cache.sqlite/d%2Fe/f", "Frist alt"},
        {p + "d%2Fe/fern", "Lesbar lokal"},
        {p + "cache.sqlite/d%2Fe/fern", "refused EOVERFLOW"},
        {p + "c1/gewoehnlich@example.org", "Gewöhnlich"},
        {p + "{0f3c2a77-5b1d-4e8a-9c1f-6a2b3c4d5e6f}/040000008200E00074C5B7101A82E008", "Outlook"},
        {p + "c1/u%FF", "Ungültig FF"},
        {p + "c1/u%FE", "Ungültig FE"},
        {p + "c1/u\xEF\xBF\xBD", "Ersatzzeichen"},
        {p + "k%FF/v", "Kalender FF"},
        {p + "k%FE/v", "Kalender FE"},
        {t + "c1/w%FF", "Aufgabe FF"},
        {t + "c1/w%FE", "Aufgabe FE"},
        {p + "c1/z%FF", "refused EOVERFLOW"},
        {p + "c1/z%FE", "Lesbar FE"},
        {p + "c1/y%FF", "refused EOVERFLOW"},
        {p + "c1/y%FE", "Regel FE"},
        {p + "n%2F1/g%FF", "Neu FF"},
        {p + "local.sqlite/n%2F1/g%FF", "Alt FF"},
        {p + "n%2F1/g%FE", "Nur FE"},
        {p + "q\n/u", "Termin q"},
        {t + "q/u", "Aufgabe q"},
    };
    EXPECT_EQ(got, want);
}


// An all-day event starts when its day starts on this computer, as every
// store's all-day events do: Thunderbird keeps the date at midnight UTC,
// which is the start of the day only where the offset is 0. Where a change
// of offset skips midnight, the day starts at the change.
TEST(ThunderbirdCalendarsOnDisk, AnAllDayEventStartsAndEndsWhereItsLocalDaysStart) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    test::TempDir dir;
    const fs::path home = dir / "home";
    const auto made = test::runProcess(
        {test::python3(), (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(), "allday", home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Case {
        const char* zone;
        const char* day;
        const char* start;
        const char* end;
    };
    const std::vector<Case> cases{
        {"UTC", "2026-06-10", "2026-06-10T00:00:00Z", "2026-06-11T00:00:00Z"},
        {"America/Santiago", "2026-06-10", "2026-06-10T04:00:00Z", "2026-06-11T04:00:00Z"},
        // Midnight of 6 September is skipped (00:00 -04 becomes 01:00 -03).
        {"America/Santiago", "2026-09-06", "2026-09-06T04:00:00Z", "2026-09-07T03:00:00Z"},
        // 4 April is 25 hours long (00:00 -03 becomes 23:00 -04).
        {"America/Santiago", "2026-04-04", "2026-04-04T03:00:00Z", "2026-04-05T04:00:00Z"},
        {"America/Havana", "2026-03-07", "2026-03-07T05:00:00Z", "2026-03-08T05:00:00Z"},
        {"Asia/Tokyo", "2026-06-10", "2026-06-09T15:00:00Z", "2026-06-10T15:00:00Z"},
    };
    const char* before = std::getenv("TZ");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.day);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        auto counter = std::make_shared<std::atomic<int>>(0);
        SourceContext context = test::diskSourceContext(home, dir / ("staging-" + std::to_string(&c - cases.data())),
                                                        [counter] { return "c" + std::to_string(++*counter); });
        context.dateStart = "2026-01-01";
        context.dateEnd = "2026-12-31";
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
        const std::string locator =
            std::string("eventkit:thunderbird/xyz.default-release/c1/day-") + c.day + "@example.org";
        const ManifestEntry* found = nullptr;
        for (const ManifestEntry& e : out.entries)
            if (e.locator == locator) found = &e;
        ASSERT_NE(found, nullptr) << locator;
        ASSERT_TRUE(found->times.has_value());
        EXPECT_EQ(found->times->values.at("start"), c.start);
        EXPECT_EQ(found->times->values.at("end"), c.end);
        ASSERT_NE(found->record->member("all_day"), nullptr);
        EXPECT_EQ(*found->record->member("all_day"), JSONValue(true));
    }
    if (kept)
        ::setenv("TZ", kept->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// What a pass of the layouts above gives, entry by entry (locator, kind,
// flags, the staged text's digest and size, the record) and what it names
// besides, as the build that read a calendar whole before staging any of
// it gave them: handing events on as they are read changes none of it.
TEST(ThunderbirdCalendarsOnDisk, EventsHandedOnAsTheyAreReadGiveTheEntriesAWholeReadGave) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    struct Layout {
        const char* name;
        const char* first;
        const char* last;
        const char* digest;  // of the lines below, as the whole read gave them
    };
    const std::vector<Layout> layouts = {
        {"calendar", "2024-03-01", "2024-03-31", "0d12ceb367a303a1462eda04b9055d9089bef594bde2d1fcfe973330af013a02"},
        {"zones", "2026-01-01", "2026-12-31", "4cc162b8e2c0d1d0982377c8ba11872915256a18988c48d351ae206e2a5d23ed"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        test::TempDir dir;
        const fs::path home = dir / "home";
        const auto made = test::runProcess(
            {test::python3(), (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(), layout.name,
             home.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        auto counter = std::make_shared<std::atomic<int>>(0);
        SourceContext context =
            test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
        context.dateStart = layout.first;
        context.dateEnd = layout.last;
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
        std::string lines;
        for (const ManifestEntry& e : out.entries) {
            if (e.source.kind != "calendar_event") continue;
            std::string flags;
            for (const EntryFlag flag : e.flags) flags += std::string(text(flag)) + ",";
            lines += e.locator + "\t" + flags + "\t" + e.sha256.value_or("-") + "\t" +
                     std::to_string(e.size.value_or(-1)) + "\t" + (e.record ? JCS::canonicalString(*e.record) : "-") +
                     "\n";
        }
        std::vector<std::string> seen;
        for (const SeenItem& item : out.seenNotListed) seen.push_back("seen " + item.locator);
        for (const UnlistedItems& item : out.unlisted) seen.push_back("unlisted " + item.prefix);
        for (const std::string& place : out.readWhole) seen.push_back("whole " + place);
        std::sort(seen.begin(), seen.end());
        for (const std::string& line : seen) lines += line + "\n";
        EXPECT_EQ(CollectorDigest::sha256Hex(lines), layout.digest) << lines;
    }
}

// Thunderbird keeps its calendar in write-ahead logging: while it runs, the
// database's "-wal" and "-shm" files hold its latest rows; closing it writes
// them into the database and removes both. Those files are part of the
// database's copy, not items of their own: a walk while Thunderbird runs and
// one after it closed list the same items with the same content, nothing
// new and nothing refused.
TEST(ThunderbirdCalendarsOnDisk, ClosingThunderbirdWhichRemovesItsLogChangesNoItem) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path profile = home / ".thunderbird/xyz.default-release";
    fs::create_directories(profile / "calendar-data");
    test::writeFile(home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
    test::writeFile(profile / "prefs.js", "user_pref(\"calendar.registry.c1.type\", \"storage\");\n");
    const std::string database = (profile / "calendar-data/local.sqlite").string();
    // Thunderbird running: its rows only in the log, which it keeps open.
    auto thunderbird = std::make_unique<SQLiteDatabase>(database, false);
    thunderbird->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    thunderbird->exec("CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
                      "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, "
                      "recurrence_id_tz TEXT)");
    for (int n = 0; n < 3; ++n)
        thunderbird->execute("INSERT INTO cal_events VALUES ('c1', ?, 'Termin', 0, ?, ?, 'UTC', 'UTC', NULL, NULL)",
                             {SQLiteValue::text("e" + std::to_string(n) + "@example.org"),
                              SQLiteValue::integer(1'777'626'000'000'000 + n * 3'600'000'000LL),
                              SQLiteValue::integer(1'777'629'600'000'000 + n * 3'600'000'000LL)});
    ASSERT_TRUE(fs::exists(database + "-wal"));
    ASSERT_TRUE(fs::exists(database + "-shm"));

    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2026-01-01";
    context.dateEnd = "2026-12-31";
    // Each item a walk lists, with its content's digest.
    const auto walk = [&] {
        std::map<std::string, std::string> items;
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
        for (const ManifestEntry& e : out.entries) {
            EXPECT_EQ(std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused), e.flags.end()) << e.locator;
            EXPECT_TRUE(items.emplace(e.locator, e.sha256.value_or("")).second) << e.locator;
            // The declared digest is the content's.
            EXPECT_EQ(e.sha256, test::sha256sumOf(out.contentRefs.at(e.entryId))) << e.locator;
        }
        return items;
    };
    const auto running = walk();
    EXPECT_EQ(running.size(), 4u);  // the database's copy and its three events
    for (const auto& [locator, digest] : running) EXPECT_FALSE(locator.ends_with("-wal") || locator.ends_with("-shm"));

    // Thunderbird closed: its log written into the database, both side files gone.
    thunderbird.reset();
    ASSERT_FALSE(fs::exists(database + "-wal"));
    ASSERT_FALSE(fs::exists(database + "-shm"));
    EXPECT_EQ(walk(), running);
}


// A calendar file SQLite fails partway through (its events read, its tasks'
// page damaged) is refused alone: none of its items is collected in that
// walk, nor said seen; the other profile's file is collected whole.
TEST(ThunderbirdCalendarsOnDisk, AFileThatFailsPartwayIsRefusedAloneWithNoneOfItsItems) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    test::writeFile(home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=broken\nIsRelative=1\nPath=aaa.broken\nDefault=1\n\n"
                    "[Profile1]\nName=fine\nIsRelative=1\nPath=bbb.fine\n");
    for (const char* name : {"aaa.broken", "bbb.fine"}) {
        const fs::path profile = home / ".thunderbird" / name;
        fs::create_directories(profile / "calendar-data");
        test::writeFile(profile / "prefs.js", "user_pref(\"calendar.registry.c1.type\", \"storage\");\n");
        const std::string uid = std::string(name) == "aaa.broken" ? "alpha-" : "beta-";
        SQLiteDatabase db((profile / "calendar-data/local.sqlite").string(), false);
        db.exec("CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
                "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, "
                "recurrence_id_tz TEXT)");
        db.exec("CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT)");
        for (int n = 0; n < 3; ++n) {
            db.execute("INSERT INTO cal_events VALUES ('c1', ?, 'Termin', 0, ?, ?, 'UTC', 'UTC', NULL, NULL)",
                       {SQLiteValue::text(uid + std::to_string(n)),
                        SQLiteValue::integer(1'777'626'000'000'000 + n * 3'600'000'000LL),
                        SQLiteValue::integer(1'777'629'600'000'000 + n * 3'600'000'000LL)});
            db.execute("INSERT INTO cal_todos VALUES ('c1', ?, 'Aufgabe')", {SQLiteValue::text(uid + "task" + std::to_string(n))});
        }
    }
    {
        // The broken file's tasks: their page overwritten, so that SQLite
        // fails only once its events were read.
        const std::string path = (home / ".thunderbird/aaa.broken/calendar-data/local.sqlite").string();
        std::int64_t page = 0;
        std::int64_t size = 0;
        {
            SQLiteDatabase db(path, true);
            page = db.query("SELECT rootpage FROM sqlite_master WHERE name = 'cal_todos'").at(0)[0].int64Value().value_or(0);
            size = db.query("PRAGMA page_size").at(0)[0].int64Value().value_or(0);
        }
        ASSERT_GT(page, 1);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((page - 1) * size);
        const std::string garbage(static_cast<std::size_t>(size), '\xff');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        ASSERT_TRUE(file.good());
    }

    auto counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context =
        test::diskSourceContext(home, dir / "staging", [counter] { return "c" + std::to_string(++*counter); });
    context.dateStart = "2026-01-01";
    context.dateEnd = "2026-12-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});
    std::vector<std::string> refused;
    std::set<std::string> collected;
    for (const ManifestEntry& e : out.entries) {
        if (std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) != e.flags.end())
            refused.push_back(e.locator);
        else if (e.source.kind == "calendar_event")
            collected.insert(e.locator);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused.front().find("aaa.broken"), std::string::npos) << refused.front();
    EXPECT_EQ(collected.size(), 6u);  // the fine file's three events and three tasks
    for (const std::string& locator : collected) EXPECT_EQ(locator.find("alpha"), std::string::npos) << locator;
    for (const SeenItem& item : out.seenNotListed) EXPECT_EQ(item.locator.find("alpha"), std::string::npos) << item.locator;
    bool unlisted = false;
    for (const UnlistedItems& item : out.unlisted) unlisted = unlisted || item.prefix.find("aaa.broken") != std::string::npos;
    EXPECT_TRUE(unlisted);
}

}  // namespace
}  // namespace orvo
