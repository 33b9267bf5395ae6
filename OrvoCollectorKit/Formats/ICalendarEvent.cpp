/*
 * Writes calendar events as iCalendar text and maps property values and zone names for other
 * writers. render() emits one VCALENDAR holding one VEVENT, turning each date-time into a UTC
 * stamp through utcStamp() and each rule through CalendarRecurrence::rrule(), with every line
 * folded as it is added. propertyValue() chooses escaping or verbatim writing by value type, and
 * olsonName(), zoneDefinition() and zoneIDs() tie TZIDs to zones of the system database.
 */
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"

#include <cstdio>

#include <algorithm>
#include <memory>
#include <set>

#include <unicode/uchar.h>

#include "OrvoCollectorKit/Formats/CalendarZone.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Formats/UnicodeText.h"

namespace orvo {

namespace {

// Joins the items' texts with commas, none before the first: {1, 2, 3} gives "1,2,3", and an empty
// vector gives an empty string.
template <class T, class F>
std::string joined(const std::vector<T>& items, F&& text) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += text(items[i]);
    }
    return out;
}

// Empty for a missing or empty name, so the property then carries no CN parameter.
std::string nameParameter(const CalendarAttendee& a) {
    if (!a.name || a.name->empty()) return {};
    return ";CN=" + ContentLine::quoteParameter(*a.name);
}

}  // namespace

