// Lines Thunderbird keeps beside an item's own columns (rules, dates,
// alarms, properties with their parameters), read from a real SQLite
// database in Thunderbird's tables: a time outside years 1 to 9999 anywhere
// in them refuses the item alone ("EOVERFLOW"), and so does a TZID that
// neither the system nor Thunderbird defines ("EBADMSG"); nothing staged
// holds either. Items beside it are read as ever.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/ThunderbirdCalendars.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"

namespace orvo {
namespace {

// Six tables in Thunderbird's layout. They are created afresh in an in-memory database for each
// read, so no case sees another's rows.
constexpr const char* schema[] = {
    "CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
    "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, "
    "event_stamp INTEGER)",
    "CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, todo_entry INTEGER, todo_due INTEGER, "
    "todo_completed INTEGER, todo_complete INTEGER, todo_entry_tz TEXT, todo_due_tz TEXT, recurrence_id INTEGER, "
    "recurrence_id_tz TEXT)",
    "CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, cal_id TEXT)",
    "CREATE TABLE cal_parameters (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, key1 TEXT, key2 TEXT, value TEXT)",
    "CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT)",
    "CREATE TABLE cal_alarms (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, icalString TEXT)",
};

constexpr std::int64_t may2026 = 1'777'626'000'000'000;  // 2026-05-01T09:00:00Z in microseconds

struct Row {
    std::string table;  // "recurrence", "alarm", "property" (key, value) or "parameter" (property, name, value)
    std::vector<std::string> values;
};

// A calendar holding the item "item@example.org" (an event, or a task when
// `task`) with the given rows, and a neighbour with none.
ThunderbirdCalendars::Items readWith(const std::vector<Row>& rows, bool task = false) {
    SQLiteDatabase db(":memory:", false);
    for (const char* sql : schema) db.execute(sql);
    // The end is one hour after the start: 3,600,000,000 microseconds is 3,600 seconds.
    const std::vector<SQLiteValue> times = {SQLiteValue::integer(may2026), SQLiteValue::integer(may2026 + 3'600'000'000)};
    for (const char* uid : {"item@example.org", "neighbour@example.org"}) {
        // Only the item becomes a task when asked. The neighbour stays an event, which is why a
        // refused task still leaves one event.
        if (task && std::string(uid) == "item@example.org") {
            db.execute("INSERT INTO cal_todos (cal_id, id, title, flags, todo_due, todo_due_tz) "
                       "VALUES ('c1', ?, 'Frist', 0, ?, 'Europe/Berlin')",
                       {SQLiteValue::text(uid), times[0]});
            continue;
        }
        db.execute("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, "
                   "event_end_tz) VALUES ('c1', ?, 'Termin', 0, ?, ?, 'Europe/Berlin', 'Europe/Berlin')",
                   {SQLiteValue::text(uid), times[0], times[1]});
    }
    const SQLiteValue item = SQLiteValue::text("item@example.org");
    for (const Row& row : rows) {
        // The item's id binds the first placeholder, so row.values fill the rest in order. A
        // property row gives key and value; a parameter row gives property key, parameter name and
        // value.
        std::vector<SQLiteValue> values{item};
        for (const std::string& value : row.values) values.push_back(SQLiteValue::text(value));
        // A table name matching none of these adds nothing.
        if (row.table == "recurrence") db.execute("INSERT INTO cal_recurrence VALUES (?, 'c1', ?)", values);
        if (row.table == "alarm") db.execute("INSERT INTO cal_alarms (item_id, cal_id, icalString) VALUES (?, 'c1', ?)", values);
        if (row.table == "property") db.execute("INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES (?, ?, ?, 'c1')", values);
        if (row.table == "parameter")
            db.execute("INSERT INTO cal_parameters (item_id, key1, key2, value, cal_id) VALUES (?, ?, ?, ?, 'c1')", values);
    }
    // The profile path given here becomes part of every identifier checked below.
    return ThunderbirdCalendars::read(db, "thunderbird/p");
}

// Every TZID the text names has its VTIMEZONE, libical reads it whole, and
// no date-time in it has a year of five digits.
void expectWhole(const std::string& text) {
    // A null root means libical could not parse the stored text at all.
    icalcomponent* root = icalparser_parse_string(text.c_str());
    ASSERT_NE(root, nullptr) << text;
    std::set<std::string> defined;
    for (icalcomponent* zone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); zone;
         zone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT))
        defined.insert(icalproperty_get_tzid(icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY)));
    icalcomponent_free(root);
    // Every zone the text refers to must be among those defined.
    for (const std::string& tzid : ICalendarEvent::zoneIDs(text)) EXPECT_TRUE(defined.contains(tzid)) << tzid << "\n" << text;
    // Nine or more digits before a T, after a colon, comma, slash or equals sign, means a year of
    // five or more digits: 121100525T165320Z has 12110 plus month and day.
    EXPECT_FALSE(std::regex_search(text, std::regex("[:,/=][0-9]{9,}T"))) << text;
}

TEST(ThunderbirdCalendarsKeptLines, FarYearsAndUndefinedZonesRefuseTheirItemAlone) {
    struct Case {
        std::string what;
        std::vector<Row> rows;
        std::string refused;  // the item's code; empty: it is read
    };
    // Year 12110, month 05, day 25, so nine digits stand before the T.
    const std::string far = "121100525T165320Z";
    // The refused cases place a date-time in each kept line: RDATE, an EXDATE list, RRULE UNTIL,
    // the end of a PERIOD, a DATE value, DTSTAMP, a snooze property, an X- property typed
    // DATE-TIME by a parameter row, and an absolute alarm trigger. Year 0 is refused as well as
    // 12110. A TZID is undefined even when folded or given as a parameter. A zone the system
    // knows, or digits in a text property, are read.
    const std::vector<Case> cases = {
        {"an RDATE in year 12110", {{"recurrence", {"RDATE:" + far}}}, "EOVERFLOW"},
        {"an EXDATE among others", {{"recurrence", {"EXDATE:20260508T070000Z," + far}}}, "EOVERFLOW"},
        {"a rule ending in year 12110", {{"recurrence", {"RRULE:FREQ=WEEKLY;UNTIL=" + far}}}, "EOVERFLOW"},
        {"a period ending in year 12110", {{"recurrence", {"RDATE;VALUE=PERIOD:20260601T090000Z/" + far}}}, "EOVERFLOW"},
        {"a date in year 12110", {{"recurrence", {"RDATE;VALUE=DATE:121100525"}}}, "EOVERFLOW"},
        {"a DTSTAMP property", {{"property", {"DTSTAMP", far}}}, "EOVERFLOW"},
        {"a snooze time", {{"property", {"X-MOZ-SNOOZE-TIME-1777626000000000", far}}}, "EOVERFLOW"},
        {"a property typed as a date-time",
         {{"property", {"X-KANZLEI-FRIST", far}}, {"parameter", {"X-KANZLEI-FRIST", "VALUE", "DATE-TIME"}}},
         "EOVERFLOW"},
        {"an alarm at a time in year 12110",
         {{"alarm", {"BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:" + far + "\r\nEND:VALARM"}}},
         "EOVERFLOW"},
        {"an RDATE in year 0", {{"recurrence", {"RDATE:00000525T165320Z"}}}, "EOVERFLOW"},
        {"an EXDATE in a zone nobody defines", {{"recurrence", {"EXDATE;TZID=Kanzlei/Unbekannt:20260508T090000"}}},
         "EBADMSG"},
        {"a folded RDATE in a zone nobody defines",
         {{"recurrence", {"RDATE;TZID=\"Kanzlei/\r\n Unbekannt\":20260508T090000"}}}, "EBADMSG"},
        {"a property in a zone nobody defines",
         {{"property", {"X-KANZLEI-FRIST", "20260508T090000"}}, {"parameter", {"X-KANZLEI-FRIST", "TZID", "Kanzlei/Unbekannt"}}},
         "EBADMSG"},
        // Read as ever.
        {"an RDATE and an EXDATE in range", {{"recurrence", {"RDATE:20260525T165320Z"}}, {"recurrence", {"EXDATE:20260508T070000Z"}}}, ""},
        {"a rule ending in the last year", {{"recurrence", {"RRULE:FREQ=YEARLY;UNTIL=99991231T235959Z"}}}, ""},
        // No occurrence at all: the store's object still, kept as Evolution's is.
        {"a rule ending before its start", {{"recurrence", {"RRULE:FREQ=DAILY;UNTIL=20260401T000000Z"}}}, ""},
        {"a rule whose only start is excluded",
         {{"recurrence", {"RRULE:FREQ=DAILY;COUNT=1"}}, {"recurrence", {"EXDATE:20260501T090000Z"}}}, ""},
        {"an EXDATE in a zone the system knows", {{"recurrence", {"EXDATE;TZID=America/New_York:20260508T090000"}}}, ""},
        {"an EXDATE in the item's own zone, quoted", {{"recurrence", {"EXDATE;TZID=\"Europe/Berlin\":20260508T090000"}}}, ""},
        {"an alarm before the start", {{"alarm", {"BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM"}}}, ""},
        {"a long text property that is no date", {{"property", {"X-KANZLEI-AKTE", "121100525"}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ThunderbirdCalendars::Items items = readWith(c.rows);
        std::vector<PIMStoreFailure> refused;
        // A refused item is named eventkit: followed by profile, calendar and uid.
        if (!c.refused.empty()) refused.push_back({"eventkit:thunderbird/p/c1/item@example.org", c.refused});
        EXPECT_EQ(items.refused, refused);
        // Refusal removes only that item, so the neighbour remains as the one event.
        EXPECT_EQ(items.events.size(), c.refused.empty() ? 2u : 1u);
        // Skips the per-event checks once the count is already wrong, so failures do not pile up.
        if (items.events.size() != (c.refused.empty() ? 2u : 1u)) continue;
        for (const CalendarEvent& event : items.events) {
            if (!c.refused.empty()) {
                // With the item refused, the one event left must be the neighbour.
                EXPECT_EQ(event.identifier, "thunderbird/p/c1/neighbour@example.org");
            }
            // Every event read carries its stored text, including one whose rule yields no
            // occurrence, and expectWhole checks that text's zones and year widths.
            ASSERT_TRUE(event.storedText.has_value());
            expectWhole(*event.storedText);
        }
    }
    // A task the same.
    for (const auto& [row, code] : std::vector<std::pair<Row, std::string>>{
             {{"recurrence", {"RDATE:" + far}}, "EOVERFLOW"},
             {{"recurrence", {"EXDATE;TZID=Kanzlei/Unbekannt:20260508T090000"}}, "EBADMSG"}}) {
        // A refused task is named under tasks/ and leaves the task list empty, while the neighbour
        // is still read as an event.
        const ThunderbirdCalendars::Items items = readWith({row}, true);
        EXPECT_EQ(items.refused, (std::vector<PIMStoreFailure>{{"eventkit:tasks/thunderbird/p/c1/item@example.org", code}}));
        EXPECT_TRUE(items.tasks.empty());
        ASSERT_EQ(items.events.size(), 1u);
    }
}

}  // namespace
}  // namespace orvo
