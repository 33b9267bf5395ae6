#include "OrvoCollectorAgent/Sources/ThunderbirdCalendars.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "OrvoCollectorAgent/Sources/EKCalendarAdapter.h"
#include "OrvoCollectorAgent/Sources/SQLiteQueryCopy.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"
#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "OrvoCollectorAgent/Sources/ThunderbirdAddressBooks.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Formats/CalendarZone.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// A profile's calendars: its local ones, and the copies Thunderbird keeps
// of its network calendars (CalDAV and the like), in the same tables.
bool isCalendarStore(const std::string& path) {
    return path == "calendar-data/local.sqlite" || path == "calendar-data/cache.sqlite";
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A time outside years 1 to 9999: no DATE-TIME and no manifest time holds it.
struct TimeOutOfRange : std::range_error {
    TimeOutOfRange() : std::range_error("a time outside years 1 to 9999") {}
    static constexpr const char* code = "EOVERFLOW";
};

// A line Thunderbird keeps that would break the object it goes into (a
// BEGIN without its END, or an END of a component it did not open).
struct MalformedItem : std::runtime_error {
    MalformedItem() : std::runtime_error("a kept line breaks its object") {}
    static constexpr const char* code = "EBADMSG";
};

constexpr std::int64_t firstSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t lastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

std::int64_t secondsOf(std::int64_t micros) {
    const std::int64_t seconds = micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
    if (seconds < firstSecond || seconds > lastSecond) throw TimeOutOfRange();
    return seconds;
}

CalendarTime fromMicroseconds(std::int64_t value) {
    secondsOf(value);
    return CalendarTime(std::chrono::microseconds(value));
}

// A zone as a time's zone column names it: "UTC", "floating", an Olson
// name, or (for a zone Thunderbird does not know by name) the whole
// VTIMEZONE it was given.
struct Zone {
    bool utc = false;
    bool floating = false;
    std::string tzid;                   // as written in TZID parameters
    std::optional<CalendarZone> rules;  // none: a zone nothing here knows, written in UTC
    // A stored definition that reads back neither whole nor by a TZID the
    // system knows: its times are written in UTC, the text goes to the record.
    std::optional<std::string> unread;
};

// The TZID a VTIMEZONE text names (names and parameters in any case), for
// a definition libical cannot take whole.
std::string storedTZID(const std::string& text);

class Zones {
public:
    const Zone& of(const std::string& column) {
        if (const auto found = byColumn_.find(column); found != byColumn_.end()) return found->second;
        Zone zone;
        if (column == "UTC" || column == "utc" || column == "Etc/UTC" || column == "Z") {
            zone.utc = true;
        } else if (column == "floating" || column.empty()) {
            zone.floating = true;
        } else if (upper(column.substr(0, 15)) == "BEGIN:VTIMEZONE") {
            // Thunderbird's own definition where it reads back whole; else
            // the system's zone of its TZID; else UTC.
            if (auto stored = CalendarZone::stored(column)) {
                zone.tzid = stored->tzid();
                stored_.emplace(zone.tzid, stored->definition());
                zone.rules = std::move(stored);
            } else if (const std::string tzid = storedTZID(column); !tzid.empty()) {
                if (auto system = CalendarZone::system(tzid)) {
                    zone.tzid = tzid;
                    zone.rules = std::move(system);
                }
            }
            if (!zone.rules) zone.unread = column;
        } else {
            zone.tzid = column;
            zone.rules = CalendarZone::system(column);
        }
        return byColumn_.emplace(column, std::move(zone)).first->second;
    }

    // The VTIMEZONE for a TZID an object names: Thunderbird's own where it
    // keeps one whole, else the system's; empty when neither knows the zone.
    std::string definition(const std::string& tzid) {
        if (const auto found = stored_.find(tzid); found != stored_.end()) return found->second;
        if (const auto found = system_.find(tzid); found != system_.end()) return found->second;
        return system_.emplace(tzid, ICalendarEvent::zoneDefinition(tzid)).first->second;
    }

private:
    std::map<std::string, Zone> byColumn_;
    std::map<std::string, std::string> stored_;
    std::map<std::string, std::string> system_;
};

// A time Thunderbird keeps (microseconds since 1970 and its zone) as a
// property's parameters and value: in UTC, as a floating time or date, or
// in its own zone with its TZID, at its wall-clock time there. A zone
// nothing here knows is written in UTC. Throws TimeOutOfRange.
std::string tbTime(std::int64_t micros, const Zone& zone, bool date) {
    std::int64_t seconds = secondsOf(micros);
    std::string prefix = ":";
    std::string suffix;
    if (!zone.utc && !zone.floating) {
        if (!zone.rules) {
            suffix = "Z";
        } else {
            seconds += zone.rules->offset(seconds);
            prefix = ";TZID=" + ContentLine::quoteParameter(zone.tzid) + ":";
        }
    } else if (zone.utc && !date) {
        suffix = "Z";
    }
    if (seconds < firstSecond || seconds > lastSecond) throw TimeOutOfRange();
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds(seconds)};
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> clock{at - day};
    char text[64];
    if (date) {
        std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        return ";VALUE=DATE:" + std::string(text);
    }
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return prefix + text + suffix;
}

// An all-day time Thunderbird keeps (its date at midnight in its zone,
// floating as a rule) as the instant the day starts on this computer, as
// every store's all-day events start. Throws TimeOutOfRange.
CalendarTime localDayStart(std::int64_t micros, const Zone& zone, const SystemTimeZone& local) {
    std::int64_t seconds = secondsOf(micros);
    if (!zone.utc && !zone.floating && zone.rules) seconds += zone.rules->offset(seconds);
    constexpr std::int64_t day = 86'400;
    const std::int64_t midnight = (seconds >= 0 ? seconds / day : (seconds - day + 1) / day) * day;
    return CalendarTime(std::chrono::seconds(local.startOfDay(midnight)));
}

// The numbers of a BY... list; none when one is not a number.
std::vector<std::int64_t> numberList(const std::string& text) {
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        out.push_back(std::stoll(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// An UNTIL value ("yyyymmdd", with "Thhmmss" and "Z" or not) as a time, its
// fields taken as UTC.
std::optional<CalendarTime> untilOf(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) < 3)
        return std::nullopt;
    if (year < 1) throw TimeOutOfRange();
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return CalendarTime(sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second));
}

