#pragma once
// Calendar events as iCalendar text (one VCALENDAR holding one VEVENT): the
// content of derived event items. Every date-time is written in UTC.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Microseconds, not the system clock's nanoseconds: a calendar time must hold
// every year from 1 to 9999 (a recurrence ending in 9999 is common), and 64-bit
// nanoseconds end in 2262.
using CalendarTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct CalendarAttendee {
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string role;    // ROLE word chosen by the calendar source
    std::string status;  // PARTSTAT word chosen by the calendar source

    // "mailto:" and the address without white space or double quotes, or
    // "urn:quintar:unaddressed" when there is no address.
    std::string uri() const;

    friend bool operator==(const CalendarAttendee&, const CalendarAttendee&) = default;
};

struct CalendarRecurrence {
    struct Weekday {
        std::optional<std::int64_t> week;  // ordinal within the period, may be negative
        std::string day;                   // weekday code, such as "SU"

        friend bool operator==(const Weekday&, const Weekday&) = default;
    };

    explicit CalendarRecurrence(std::string frequencyValue) : frequency(std::move(frequencyValue)) {}

    std::string frequency;
    std::int64_t interval = 1;
    std::optional<std::int64_t> count;
    std::optional<CalendarTime> until;
    std::vector<Weekday> byDay;
    std::vector<std::int64_t> byMonthDay;
    std::vector<std::int64_t> byMonth;
    std::vector<std::int64_t> byYearDay;
    std::vector<std::int64_t> byWeekNo;
    std::vector<std::int64_t> bySetPos;

    // The RRULE value, without the property name.
    std::string rrule() const;

    friend bool operator==(const CalendarRecurrence& a, const CalendarRecurrence& b) { return a.rrule() == b.rrule(); }
};

struct CalendarEvent {
    CalendarEvent(std::string identifierValue, CalendarTime startValue, CalendarTime endValue)
        : identifier(std::move(identifierValue)), start(startValue), end(endValue) {}

    std::string identifier;
    std::optional<std::string> uid;
    std::optional<std::string> calendarTitle;
    std::string title;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    CalendarTime start;
    CalendarTime end;
    bool allDay = false;
    std::optional<std::string> startDay;  // DATE values formed by the calendar source
    std::optional<std::string> endDay;
    std::optional<std::string> timeZone;  // carried, not written
    // A zone definition the store keeps that could not be read: the times
    // are written in UTC, and the definition is carried as it is.
    std::optional<std::string> timeZoneDefinition;
    std::optional<std::string> status;
    std::optional<std::string> availability;
    std::optional<CalendarAttendee> organizer;
    std::vector<CalendarAttendee> attendees;
    std::vector<CalendarRecurrence> recurrence;
    std::optional<CalendarTime> recurrenceID;
    // A RECURRENCE-ID whose instant depends on this computer's zone (a date,
    // or a time of no known zone), as written ("20121210", "20121210T000000"):
    // what tells the occurrence in its locator, so that moving the computer
    // to another zone leaves the locator as it was.
    std::optional<std::string> recurrenceIDAsWritten;
    std::optional<CalendarTime> created;
    std::optional<CalendarTime> lastModified;
    // The whole calendar object as the store keeps it (the event, or a
    // series with its edited occurrences and the time zones they name), when
    // the store keeps text: staged as it is instead of a rendered form. An
    // event carrying it stands for every occurrence of its series.
    std::optional<std::string> storedText;
    // The text was made here from what the store keeps in fields (the store
    // keeps no text of its own): staged as it is, and marked as rendered.
    bool textRendered = false;

    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

namespace ICalendarEvent {

inline constexpr std::string_view format = "quintar-vevent/1";
inline constexpr std::string_view productIDLine = "PRODID:-//QUINTAR//quintar-vevent/1//EN";
// The lines around a store's own calendar object: they name no format of ours.
inline constexpr std::string_view storedProductIDLine = "PRODID:-//QUINTAR//calendar object as stored//EN";

// UTC date-time in the basic form, "19700101T000000Z"; fractions of a second dropped.
std::string utcStamp(CalendarTime time);

// The complete iCalendar text: folded content lines, each ending in CR LF.
std::string render(const CalendarEvent& event);

// A property's value written by its type: a TEXT value (the text
// properties, and any property not known to have another type, unless
// `valueType` names another) escaped; other values as they are.
std::string propertyValue(std::string_view name, std::string_view value, std::string_view valueType = {});

// The zone of the system's time-zone database a TZID stands for: the TZID
// itself, else the longest Olson name it ends with (older stores prefix
// theirs, as in "/mozilla.org/20070129_1/Europe/Berlin"); none when no such
// zone is known.
std::optional<std::string> olsonName(std::string_view tzid);

// A VTIMEZONE with the given TZID for its zone of the system's time-zone
// database (its whole history), in folded lines; empty when olsonName()
// knows none.
std::string zoneDefinition(std::string_view tzid);

// The TZID parameters of a text's content lines, each once, in the order
// they are first named.
std::vector<std::string> zoneIDs(std::string_view text);

}  // namespace ICalendarEvent

}  // namespace orvo