std::string CalendarAttendee::uri() const {
    // An empty address counts as none. Otherwise the address is walked scalar by scalar, dropping
    // double quotes and any Unicode white space so they cannot break the URI.
    if (!email || email->empty()) return "urn:quintar:unaddressed";
    std::string out = "mailto:";
    UnicodeText::forEachScalar(*email, [&](UChar32 c) {
        if (c == '"' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
        UnicodeText::appendScalar(out, c);
    });
    return out;
}

std::string CalendarRecurrence::rrule() const {
    // Frequency and weekday codes are the source's words; verbatim() keeps a
    // stray line break from ending the RRULE line.
    std::string out = "FREQ=" + ContentLine::verbatim(frequency);
    // Only intervals of 2 and more are written. The default of 1 is left out, as is any lower
    // value.
    if (interval >= 2) out += ";INTERVAL=" + std::to_string(interval);
    // COUNT wins when both are set. UNTIL is written only for a rule without a count.
    if (count) {
        out += ";COUNT=" + std::to_string(*count);
    } else if (until) {
        out += ";UNTIL=" + ICalendarEvent::utcStamp(*until);
    }
    const auto number = [](std::int64_t v) { return std::to_string(v); };
    if (!byDay.empty()) {
        out += ";BYDAY=" + joined(byDay, [](const Weekday& d) {
                   // Each day is its ordinal, if any, then its code: week -1 with "SU" gives
                   // "-1SU", and no week gives "SU".
                   return (d.week ? std::to_string(*d.week) : std::string()) + ContentLine::verbatim(d.day);
               });
    }
    if (!byMonthDay.empty()) out += ";BYMONTHDAY=" + joined(byMonthDay, number);
    if (!byMonth.empty()) out += ";BYMONTH=" + joined(byMonth, number);
    if (!byYearDay.empty()) out += ";BYYEARDAY=" + joined(byYearDay, number);
    if (!byWeekNo.empty()) out += ";BYWEEKNO=" + joined(byWeekNo, number);
    if (!bySetPos.empty()) out += ";BYSETPOS=" + joined(bySetPos, number);
    return out;
}

namespace ICalendarEvent {

std::string utcStamp(CalendarTime time) {
    using namespace std::chrono;
    // Both steps floor toward the past, so times before the epoch stay correct: one microsecond
    // before it gives "19691231T235959Z".
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{seconds - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

std::string render(const CalendarEvent& e) {
    using ContentLine::escapeText;
    using ContentLine::verbatim;
    std::string out;
    const auto line = [&out](const std::string& text) { out += ContentLine::fold(text); };

    line("BEGIN:VCALENDAR");
    line("VERSION:2.0");
    line(std::string(productIDLine));
    line("CALSCALE:GREGORIAN");
    if (e.calendarTitle && !e.calendarTitle->empty()) line("X-WR-CALNAME:" + escapeText(*e.calendarTitle));
    line("BEGIN:VEVENT");
    // The source's UID when it has one, else the event's own identifier.
    line("UID:" + escapeText(e.uid ? *e.uid : e.identifier));
    // DTSTAMP takes the last modification, else the creation, else the start.
    line("DTSTAMP:" + utcStamp(e.lastModified ? *e.lastModified : e.created ? *e.created : e.start));
    // DATE values need both the flag and a start day. Without a start day, an all-day event falls
    // back to UTC date-times.
    if (e.allDay && e.startDay) {
        line("DTSTART;VALUE=DATE:" + verbatim(*e.startDay));
        if (e.endDay) line("DTEND;VALUE=DATE:" + verbatim(*e.endDay));
    } else {
        line("DTSTART:" + utcStamp(e.start));
        line("DTEND:" + utcStamp(e.end));
    }
    if (e.recurrenceID) line("RECURRENCE-ID:" + utcStamp(*e.recurrenceID));
    for (const auto& rule : e.recurrence) line("RRULE:" + rule.rrule());
    line("SUMMARY:" + escapeText(e.title));
    if (e.location && !e.location->empty()) line("LOCATION:" + escapeText(*e.location));
    if (e.notes && !e.notes->empty()) line("DESCRIPTION:" + escapeText(*e.notes));
    // A URI value, not text: its commas and semicolons are not escaped
    // (readers keep a backslash in a URI), only line breaks are dropped.
    if (e.url && !e.url->empty()) line("URL:" + verbatim(*e.url));
    if (e.status) line("STATUS:" + verbatim(*e.status));
    // Only the exact word "free" makes the event transparent; any other availability is opaque.
    if (e.availability) line(*e.availability == "free" ? "TRANSP:TRANSPARENT" : "TRANSP:OPAQUE");
    if (e.organizer) line("ORGANIZER" + nameParameter(*e.organizer) + ":" + e.organizer->uri());
    for (const auto& a : e.attendees) {
        // ROLE and PARTSTAT are written for every attendee, even when the source's words are
        // empty.
        line("ATTENDEE" + nameParameter(a) + ";ROLE=" + verbatim(a.role) + ";PARTSTAT=" + verbatim(a.status) + ":" +
             a.uri());
    }
    if (e.created) line("CREATED:" + utcStamp(*e.created));
    if (e.lastModified) line("LAST-MODIFIED:" + utcStamp(*e.lastModified));
    line("END:VEVENT");
    line("END:VCALENDAR");
    return out;
}

namespace {

// Properties whose values are not TEXT: dates, times, durations, numbers,
// URIs, addresses, rules and structured values, written as they are.
bool hasOtherType(std::string_view name) {
    static const std::set<std::string, std::less<>> others{
        "ATTACH",        "ATTENDEE",     "COMPLETED", "CREATED",          "DTEND",          "DTSTAMP",
        "DTSTART",       "DUE",          "DURATION",  "EXDATE",           "EXRULE",         "FREEBUSY",
        "GEO",           "LAST-MODIFIED", "ORGANIZER", "PERCENT-COMPLETE", "PRIORITY",       "RDATE",
        "RECURRENCE-ID", "REPEAT",       "REQUEST-STATUS", "RRULE",       "SEQUENCE",       "TRIGGER",
        "TZOFFSETFROM",  "TZOFFSETTO",   "TZURL",     "URL"};
    // Matched after ASCII upper-casing, so "dtstart" finds "DTSTART".
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return others.contains(upper);
}

}  // namespace

std::string propertyValue(std::string_view name, std::string_view value, std::string_view valueType) {
    // A given value type overrides the name: only "TEXT" or "text" then counts as text, so URL
    // typed TEXT is escaped.
    const bool text = valueType.empty() ? !hasOtherType(name) : (valueType == "TEXT" || valueType == "text");
    return text ? ContentLine::escapeText(value) : ContentLine::verbatim(value);
}

std::optional<std::string> olsonName(std::string_view tzid) {
    std::string candidate(tzid);
    // Each pass drops everything up to and including the first slash, so the longest known suffix
    // is found first. "a/b/Europe/Berlin" tries itself, then "b/Europe/Berlin", then
    // "Europe/Berlin". No slash left means none.
    for (;;) {
        // An empty candidate, left by a trailing slash, is never looked up.
        if (!candidate.empty() && CalendarZone::known(candidate)) return candidate;
        const std::size_t slash = candidate.find('/');
        if (slash == std::string::npos) return std::nullopt;
        candidate.erase(0, slash + 1);
    }
}

std::string zoneDefinition(std::string_view tzid) {
    const auto zone = CalendarZone::system(tzid);
    // Empty when CalendarZone::system finds no zone for the TZID.
    return zone ? zone->definition() : std::string();
}

std::vector<std::string> zoneIDs(std::string_view text) {
    std::vector<std::string> out;
    // The text is unfolded first, so a TZID split by folding is read whole.
    for (const std::string& line : ContentLine::unfold(text))
        for (const auto& [name, raw] : ContentLine::split(line).parameters) {
            // Parameter names are compared after ASCII upper-casing, so "tzid" counts too.
            std::string key = name;
            for (char& c : key)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (key != "TZID") continue;
            const std::string value = ContentLine::unquoted(raw);
            // Empty values are skipped and repeats are found by a linear search, which keeps the
            // order in which TZIDs are first named.
            if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
        }
    return out;
}

}  // namespace ICalendarEvent

}  // namespace orvo