// The record's form of an RRULE value Thunderbird keeps.
CalendarRecurrence ruleOf(const std::string& value) {
    CalendarRecurrence rule("");
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t end = std::min(value.find(';', at), value.size());
        const std::string part = value.substr(at, end - at);
        const std::size_t equals = part.find('=');
        if (equals != std::string::npos) {
            const std::string name = upper(part.substr(0, equals));
            const std::string item = part.substr(equals + 1);
            try {
                if (name == "FREQ") rule.frequency = item;
                if (name == "INTERVAL") rule.interval = std::stoll(item);
                if (name == "COUNT") rule.count = std::stoll(item);
                if (name == "UNTIL") rule.until = untilOf(item);
                if (name == "BYMONTHDAY") rule.byMonthDay = numberList(item);
                if (name == "BYMONTH") rule.byMonth = numberList(item);
                if (name == "BYYEARDAY") rule.byYearDay = numberList(item);
                if (name == "BYWEEKNO") rule.byWeekNo = numberList(item);
                if (name == "BYSETPOS") rule.bySetPos = numberList(item);
                if (name == "BYDAY") {
                    std::size_t from = 0;
                    while (from <= item.size()) {
                        const std::size_t to = std::min(item.find(',', from), item.size());
                        const std::string day = item.substr(from, to - from);
                        const std::size_t letters = day.size() >= 2 ? day.size() - 2 : 0;
                        CalendarRecurrence::Weekday weekday{std::nullopt, upper(day.substr(letters))};
                        if (letters > 0) weekday.week = std::stoll(day.substr(0, letters));
                        rule.byDay.push_back(std::move(weekday));
                        from = to + 1;
                    }
                }
            } catch (const std::logic_error&) {
                // A part that is not a number leaves the rule without it.
            }
        }
        at = end + 1;
    }
    return rule;
}

// A line Thunderbird keeps: its name and parameter names in capitals, the
// parameters' values without their quotes, and its value.
struct ParsedLine {
    std::string name;
    std::map<std::string, std::string> parameters;
    std::string value;
};

ParsedLine parseLine(const std::string& line) {
    const ContentLine::Parts parts = ContentLine::split(line);
    ParsedLine out;
    out.name = upper(parts.name);
    for (const auto& [name, value] : parts.parameters) out.parameters[upper(name)] = ContentLine::unquoted(value);
    out.value = parts.value;
    return out;
}

std::string storedTZID(const std::string& text) {
    for (const std::string& line : ContentLine::unfold(text)) {
        const ParsedLine parsed = parseLine(line);
        if (parsed.name == "TZID") return parsed.value;
    }
    return {};
}

// A line Thunderbird keeps whose dates or times lie outside years 1 to 9999
// (year 0, or a year of five digits or more, as in "121100525T165320Z"):
// refused as the item's own times are.
void checkYears(const ParsedLine& line) {
    static const std::set<std::string> dated{"DTSTART",     "DTEND",         "DUE",          "EXDATE",
                                             "RDATE",       "RECURRENCE-ID", "COMPLETED",    "CREATED",
                                             "LAST-MODIFIED", "DTSTAMP",     "TRIGGER",      "ACKNOWLEDGED",
                                             "X-MOZ-LASTACK"};
    const auto type = line.parameters.find("VALUE");
    const std::string valueType = type == line.parameters.end() ? std::string() : upper(type->second);
    std::vector<std::string> values;
    if (line.name == "RRULE" || line.name == "EXRULE") {
        const std::string value = upper(line.value);
        for (std::size_t at = value.find("UNTIL="); at != std::string::npos; at = value.find("UNTIL=", at + 1))
            values.push_back(value.substr(at + 6));
    } else if (dated.contains(line.name) || line.name.rfind("X-MOZ-SNOOZE-TIME", 0) == 0 || valueType == "DATE" ||
               valueType == "DATE-TIME" || valueType == "PERIOD") {
        // A list of dates, times or periods (a start and an end or a length).
        std::size_t at = 0;
        while (at <= line.value.size()) {
            const std::size_t end = std::min(line.value.find_first_of(",/", at), line.value.size());
            values.push_back(line.value.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const std::string& value : values) {
        const std::size_t digits = std::min(value.find_first_not_of("0123456789"), value.size());
        if (digits > 8 || (digits == 8 && value.compare(0, 4, "0000") == 0)) throw TimeOutOfRange();
    }
}

// A participant in the calendar store's own numbering, so that the mapping
// (roles, answers, the mailto address) is the one every calendar store gets.
CalendarAttendee participant(const ParsedLine& line) {
    EventKitParticipant p;
    p.url = line.value;
    if (const auto cn = line.parameters.find("CN"); cn != line.parameters.end()) p.name = cn->second;
    const auto param = [&](const char* name) {
        const auto found = line.parameters.find(name);
        return found == line.parameters.end() ? std::string() : upper(found->second);
    };
    const std::string role = param("ROLE");
    p.participantRole = role == "CHAIR" ? 3 : role == "OPT-PARTICIPANT" ? 2 : role == "NON-PARTICIPANT" ? 4 : 1;
    const std::string answer = param("PARTSTAT");
    p.participantStatus = answer == "ACCEPTED"    ? 2
                          : answer == "DECLINED"  ? 3
                          : answer == "TENTATIVE" ? 4
                          : answer == "DELEGATED" ? 5
                                                  : 1;
    return EKCalendarAdapter::attendee(p);
}

// CATEGORIES as Thunderbird keeps them: one text, the categories joined by
// commas, a comma within one escaped with a backslash.
std::vector<std::string> categoryList(const std::string& value) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            out.back() += value[++i];
        } else if (value[i] == ',') {
            out.emplace_back();
        } else {
            out.back() += value[i];
        }
    }
    return out;
}

// The property names that must not be a content line's name.
std::string propertyName(const std::string& key) {
    std::string out;
    for (const char c : key)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
    return upper(out);
}

// An item's rows besides its own: its properties with their parameters, and
// the lines Thunderbird keeps as text (rules, attendees, alarms, relations,
// attachments).
struct ItemRows {
    struct Property {
        std::string name;
        std::string value;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    std::vector<Property> properties;
    std::vector<std::string> lines;
};
// The statement's next row (the text of the columns `storedText` lists as
// stored, as SQLiteDatabase::query gives them); none once it is done. A
// calendar's rows are read one at a time.
std::optional<SQLiteRow> nextRow(Statement& statement, const std::set<int>& storedText = {}) {
    sqlite3_stmt* stmt = statement.stmt();
    if (!stmt) throw SQLiteError(SQLITE_MISUSE);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw SQLiteError(rc);
    const int n = sqlite3_column_count(stmt);
    SQLiteRow row;
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                const int size = sqlite3_column_bytes(stmt, c);
                if (!p) {
                    row.emplace_back();
                    break;
                }
                const std::string_view bytes(p, size > 0 ? static_cast<std::size_t>(size) : 0);
                row.emplace_back(storedText.contains(c) ? std::string(bytes) : UTF8::lossy(bytes));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
                const int size = sqlite3_column_bytes(stmt, c);
                row.emplace_back(!p || size < 1 ? Bytes{} : Bytes(p, p + size));
                break;
            }
            default: row.emplace_back(); break;
        }
    }
    return row;
}

// The bytes an id sorts and groups by: a text's own bytes, anything else
// none (as the readers' keys take them), so that the rows of one item come
// together and in the same order in every table.
std::string idOrder(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") = 'text' THEN CAST(" + column + " AS BLOB) ELSE X'' END";
}

// One table's rows for item after item, in the items' order: a calendar of
// many thousand items is walked one row at a time, never held whole.
class RowCursor {
public:
    RowCursor(SQLiteDatabase& db, const std::string& sql) : statement_(db.prepare(sql)) { advance(); }

