#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"

namespace orvo {

class SQLiteDatabase;

// Thunderbird's calendars ("calendar-data/local.sqlite" in each profile, and
// "calendar-data/cache.sqlite", its copy of the network calendars, in the
// same tables; an item of a calendar held in both is named by the file
// Thunderbird reads that calendar from, and its copy in the other file, when
// not the same, with that file's name after the profile's): each
// snapshotted into the staging area as a whole, under the
// calendar kind, and each of its events (a series with its edited
// occurrences) and tasks read from the snapshot. Thunderbird keeps an item
// in rows, its property values decoded, not as text: each is rendered as
// one iCalendar object by the iCalendar rules (values escaped by their type,
// its times in their own zones with a VTIMEZONE for each, its rules,
// attendees and alarms as Thunderbird keeps their lines) and marked so.
struct ThunderbirdCalendars {
    SourceContext context;
    // Appends the snapshots' entries, then one event per object whose first
    // start lies on or before `end` and, when it does not repeat, on or
    // after `start`, then one entry per task with a date in the window or
    // none; a calendar that cannot be copied or read is a refused entry, and
    // so is each item that cannot be read (a time outside years 1 to 9999
    // in its columns or in any line or property it keeps: "EOVERFLOW"; a
    // line it keeps that would break its object, such as an alarm without
    // its END or a TZID that neither the system nor Thunderbird defines:
    // "EBADMSG"). Each item is handed on as it is read (SourceContext::handOn),
    // the calendar never held whole.
    void collect(SourceOutput& output, CalendarTime start, CalendarTime end) const;
    bool any() const;

    struct Items {
        std::vector<CalendarEvent> events;
        std::vector<CalendarListItem> tasks;
        // The objects not read, each by the locator its entry would have.
        std::vector<PIMStoreFailure> refused;
    };
    // The objects of an open calendar, each with its rendered text. An
    // event's identifier, and a task's, is `calendarID`, "/", Thunderbird's
    // calendar id, "/" and the UID, those two as stored, one to one
    // (CalendarSource::locatorPart); a task's list is `calendarID`, "/" and
    // the calendar id as it is. `names` gives a calendar's name by its id
    // (from the profile's settings).
    static Items read(SQLiteDatabase& db, const std::string& calendarID,
                      const std::map<std::string, std::string>& names = {});
    // The same, each event and task handed on as soon as its rows are read
    // (a calendar is never held whole, nor any of its tables); returns the
    // objects not read.
    static std::vector<PIMStoreFailure> read(SQLiteDatabase& db, const std::string& calendarID,
                                             const std::map<std::string, std::string>& names,
                                             const std::function<void(CalendarEvent&&)>& onEvent,
                                             const std::function<void(CalendarListItem&&)>& onTask);

    // The calendars' names a profile's prefs.js gives ("calendar.registry.<id>.name").
    static std::map<std::string, std::string> calendarNames(const std::string& prefs);
    // Their types ("calendar.registry.<id>.type": "storage" for a calendar
    // of this computer, kept in local.sqlite; "caldav", "ics" and others for
    // network calendars, whose copies are kept in cache.sqlite).
    static std::map<std::string, std::string> calendarTypes(const std::string& prefs);
};

}  // namespace orvo
