#pragma once
// A local calendar, task list or memo list of the Evolution Data Server as
// its own file keeps it (calendar.ics, tasks.ics, journal.ics): the objects
// with exactly the values stored, none of those the service fills in when it
// loads them (a DTSTAMP of now, an X-EVOLUTION-ALARM-UID on an alarm, a UID
// for an object without one), and the VTIMEZONEs as stored.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _ICalComponent ICalComponent;
typedef struct _ESource ESource;

namespace orvo {

class EDSStoredCalendar {
public:
    struct Release {
        void operator()(ICalComponent* component) const;
    };
    // A reference of its own to a component of the calendar.
    using Part = std::unique_ptr<ICalComponent, Release>;

    // One stored object: a series with its edited occurrences, another
    // series under a UID an earlier one has, or one object without a UID.
    struct Object {
        std::string uid;  // empty: it has none
        // Its locator part, one to one: the UID (CalendarSource::locatorPart),
        // or for an object without one "no-uid/" and the SHA-256 of its text;
        // then, for the second and later of twins (series under one UID, or
        // objects of one text without a UID), "/" and its place among them in
        // the file's order (a raw "/", which no written UID holds). The
        // edited occurrences of a UID belong to its first series.
        std::string key;
        // The series first, its edited occurrences after.
        std::vector<Part> parts;
    };

    // The file of a local source ("calendar", "tasks" or "memos"): a custom
    // file the source names, else the service's own in its data folder. None
    // for a source of another backend.
    static std::optional<std::string> path(ESource* source, const char* extension, std::string_view component);

    // Reads a file's text.
    explicit EDSStoredCalendar(std::string_view text);
    // Whether the text holds a calendar (VCALENDAR); one that does not is
    // no file of the service's, which then speaks for it.
    bool holdsCalendar() const noexcept { return !calendars_.empty(); }
    ~EDSStoredCalendar();
    EDSStoredCalendar(const EDSStoredCalendar&) = delete;
    EDSStoredCalendar& operator=(const EDSStoredCalendar&) = delete;

    // The objects of one component kind ("VEVENT", "VTODO", "VJOURNAL") in
    // the file's order.
    std::vector<Object> objects(std::string_view component) const;
    // The VTIMEZONE stored under that TZID (the first), or none.
    Part zone(const std::string& tzid) const;

private:
    std::vector<ICalComponent*> calendars_;  // owned
    ICalComponent* root_ = nullptr;          // owned
};

}  // namespace orvo