    // Each row of the calendar's item `uid` in turn (the rows of items before
    // it, which no event or task of this walk asks for, are passed over).
    template <class Visit>
    void take(const std::string& cal, const std::string& uid, Visit&& visit) {
        while (row_ && std::tie(cal_, uid_) < std::tie(cal, uid)) advance();
        while (row_ && cal_ == cal && uid_ == uid) {
            visit(*row_);
            advance();
        }
    }

private:
    void advance() {
        row_ = nextRow(statement_, {0, 1});
        if (!row_) return;
        cal_ = (*row_)[0].textValue().value_or("");
        uid_ = (*row_)[1].textValue().value_or("");
    }
    Statement statement_;
    std::optional<SQLiteRow> row_;
    std::string cal_;
    std::string uid_;
};

// Where an item's rows besides its own are read from, item after item.
class ItemRowReader {
public:
    explicit ItemRowReader(SQLiteDatabase& db) {
        const auto select = [&](const std::string& table, const std::string& columns) -> std::optional<RowCursor> {
            const std::set<std::string> have = db.columns(table);
            if (!have.contains("item_id") || !have.contains("cal_id")) return std::nullopt;
            const std::string rid = have.contains("recurrence_id") ? "recurrence_id" : "NULL";
            return RowCursor(db, "SELECT cal_id, item_id, " + rid + ", " + columns + " FROM " + table + " ORDER BY " +
                                     idOrder("cal_id") + ", " + idOrder("item_id") + ", rowid");
        };
        if (const auto have = db.columns("cal_parameters"); have.contains("key1") && have.contains("key2"))
            parameters_ = select("cal_parameters", "key1, key2, CAST(value AS TEXT)");
        if (db.columns("cal_properties").contains("key"))
            properties_ = select("cal_properties", "key, CAST(value AS TEXT)");
        for (const char* table : {"cal_recurrence", "cal_attendees", "cal_alarms", "cal_relations", "cal_attachments"})
            if (db.columns(table).contains("icalString"))
                if (auto cursor = select(table, "icalString")) lines_.push_back(std::move(*cursor));
    }

    // The rows of one item, by its recurrence id ("" for none). Items are
    // asked for in the order their rows are read.
    std::map<std::string, ItemRows> of(const std::string& cal, const std::string& uid) {
        std::map<std::string, ItemRows> out;
        const auto ridOf = [](const SQLiteRow& row) {
            return row[2].isNull() ? std::string() : std::to_string(row[2].int64Value().value_or(0));
        };
        // Parameters by (recurrence id, property name).
        std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> parameters;
        if (parameters_)
            parameters_->take(cal, uid, [&](const SQLiteRow& row) {
                const auto property = row[3].textValue();
                const auto name = row[4].textValue();
                if (!property || !name) return;
                parameters[{ridOf(row), propertyName(*property)}].emplace_back(*name, row[5].textValue().value_or(""));
            });
        if (properties_)
            properties_->take(cal, uid, [&](const SQLiteRow& row) {
                const auto key = row[3].textValue();
                if (!key || propertyName(*key).empty()) return;
                const std::string rid = ridOf(row);
                const std::string name = propertyName(*key);
                ItemRows::Property property{name, row[4].textValue().value_or(""), {}};
                if (const auto found = parameters.find({rid, name}); found != parameters.end())
                    property.parameters = found->second;
                out[rid].properties.push_back(std::move(property));
            });
        for (RowCursor& cursor : lines_)
            cursor.take(cal, uid, [&](const SQLiteRow& row) {
                if (const auto text = row[3].textValue(); text && !text->empty()) out[ridOf(row)].lines.push_back(*text);
            });
        return out;
    }

private:
    std::optional<RowCursor> parameters_;
    std::optional<RowCursor> properties_;
    std::vector<RowCursor> lines_;
};

// One item's component: the lines made from its own columns, then its
// properties (each value escaped by its type) and the lines Thunderbird
// keeps, unfolded and folded again. A property its columns gave is not
// written twice.
class Component {
public:
    explicit Component(const std::string& kind) : kind_(kind) { text_ = "BEGIN:" + kind + "\r\n"; }

    void add(const std::string& name, const std::string& rest) {
        written_.insert(name);
        text_ += ContentLine::fold(name + rest);
    }

    void addRows(const ItemRows* rows) {
        if (!rows) return;
        for (const ItemRows::Property& property : rows->properties) {
            if (written_.contains(property.name)) continue;
            std::string line = property.name;
            std::string valueType;
            for (const auto& [name, value] : property.parameters) {
                const std::string parameter = propertyName(name);
                if (parameter.empty()) continue;
                if (parameter == "VALUE") valueType = upper(value);
                line += ";" + parameter + "=" + ContentLine::quoteParameter(value);
            }
            line += ":";
            checkYears(ParsedLine{property.name, {{"VALUE", valueType}}, property.value});
            if (property.name == "CATEGORIES" && valueType.empty()) {
                const std::vector<std::string> items = categoryList(property.value);
                for (std::size_t i = 0; i < items.size(); ++i)
                    line += (i ? "," : "") + ContentLine::escapeText(items[i]);
            } else {
                line += ICalendarEvent::propertyValue(property.name, property.value, valueType);
            }
            text_ += ContentLine::fold(line);
        }
        for (const std::string& kept : rows->lines) {
            std::string folded;
            std::vector<std::string> open;
            for (const std::string& line : ContentLine::unfold(kept)) {
                // No control character is part of a content line (a NUL
                // would end the text for many readers).
                const std::string clean = ContentLine::verbatim(line);
                if (clean.empty()) continue;
                folded += ContentLine::fold(clean);
                const ParsedLine parsed = parseLine(clean);
                checkYears(parsed);
                if (parsed.name == "BEGIN") open.push_back(upper(parsed.value));
                if (parsed.name == "END") {
                    if (open.empty() || open.back() != upper(parsed.value)) throw MalformedItem();
                    open.pop_back();
                }
            }
            if (!open.empty()) throw MalformedItem();
            text_ += folded;
        }
    }

    std::string finish() { return text_ + "END:" + kind_ + "\r\n"; }

private:
    std::string kind_;
    std::string text_;
    std::set<std::string> written_;
};

// The record's fields an item's rows give: where, what, and who.
void fillFromRows(CalendarEvent& event, const ItemRows* rows) {
    if (!rows) return;
    for (const ItemRows::Property& property : rows->properties) {
        if (property.name == "LOCATION") event.location = property.value;
        if (property.name == "DESCRIPTION") event.notes = property.value;
        if (property.name == "URL") event.url = property.value;
        if (property.name == "TRANSP") {
            const std::string value = upper(property.value);
            if (value == "TRANSPARENT") event.availability = "free";
            if (value == "OPAQUE") event.availability = "busy";
        }
    }
    for (const std::string& kept : rows->lines)
        for (const std::string& line : ContentLine::unfold(kept)) {
            const ParsedLine parsed = parseLine(ContentLine::verbatim(line));
            if (parsed.name == "ATTENDEE") event.attendees.push_back(participant(parsed));
            if (parsed.name == "ORGANIZER") event.organizer = participant(parsed);
            if (parsed.name == "RRULE") event.recurrence.push_back(ruleOf(parsed.value));
        }
}

