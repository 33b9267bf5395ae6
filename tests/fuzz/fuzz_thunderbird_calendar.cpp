// Rows of a Thunderbird calendar of hostile values, in the tables Thunderbird
// keeps (in memory): every object the reader makes of them is one iCalendar
// object libical reads back, with every VTIMEZONE it holds usable as a zone,
// a VTIMEZONE for every TZID it names, and no date or time of any property
// outside years 1 to 9999; and each object, read or refused, has a locator
// no other has. Each calendar id and UID of the events, and of the tasks,
// as stored (ids that differ only in a byte that is not UTF-8 are two), is
// one object: none joined with another, none lost.
//
// The input: records split by 0x1E, fields by 0x1F; a record's first field
// names its table ("e" events, "t" tasks, "p" properties, "a" parameters,
// "r" rules, "l" alarms, "n" attendees), the rest are its columns in order.
// A field that is a whole decimal number is written as an integer, else as text.

#include <libical/ical.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/ThunderbirdCalendars.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "FuzzSQLiteRows.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"

namespace {

constexpr const char* schema[] = {
    "CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, event_start INTEGER, "
    "event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, "
    "privacy TEXT, ical_status TEXT, priority INTEGER, event_stamp INTEGER, time_created INTEGER, "
    "last_modified INTEGER)",
    "CREATE TABLE cal_todos (cal_id TEXT, id TEXT, title TEXT, flags INTEGER, todo_entry INTEGER, todo_due INTEGER, "
    "todo_completed INTEGER, todo_complete INTEGER, todo_entry_tz TEXT, todo_due_tz TEXT, recurrence_id INTEGER, "
    "recurrence_id_tz TEXT)",
    "CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, cal_id TEXT)",
    "CREATE TABLE cal_parameters (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, key1 TEXT, key2 TEXT, value TEXT)",
    "CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT)",
    "CREATE TABLE cal_alarms (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, icalString TEXT)",
    "CREATE TABLE cal_attendees (item_id TEXT, recurrence_id INTEGER, cal_id TEXT, icalString TEXT)",
};

// The table a record's first field names and how many columns it fills.
const orvo::fuzz::SQLiteTables tables = {
    {'e', {"cal_events", 16}},     {'t', {"cal_todos", 12}},    {'p', {"cal_properties", 5}},
    {'a', {"cal_parameters", 6}},  {'r', {"cal_recurrence", 3}}, {'l', {"cal_alarms", 4}},
    {'n', {"cal_attendees", 4}},
};

// No date or time in the text has a year of five digits or more, or year 0:
// no value of a date property (or one typed as a date), no rule's UNTIL
// (libical reads such a value as something else, or not at all).
void checkYears(const std::string& text) {
    static const std::vector<std::string> dated = {"DTSTART", "DTEND", "DUE", "EXDATE", "RDATE", "RECURRENCE-ID",
                                                   "COMPLETED", "CREATED", "LAST-MODIFIED", "DTSTAMP", "TRIGGER"};
    const auto upper = [](std::string word) {
        for (char& c : word)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return word;
    };
    for (const std::string& line : orvo::ContentLine::unfold(text)) {
        const orvo::ContentLine::Parts parts = orvo::ContentLine::split(line);
        const std::string name = upper(parts.name);
        const std::string type = upper(orvo::ContentLine::unquoted(parts.parameter("VALUE").value_or("")));
        std::vector<std::string> values;
        if (name == "RRULE" || name == "EXRULE") {
            const std::string rule = upper(parts.value);
            for (std::size_t at = rule.find("UNTIL="); at != std::string::npos; at = rule.find("UNTIL=", at + 1))
                values.push_back(rule.substr(at + 6));
        } else if (std::find(dated.begin(), dated.end(), name) != dated.end() || type == "DATE" ||
                   type == "DATE-TIME" || type == "PERIOD") {
            for (std::size_t at = 0; at <= parts.value.size();) {
                const std::size_t end = std::min(parts.value.find_first_of(",/", at), parts.value.size());
                values.push_back(parts.value.substr(at, end - at));
                at = end + 1;
            }
        }
        for (const std::string& value : values) {
            std::size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
            if (digits > 8 || (digits == 8 && value.compare(0, 4, "0000") == 0)) __builtin_trap();
        }
    }
}

void checkTime(icalcomponent* component, icalproperty_kind kind) {
    for (icalproperty* p = icalcomponent_get_first_property(component, kind); p;
         p = icalcomponent_get_next_property(component, kind)) {
        icalvalue* value = icalproperty_get_value(p);
        if (!value || icalvalue_isa(value) != ICAL_DATETIME_VALUE) continue;
        const icaltimetype t = icalvalue_get_datetime(value);
        if (t.year < 1 || t.year > 9999) __builtin_trap();
    }
}

// libical reads the text as one calendar object; its zones are zones.
void readBack(const std::string& text) {
    // A NUL would end the text for libical and many other readers.
    if (text.find('\0') != std::string::npos) __builtin_trap();
    checkYears(text);
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (!root || icalcomponent_isa(root) != ICAL_VCALENDAR_COMPONENT) __builtin_trap();
    std::vector<std::string> defined;
    for (icalcomponent* zone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); zone;
         zone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
        icaltimezone* rules = icaltimezone_new();
        if (!icaltimezone_set_component(rules, icalcomponent_new_clone(zone))) __builtin_trap();
        if (const char* tzid = icaltimezone_get_tzid(rules)) defined.emplace_back(tzid);
        icaltimezone_free(rules, 1);
    }
    // Every TZID the object names is defined in it.
    for (const std::string& tzid : orvo::ICalendarEvent::zoneIDs(text))
        if (std::find(defined.begin(), defined.end(), tzid) == defined.end()) __builtin_trap();
    for (const icalcomponent_kind kind : {ICAL_VEVENT_COMPONENT, ICAL_VTODO_COMPONENT})
        for (icalcomponent* item = icalcomponent_get_first_component(root, kind); item;
             item = icalcomponent_get_next_component(root, kind))
            for (const icalproperty_kind time : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DUE_PROPERTY,
                                                 ICAL_RECURRENCEID_PROPERTY})
                checkTime(item, time);
    icalcomponent_free(root);
    icalerror_clear_errno();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    orvo::SQLiteDatabase db(":memory:", false);
    for (const char* sql : schema) db.execute(sql);
    orvo::fuzz::insertRows(db, input, tables);
    const orvo::ThunderbirdCalendars::Items items =
        orvo::ThunderbirdCalendars::read(db, "fuzz", {{"c1", "Kalender"}});
    // Each object, read or refused, under a locator of its own.
    std::set<std::string> locators;
    for (const orvo::CalendarEvent& event : items.events) {
        if (!event.storedText) __builtin_trap();
        readBack(*event.storedText);
        if (!locators.insert(orvo::CalendarSource::locator(event)).second) __builtin_trap();
    }
    for (const orvo::CalendarListItem& task : items.tasks) {
        readBack(task.storedText);
        if (!locators.insert(orvo::CalendarSource::locator(task)).second) __builtin_trap();
    }
    for (const orvo::PIMStoreFailure& refused : items.refused) {
        if (refused.code.empty()) __builtin_trap();
        if (!locators.insert(refused.locator).second) __builtin_trap();
    }
    // The ids' bytes as the file holds them; a missing id reads as empty.
    const auto objects = [&](const std::string& table) {
        return db
            .query("SELECT COUNT(*) FROM (SELECT DISTINCT COALESCE(CAST(cal_id AS BLOB), X''), "
                   "COALESCE(CAST(id AS BLOB), X'') FROM " + table + ")")
            .at(0)
            .at(0)
            .int64Value()
            .value_or(-1);
    };
    if (static_cast<std::int64_t>(items.events.size() + items.tasks.size() + items.refused.size()) !=
        objects("cal_events") + objects("cal_todos"))
        __builtin_trap();
    return 0;
}