// The whole object: the calendar's name, a VTIMEZONE for every TZID its
// parts name, then the parts (the series first, its edited occurrences after).
// A TZID that neither Thunderbird nor the system defines (one a kept line
// names) would leave its times to each reader's guess: throws MalformedItem.
std::string objectText(const std::vector<std::string>& parts, const std::optional<std::string>& calendarName,
                       Zones& zones) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(ICalendarEvent::productIDLine) + "\r\n";
    if (calendarName && !calendarName->empty())
        out += ContentLine::fold("X-WR-CALNAME:" + ContentLine::escapeText(*calendarName));
    std::string body;
    for (const std::string& part : parts) body += part;
    for (const std::string& tzid : ICalendarEvent::zoneIDs(body)) {
        const std::string& definition = zones.definition(tzid);
        if (definition.empty()) throw MalformedItem();
        out += definition;
    }
    return out + body + "END:VCALENDAR\r\n";
}

}  // namespace

namespace {

// The string values of one setting of every calendar in a profile's
// prefs.js ("calendar.registry.<id>.<setting>"), by the calendars' ids.
std::map<std::string, std::string> registry(const std::string& prefs, const std::string& setting) {
    std::map<std::string, std::string> out;
    std::istringstream in(prefs);
    constexpr std::string_view start = "user_pref(\"calendar.registry.";
    const std::string key = "." + setting + "\"";
    for (std::string line; std::getline(in, line);) {
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line.compare(begin, start.size(), start) != 0) continue;
        const std::size_t idStart = begin + start.size();
        const std::size_t quote = line.find('"', idStart);
        if (quote == std::string::npos || quote < key.size() - 1 ||
            line.compare(quote - (key.size() - 1), key.size(), key) != 0)
            continue;
        const std::string id = line.substr(idStart, quote - (key.size() - 1) - idStart);
        std::size_t at = line.find('"', quote + 1);
        if (at == std::string::npos || id.empty()) continue;
        // A JavaScript string: a backslash escapes the next character.
        std::string value;
        bool closed = false;
        for (++at; at < line.size(); ++at) {
            if (line[at] == '\\' && at + 1 < line.size()) {
                ++at;
                value += line[at] == 'n' ? '\n' : line[at];
            } else if (line[at] == '"') {
                closed = true;
                break;
            } else {
                value += line[at];
            }
        }
        if (closed) out[id] = value;
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> ThunderbirdCalendars::calendarNames(const std::string& prefs) {
    return registry(prefs, "name");
}

std::map<std::string, std::string> ThunderbirdCalendars::calendarTypes(const std::string& prefs) {
    return registry(prefs, "type");
}

namespace {

// An object while its rows are read (they come together): its parts, the
// event or task its first readable row made, its rows besides its own, and
// the reason it cannot be read, once one of its rows could not be.
template <class Item>
struct Pending {
    std::string cal;
    std::string uid;
    std::vector<std::string> parts;
    std::optional<Item> item;
    std::optional<std::string> failed;
    std::map<std::string, ItemRows> rows;

    const ItemRows* rowsOf(const std::string& rid) const {
        const auto found = rows.find(rid);
        return found == rows.end() ? nullptr : &found->second;
    }
};

// Reads the objects whose rows `sql` selects (calendar id and UID first, an
// object's rows together, ids as stored: two that differ in a byte that is
// not UTF-8 are two objects): each row is taken by `take` into its object,
// which `finish` is given once its last row is read. Whatever a row holds,
// a failure is its object's alone; SQLite's is the file's.
template <class Item, class Take, class Finish>
void readObjects(SQLiteDatabase& db, const std::string& sql, const Take& take, const Finish& finish) {
    Statement statement = db.prepare(sql);
    ItemRowReader itemRows(db);
    Pending<Item> object;
    bool first = true;
    while (const auto next = nextRow(statement, {0, 1})) {
        const SQLiteRow& row = *next;
        std::string rowCal = row[0].textValue().value_or("");
        std::string rowUID = row[1].textValue().value_or("");
        if (first || rowCal != object.cal || rowUID != object.uid) {
            if (!first) finish(object);
            first = false;
            object = Pending<Item>{};
            object.rows = itemRows.of(rowCal, rowUID);
            object.cal = std::move(rowCal);
            object.uid = std::move(rowUID);
        }
        try {
            take(object, row);
        } catch (const SQLiteError&) {
            throw;
        } catch (const TimeOutOfRange&) {
            if (!object.failed) object.failed = TimeOutOfRange::code;
        } catch (const MalformedItem&) {
            if (!object.failed) object.failed = MalformedItem::code;
        } catch (const std::exception&) {
            if (!object.failed) object.failed = "EINVAL";
        }
    }
    if (!first) finish(object);
}

}  // namespace

ThunderbirdCalendars::Items ThunderbirdCalendars::read(SQLiteDatabase& db, const std::string& calendarID,
                                                       const std::map<std::string, std::string>& names) {
    Items out;
    out.refused = read(
        db, calendarID, names, [&](CalendarEvent&& event) { out.events.push_back(std::move(event)); },
        [&](CalendarListItem&& task) { out.tasks.push_back(std::move(task)); });
    return out;
}

std::vector<PIMStoreFailure> ThunderbirdCalendars::read(SQLiteDatabase& db, const std::string& calendarID,
                                                        const std::map<std::string, std::string>& names,
                                                        const std::function<void(CalendarEvent&&)>& onEvent,
                                                        const std::function<void(CalendarListItem&&)>& onTask) {
    const auto nameOf = [&](const std::string& cal) -> std::optional<std::string> {
        const auto found = names.find(cal);
        if (found == names.end()) return std::nullopt;
        return found->second;
    };
    Zones zones;
    // Where an all-day event's days start.
    const SystemTimeZone localZone = SystemTimeZone::current();
    // An object: its calendar, whether it is a task (a UID an event of the
    // same calendar has is another object) and its UID.
    using ObjectKey = std::tuple<std::string, bool, std::string>;
    // The objects one of whose rows could not be read, with the reason.
    std::map<ObjectKey, std::pair<bool, std::string>> failed;  // task or event, code

    const std::set<std::string> columns = db.columns("cal_events");
    bool eventsReadable = true;
    for (const char* needed : {"cal_id", "id", "event_start", "event_end", "event_start_tz", "event_end_tz",
                               "recurrence_id", "recurrence_id_tz", "flags", "title"})
        if (!columns.contains(needed)) eventsReadable = false;
    const auto optional = [](const std::set<std::string>& have, const char* name) {
        return have.contains(name) ? std::string(name) : std::string("NULL");
    };
    const std::set<std::string> todoColumns = db.columns("cal_todos");
    const bool todosReadable = todoColumns.contains("cal_id") && todoColumns.contains("id");

    // Every zone the file's items name is known before any object is
    // written: an object's VTIMEZONE is Thunderbird's own definition of its
    // TZID wherever in the file Thunderbird keeps one.
    {
        std::vector<std::string> zoneColumns;
        if (eventsReadable)
            zoneColumns = {"SELECT event_start_tz FROM cal_events", "SELECT event_end_tz FROM cal_events",
                           "SELECT recurrence_id_tz FROM cal_events WHERE recurrence_id IS NOT NULL"};
        if (todosReadable) {
            for (const char* column : {"todo_entry_tz", "todo_due_tz"})
                if (todoColumns.contains(column))
                    zoneColumns.push_back("SELECT " + std::string(column) + " FROM cal_todos");
            if (todoColumns.contains("recurrence_id") && todoColumns.contains("recurrence_id_tz"))
                zoneColumns.push_back("SELECT recurrence_id_tz FROM cal_todos WHERE recurrence_id IS NOT NULL");
        }
        if (!zoneColumns.empty()) {
            std::string sql;
            for (const std::string& select : zoneColumns) sql += (sql.empty() ? "" : " UNION ") + select;
            Statement statement = db.prepare(sql);
            while (const auto row = nextRow(statement))
                if (const auto zone = (*row)[0].textValue(); zone && upper(zone->substr(0, 15)) == "BEGIN:VTIMEZONE")
                    zones.of(*zone);
        }
    }

    // An object is handed on once its last row is read; one that cannot be
    // read is named among the refused.
    const auto finish = [&](auto& object, bool task, const auto& hand) {
        if (!object.item && !object.failed) return;
        const ObjectKey key{object.cal, task, object.uid};
        if (object.failed) {
            failed.emplace(key, std::make_pair(task, *object.failed));
            return;
        }
        try {
            if constexpr (std::is_same_v<std::decay_t<decltype(*object.item)>, CalendarEvent>)
                object.item->storedText = objectText(object.parts, object.item->calendarTitle, zones);
            else
                object.item->storedText = objectText(object.parts, object.item->listTitle, zones);
        } catch (const MalformedItem&) {
            failed.emplace(key, std::make_pair(task, std::string(MalformedItem::code)));
            return;
        }
        hand(std::move(*object.item));
    };

    if (eventsReadable) {
        const std::string sql = "SELECT cal_id, id, title, flags, event_start, event_end, event_start_tz, event_end_tz, "
                                "recurrence_id, recurrence_id_tz, " + optional(columns, "privacy") + ", " +
                                optional(columns, "ical_status") + ", " + optional(columns, "priority") + ", " +
                                optional(columns, "event_stamp") + ", " + optional(columns, "time_created") + ", " +
                                optional(columns, "last_modified") +
                                " FROM cal_events ORDER BY " + idOrder("cal_id") + ", " + idOrder("id") +
                                ", recurrence_id IS NOT NULL, recurrence_id";
        readObjects<CalendarEvent>(
            db, sql,
            [&](Pending<CalendarEvent>& object, const SQLiteRow& row) {
                const std::string& cal = object.cal;
                const std::string& uid = object.uid;
                const std::int64_t flags = row[3].int64Value().value_or(0);
                const bool allDay = (flags & 8) != 0;
                // A flag and a value rather than an optional: g++ 12 under
                // ThreadSanitizer takes the optional's copy for uninitialised.
                const bool hasRid = !row[8].isNull();
                const std::int64_t rid = row[8].int64Value().value_or(0);
                const std::string startZone = row[6].textValue().value_or("UTC");
                const std::string endZone = row[7].textValue().value_or(startZone);
                const std::int64_t startAt = row[4].int64Value().value_or(0);
                const std::int64_t endAt = row[5].int64Value().value_or(startAt);
                const ItemRows* own = object.rowsOf(hasRid ? std::to_string(rid) : std::string());

                Component component("VEVENT");
                component.add("UID", ":" + ContentLine::escapeText(UTF8::lossy(uid)));
                if (!row[13].isNull()) component.add("DTSTAMP", tbTime(row[13].int64Value().value_or(0), zones.of("UTC"), false));
                if (hasRid)
                    component.add("RECURRENCE-ID", tbTime(rid, zones.of(row[9].textValue().value_or("UTC")), (flags & 512) != 0));
                component.add("DTSTART", tbTime(startAt, zones.of(startZone), allDay));
                component.add("DTEND", tbTime(endAt, zones.of(endZone), allDay));
                const auto title = row[2].textValue();
                if (title) component.add("SUMMARY", ":" + ContentLine::escapeText(*title));
                if (const auto privacy = row[10].textValue(); privacy && !privacy->empty())
                    component.add("CLASS", ":" + ContentLine::verbatim(*privacy));
                const auto status = row[11].textValue();
                if (status && !status->empty()) component.add("STATUS", ":" + ContentLine::verbatim(*status));
                if (const auto priority = row[12].int64Value(); priority && *priority > 0)
                    component.add("PRIORITY", ":" + std::to_string(*priority));
                if (!row[14].isNull()) component.add("CREATED", tbTime(row[14].int64Value().value_or(0), zones.of("UTC"), false));
                if (!row[15].isNull())
                    component.add("LAST-MODIFIED", tbTime(row[15].int64Value().value_or(0), zones.of("UTC"), false));
                component.addRows(own);

                object.parts.push_back(component.finish());
                // An edited occurrence goes inside its series' object.
                if (object.parts.size() > 1) return;
                CalendarEvent event(calendarID + "/" + CalendarSource::locatorPart(cal) + "/" + CalendarSource::locatorPart(uid),
                                    allDay ? localDayStart(startAt, zones.of(startZone), localZone) : fromMicroseconds(startAt),
                                    allDay ? localDayStart(endAt, zones.of(endZone), localZone) : fromMicroseconds(endAt));
                event.uid = UTF8::lossy(uid);
                event.title = title.value_or("");
                event.calendarTitle = nameOf(cal);
                event.allDay = allDay;
                if (const Zone& zone = zones.of(startZone); !zone.utc && !zone.floating && !zone.tzid.empty())
                    event.timeZone = zone.tzid;
                event.timeZoneDefinition = zones.of(startZone).unread;
                if (status && (*status == "CONFIRMED" || *status == "TENTATIVE" || *status == "CANCELLED"))
                    event.status = *status;
                if (hasRid) event.recurrenceID = fromMicroseconds(rid);
                if (!row[14].isNull()) event.created = fromMicroseconds(row[14].int64Value().value_or(0));
                if (!row[15].isNull()) event.lastModified = fromMicroseconds(row[15].int64Value().value_or(0));
                fillFromRows(event, own);
                if (hasRid) event.recurrence.clear();
                event.textRendered = true;
                object.item = std::move(event);
            },
            [&](Pending<CalendarEvent>& object) { finish(object, false, onEvent); });
    }

    if (todosReadable) {
        const std::string sql = "SELECT cal_id, id, " + optional(todoColumns, "title") + ", " +
                                optional(todoColumns, "flags") + ", " + optional(todoColumns, "todo_entry") + ", " +
                                optional(todoColumns, "todo_due") + ", " + optional(todoColumns, "todo_completed") +
                                ", " + optional(todoColumns, "todo_complete") + ", " +
                                optional(todoColumns, "todo_entry_tz") + ", " + optional(todoColumns, "todo_due_tz") +
                                ", " + optional(todoColumns, "recurrence_id") + ", " +
                                optional(todoColumns, "recurrence_id_tz") + ", " + optional(todoColumns, "privacy") +
                                ", " + optional(todoColumns, "ical_status") + ", " + optional(todoColumns, "priority") +
                                ", " + optional(todoColumns, "todo_stamp") + ", " +
                                optional(todoColumns, "time_created") + ", " + optional(todoColumns, "last_modified") +
                                " FROM cal_todos ORDER BY " + idOrder("cal_id") + ", " + idOrder("id") + ", " + optional(todoColumns, "recurrence_id") +
                                " IS NOT NULL, " + optional(todoColumns, "recurrence_id");
        readObjects<CalendarListItem>(
            db, sql,
            [&](Pending<CalendarListItem>& object, const SQLiteRow& row) {
                const std::string& cal = object.cal;
                const std::string& uid = object.uid;
                const std::int64_t flags = row[3].int64Value().value_or(0);
                const bool allDay = (flags & 8) != 0;
                const bool hasRid = !row[10].isNull();
                const std::int64_t rid = row[10].int64Value().value_or(0);
                const ItemRows* own = object.rowsOf(hasRid ? std::to_string(rid) : std::string());
                const auto timeOf = [&](int index) -> std::optional<CalendarTime> {
                    if (row[static_cast<std::size_t>(index)].isNull()) return std::nullopt;
                    return fromMicroseconds(row[static_cast<std::size_t>(index)].int64Value().value_or(0));
                };

                Component component("VTODO");
                component.add("UID", ":" + ContentLine::escapeText(UTF8::lossy(uid)));
                if (!row[15].isNull()) component.add("DTSTAMP", tbTime(row[15].int64Value().value_or(0), zones.of("UTC"), false));
                if (hasRid)
                    component.add("RECURRENCE-ID", tbTime(rid, zones.of(row[11].textValue().value_or("UTC")), (flags & 512) != 0));
                if (!row[4].isNull())
                    component.add("DTSTART", tbTime(row[4].int64Value().value_or(0), zones.of(row[8].textValue().value_or("UTC")), allDay));
                if (!row[5].isNull())
                    component.add("DUE", tbTime(row[5].int64Value().value_or(0), zones.of(row[9].textValue().value_or("UTC")), allDay));
                // COMPLETED is always in UTC.
                if (!row[6].isNull()) component.add("COMPLETED", tbTime(row[6].int64Value().value_or(0), zones.of("UTC"), false));
                if (const auto percent = row[7].int64Value(); percent && *percent > 0)
                    component.add("PERCENT-COMPLETE", ":" + std::to_string(*percent));
                const auto title = row[2].textValue();
                if (title) component.add("SUMMARY", ":" + ContentLine::escapeText(*title));
                if (const auto privacy = row[12].textValue(); privacy && !privacy->empty())
                    component.add("CLASS", ":" + ContentLine::verbatim(*privacy));
                const auto status = row[13].textValue();
                if (status && !status->empty()) component.add("STATUS", ":" + ContentLine::verbatim(*status));
                if (const auto priority = row[14].int64Value(); priority && *priority > 0)
                    component.add("PRIORITY", ":" + std::to_string(*priority));
                if (!row[16].isNull()) component.add("CREATED", tbTime(row[16].int64Value().value_or(0), zones.of("UTC"), false));
                if (!row[17].isNull())
                    component.add("LAST-MODIFIED", tbTime(row[17].int64Value().value_or(0), zones.of("UTC"), false));
                component.addRows(own);

                object.parts.push_back(component.finish());
                if (object.parts.size() > 1) return;
                CalendarListItem task;
                task.component = "VTODO";
                task.listUID = calendarID + "/" + UTF8::lossy(cal);
                task.uid = UTF8::lossy(uid);
                task.identifier = calendarID + "/" + CalendarSource::locatorPart(cal) + "/" + CalendarSource::locatorPart(uid);
                task.listTitle = nameOf(cal);
                task.summary = title;
                if (status && !status->empty()) task.status = *status;
                for (const int zoneColumn : {8, 9})
                    if (!task.timeZoneDefinition && !row[static_cast<std::size_t>(zoneColumn)].isNull())
                        task.timeZoneDefinition = zones.of(row[static_cast<std::size_t>(zoneColumn)].textValue().value_or("UTC")).unread;
                task.start = timeOf(4);
                task.due = timeOf(5);
                task.completed = timeOf(6);
                task.created = timeOf(16);
                task.lastModified = timeOf(17);
                task.textRendered = true;
                object.item = std::move(task);
            },
            [&](Pending<CalendarListItem>& object) { finish(object, true, onTask); });
    }

    // Each refused object named as its entry would be.
    std::vector<PIMStoreFailure> refused;
    for (const auto& [key, why] : failed) {
        const auto& [cal, task, uid] = key;
        refused.push_back(
            {"eventkit:" + std::string(task ? "tasks/" : "") + calendarID + "/" + CalendarSource::locatorPart(cal) + "/" +
                 CalendarSource::locatorPart(uid),
             why.second});
    }
    return refused;
}

bool ThunderbirdCalendars::any() const {
    return !ThunderbirdAddressBooks{context}.profileFiles({"calendar-data"}, isCalendarStore).empty();
}

namespace {

// Where Thunderbird reads a calendar from: its own calendars ("storage")
// from local.sqlite, a network calendar (any other type) from its copy in
// cache.sqlite; a calendar the settings do not name from local.sqlite.
std::string fileOf(const std::map<std::string, std::string>& types, const std::string& calendar) {
    const auto found = types.find(calendar);
    return found == types.end() || found->second == "storage" ? "local.sqlite" : "cache.sqlite";
}

// The items of a profile's calendar file that could not be read: the
// refusal names the file, its items are "eventkit:[tasks/]<profile>/...".
// Either file of the profile may hold them.
void unlistedOf(SourceOutput& output, const ThunderbirdAddressBooks::Book& calendar) {
    const std::string profile = calendar.id.substr(0, calendar.id.rfind("/calendar-data/"));
    for (const char* segment : {"", "tasks/"})
        output.unlisted.push_back({std::string(CalendarSource::provider), "eventkit:" + std::string(segment) + profile + "/"});
}

// The calendar id's locator part in a name made of a profile's identifier,
// "/", that part, "/" and the UID's.
std::string calendarIn(const std::string& name, std::size_t from) {
    const std::size_t slash = name.find('/', from);
    return name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
}

}  // namespace

void ThunderbirdCalendars::collect(SourceOutput& output, CalendarTime start, CalendarTime end) const {
    const auto found = ThunderbirdAddressBooks{context}.profileFiles({"calendar-data"}, isCalendarStore);
    // Each file read, beside its profile's identifier, its calendars' types
    // and names, and its snapshot. Its items are read from the snapshot and
    // handed on one at a time, never held whole.
    struct FileItems {
        std::size_t index = 0;
        std::string profile;
        std::string file;  // "local.sqlite" or "cache.sqlite"
        std::map<std::string, std::string> types;  // by the calendar id's locator part
        std::map<std::string, std::string> names;
        std::string folder;
        StagedSQLiteStore store;
    };
    std::vector<FileItems> read;
    // A profile with a calendar file it could not read holds items unknown.
    std::set<std::string> profilesNotRead;
    const auto notRead = [&](const ThunderbirdAddressBooks::Book& calendar) {
        profilesNotRead.insert(calendar.id.substr(0, calendar.id.rfind("/calendar-data/")));
    };
    const auto profileOf = [](const ThunderbirdAddressBooks::Book& calendar) {
        return calendar.id.substr(0, calendar.id.rfind("/calendar-data/"));
    };
    // A profile with both files may hold one item in each.
    std::map<std::string, int> filesIn;
    for (const ThunderbirdAddressBooks::Book& calendar : found) ++filesIn[profileOf(calendar)];
    // An object's key across the files: "e" or "t" (event or task), then its
    // identifier; with the number of files read that hold it.
    std::map<std::string, int> heldBy;
    const auto objectKey = [](bool task, const std::string& identifier) { return (task ? "t" : "e") + identifier; };
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ThunderbirdAddressBooks::Book& calendar = found[i];
        const std::string folder = context.stagingDirectory + "/calendar/thunderbird-" + std::to_string(i + 1);
        try {
            if (!context.cloner) throw FileSystemError("ENOTSUP");
            const StagedSQLiteStore store = StagedSQLiteStore::stage(calendar.path, folder, *context.cloner);
            SourceOutput cache = context.cacheEntry(std::string(CalendarSource::provider), "application/vnd.sqlite3", store);
            const bool hashed = !cache.entries.empty() && cache.entries.front().sha256.has_value();
            for (ManifestEntry& entry : cache.entries) {
                if (entry.locator.rfind(calendar.path, 0) == 0)
                    entry.locator = calendar.shown + entry.locator.substr(calendar.path.size());
                output.entries.push_back(std::move(entry));
            }
            for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
            output.places.merge(cache.places);
            output.placePaths.merge(cache.placePaths);
            if (!hashed) {
                unlistedOf(output, calendar);
                notRead(calendar);
                continue;
            }
            // The calendars' names and types are kept in the profile's settings.
            FileItems file;
            file.index = i;
            file.profile = profileOf(calendar);
            file.file = calendar.path.substr(calendar.path.rfind('/') + 1);
            file.folder = folder;
            file.store = store;
            try {
                const std::string profile = calendar.path.substr(0, calendar.path.rfind("/calendar-data/"));
                const Bytes prefs = context.fs->readFile(profile + "/prefs.js", 16 << 20);
                const std::string text(prefs.begin(), prefs.end());
                file.names = calendarNames(text);
                for (const auto& [id, type] : calendarTypes(text)) file.types[CalendarSource::locatorPart(id)] = type;
            } catch (const FileSystemError&) {
                // No settings: the items are collected without their calendar's name.
            }
            {
                // A file SQLite cannot open is refused here, before any of its items.
                const SQLiteQueryCopy query(store, folder + "/query", context.cloner.get());
                SQLiteDatabase db(query.database(), true);
                const std::set<std::string> events = db.columns("cal_events");
                const std::set<std::string> todos = db.columns("cal_todos");
                // The objects this file holds, where its profile has another file.
                if (filesIn[file.profile] > 1) {
                    std::set<std::string> held;
                    const auto keys = [&](const std::string& table, bool task) {
                        Statement statement = db.prepare("SELECT DISTINCT cal_id, id FROM " + table);
                        while (const auto row = nextRow(statement, {0, 1}))
                            held.insert(objectKey(task, file.profile + "/" +
                                                            CalendarSource::locatorPart((*row)[0].textValue().value_or("")) +
                                                            "/" +
                                                            CalendarSource::locatorPart((*row)[1].textValue().value_or(""))));
                    };
                    // Only what the reader takes for items (see read).
                    bool eventsReadable = true;
                    for (const char* needed : {"cal_id", "id", "event_start", "event_end", "event_start_tz",
                                               "event_end_tz", "recurrence_id", "recurrence_id_tz", "flags", "title"})
                        if (!events.contains(needed)) eventsReadable = false;
                    if (eventsReadable) keys("cal_events", false);
                    if (todos.contains("cal_id") && todos.contains("id")) keys("cal_todos", true);
                    for (const std::string& key : held) ++heldBy[key];
                }
            }
            read.push_back(std::move(file));
        } catch (const FileSystemError& e) {
            output.entries.push_back(
                ThunderbirdAddressBooks::refused(context, calendar.shown, e.code(), CalendarSource::provider));
            unlistedOf(output, calendar);
            notRead(calendar);
        } catch (const SQLiteError& e) {
            output.entries.push_back(ThunderbirdAddressBooks::refused(
                context, calendar.shown, "SQLITE_" + std::to_string(e.code()), CalendarSource::provider));
            unlistedOf(output, calendar);
            notRead(calendar);
        }
    }

    // Reads a file's items, each handed to `onEvent` or `onTask` as read;
    // returns the objects not read.
    const auto readItems = [&](const FileItems& file, const std::function<void(CalendarEvent&&)>& onEvent,
                               const std::function<void(CalendarListItem&&)>& onTask) {
        const SQLiteQueryCopy query(file.store, file.folder + "/query", context.cloner.get());
        SQLiteDatabase db(query.database(), true);
        return ThunderbirdCalendars::read(db, file.profile, file.names, onEvent, onTask);
    };

    // A calendar id and UID a profile holds in both files: the copy in the
    // file Thunderbird reads that calendar from keeps the item's locator;
    // the other copy is the same item when its text is the same (sent
    // once), else another item, named with its file after the profile.
    const auto home = [](const FileItems& file, const std::string& name) {
        return fileOf(file.types, calendarIn(name, file.profile.size() + 1)) == file.file;
    };
    const auto twin = [&](const std::string& key) {
        const auto held = heldBy.find(key);
        return held != heldBy.end() && held->second > 1;
    };
    // The text of each item held in both files, as read from its home file.
    std::map<std::string, std::string> homeTexts;
    // Each file is read to its end before any of its items is handed on: one
    // SQLite fails partway is refused alone, nothing of it collected (by the
    // file's index, the code it is refused with).
    std::map<std::size_t, std::string> notReadToEnd;
    for (const FileItems& file : read) {
        try {
            readItems(
                file,
                [&](CalendarEvent&& event) {
                    const std::string key = objectKey(false, event.identifier);
                    if (twin(key) && home(file, event.identifier)) homeTexts.emplace(key, event.storedText.value_or(""));
                },
                [&](CalendarListItem&& task) {
                    const std::string key = objectKey(true, *task.identifier);
                    if (twin(key) && home(file, *task.identifier)) homeTexts.emplace(key, task.storedText);
                });
        } catch (const FileSystemError& e) {
            notReadToEnd.emplace(file.index, e.code());
        } catch (const SQLiteError& e) {
            notReadToEnd.emplace(file.index, "SQLITE_" + std::to_string(e.code()));
        } catch (const StagingError&) {
            // This computer's, not the file's: met again below.
        }
    }
    const auto sameAsHome = [&](const std::string& key, const std::string& text) {
        const auto kept = homeTexts.find(key);
        return kept != homeTexts.end() && kept->second == text;
    };
    const auto marked = [](const FileItems& file, const std::string& name, std::size_t at) {
        return name.substr(0, at) + file.profile + "/" + file.file + name.substr(at + file.profile.size());
    };

    // Each item's calendar (in its profile) is its place; a calendar is read
    // whole when every file of its profile was read. What the window left
    // out of it is named as met there, so that it is not said gone.
    const auto placeOf = [](const FileItems& file, const std::string& name) {
        return "thunderbird-calendar:" + file.profile + "/" + calendarIn(name, file.profile.size() + 1);
    };
    std::set<std::string> met;
    // The files each calendar's items (read or refused) were found in.
    std::map<std::string, std::set<std::string>> heldIn;
    // An item the window left out, under the locators it may have been listed with.
    const auto leftOut = [&](const FileItems& file, auto& item, std::string& identifier, const std::string& place,
                             const std::string& key) {
        met.insert(place);
        output.seenNotListed.push_back({std::string(CalendarSource::provider), CalendarSource::locator(item)});
        if (twin(key) && !home(file, identifier)) {
            identifier = marked(file, identifier, 0);
            output.seenNotListed.push_back({std::string(CalendarSource::provider), CalendarSource::locator(item)});
        }
    };
    const auto sameCopy = [&](const auto& item, const std::string& place) {
        met.insert(place);
        output.seenNotListed.push_back({std::string(CalendarSource::provider), CalendarSource::locator(item)});
    };
    const auto placeLast = [&](const std::string& place) {
        met.insert(place);
        if (!output.entries.empty()) output.places[output.entries.back().entryId] = place;
    };
    // A file refused: its profile's items are not said gone.
    const auto refuse = [&](const FileItems& file, const std::string& code) {
        const ThunderbirdAddressBooks::Book& calendar = found[file.index];
        output.entries.push_back(ThunderbirdAddressBooks::refused(context, calendar.shown, code, CalendarSource::provider));
        unlistedOf(output, calendar);
        profilesNotRead.insert(file.profile);
    };
    for (const FileItems& file : read) {
        const ThunderbirdAddressBooks::Book& calendar = found[file.index];
        if (const auto unread = notReadToEnd.find(file.index); unread != notReadToEnd.end()) {
            refuse(file, unread->second);
            continue;
        }
        // Whether an item of this file was handed on, and what was said of
        // the items it holds, so that a file refused here says nothing of them.
        bool handed = false;
        const std::size_t seenBefore = output.seenNotListed.size();
        // An item in the window, with its text: staged and handed on, unless
        // it is a copy of an item sent once under its home locator.
        const auto handItem = [&](auto& item, std::string& identifier, const std::string& place,
                                  const std::string& key, const std::string& text) {
            if (twin(key) && !home(file, identifier)) {
                identifier = marked(file, identifier, 0);
                if (sameAsHome(key, text)) {
                    // Sent once under its home locator; this copy is still
                    // here, under the locator it had while it differed.
                    sameCopy(item, place);
                    return;
                }
            }
            handed = true;
            CalendarSource::stage(context, item, output);
            placeLast(place);
            context.handOn(output);
        };
        try {
            std::vector<PIMStoreFailure> refused = readItems(
                file,
                [&](CalendarEvent&& event) {
                    const bool repeats = !event.recurrence.empty() || event.recurrenceID;
                    const std::string place = placeOf(file, event.identifier);
                    const std::string key = objectKey(false, event.identifier);
                    heldIn[place].insert(calendar.path);
                    if (event.start >= end || (!repeats && event.start < start)) {
                        leftOut(file, event, event.identifier, place, key);
                        return;
                    }
                    handItem(event, event.identifier, place, key, event.storedText.value_or(""));
                },
                [&](CalendarListItem&& task) {
                    const std::string place = placeOf(file, *task.identifier);
                    const std::string key = objectKey(true, *task.identifier);
                    heldIn[place].insert(calendar.path);
                    if (!(start < end && CalendarSource::inWindow(task, start, end))) {
                        leftOut(file, task, *task.identifier, place, key);
                        return;
                    }
                    handItem(task, *task.identifier, place, key, task.storedText);
                });
            for (PIMStoreFailure& failure : refused) {
                const std::size_t at = failure.locator.find(file.profile + "/");
                if (at == std::string::npos) continue;
                const std::string name = failure.locator.substr(at);
                heldIn[placeOf(file, name)].insert(calendar.path);
                const bool task = failure.locator.starts_with("eventkit:tasks/");
                if (twin(objectKey(task, name)) && !home(file, name)) failure.locator = marked(file, failure.locator, at);
            }
            for (ManifestEntry& entry : refusedEntries(refused, "calendar_event", std::string(CalendarSource::provider), context))
                output.entries.push_back(std::move(entry));
            context.handOn(output);
        } catch (const FileSystemError& e) {
            // Read to its end above, this file failing now is this computer's
            // trouble: with items of it handed on, the source is cut short
            // (collected again whole, its staged copies swept), never both.
            if (handed) throw;
            output.seenNotListed.resize(seenBefore);
            refuse(file, e.code());
        } catch (const SQLiteError& e) {
            if (handed) throw;
            output.seenNotListed.resize(seenBefore);
            refuse(file, "SQLITE_" + std::to_string(e.code()));
        }
    }
    // The calendar files each profile has, by name.
    std::map<std::string, std::map<std::string, std::string>> filesOfProfile;
    for (const ThunderbirdAddressBooks::Book& calendar : found)
        filesOfProfile[calendar.id.substr(0, calendar.id.rfind("/calendar-data/"))]
                      [calendar.path.substr(calendar.path.rfind('/') + 1)] = calendar.path;
    std::set<std::string> whole;
    for (const FileItems& file : read) {
        const std::string within = "thunderbird-calendar:" + file.profile + "/";
        const std::map<std::string, std::string>& files = filesOfProfile[file.profile];
        // What a calendar is on this computer: the one file that holds its
        // items, or with none left the file Thunderbird reads it from; where
        // both files hold some, or one could not be read, the folder of both.
        const bool allRead = !profilesNotRead.contains(file.profile);
        const auto databaseOf = [&](const std::string& place, const std::string& part) {
            const std::string& any = files.begin()->second;
            const std::string folder = any.substr(0, any.rfind('/'));
            if (!allRead) return folder;
            if (const auto held = heldIn.find(place); held != heldIn.end())
                return held->second.size() == 1 ? *held->second.begin() : folder;
            const auto own = files.find(fileOf(file.types, part));
            return own != files.end() ? own->second : folder;
        };
        for (const std::string& place : met)
            if (place.starts_with(within)) output.placePaths.emplace(place, databaseOf(place, place.substr(within.size())));
        if (!allRead) continue;
        for (const std::string& place : met)
            if (place.starts_with(within)) whole.insert(place);
        // A calendar the settings name and this file holds for it is read
        // whole with it even when no item is left in it.
        for (const auto& [part, type] : file.types) {
            if (fileOf(file.types, part) != file.file) continue;
            whole.insert(within + part);
            output.placePaths.emplace(within + part, databaseOf(within + part, part));
        }
    }
    output.readWhole.insert(output.readWhole.end(), whole.begin(), whole.end());
}

}  // namespace orvo
