#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"

typedef struct _ICalComponent ICalComponent;
typedef struct _ICalTime ICalTime;
typedef struct _ICalTimezone ICalTimezone;
typedef struct _ICalRecurrence ICalRecurrence;
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

namespace orvo {

struct EDSPassFiles;

// The calendar objects of every calendar of the user's Evolution Data Server
// with an occurrence that begins within a window (repeating events expanded
// by the service's own library, libecal, to tell): one event per object (a
// series with its edited occurrences), described by its own first part and
// carrying the object's stored text with the VTIMEZONEs it names. A local
// calendar is read from its own file (EDSStoredCalendar), so that values the
// service fills in as it loads an object are never staged, and its zones are
// those it stores (when they read back whole, else the system's zone of that
// TZID, else none); any other calendar through the service, its zones the
// system's of each TZID, else the service's. A local list's file is read
// where it resolves, only when that is the custodian's and under no hard
// exclusion (CustodianStorePath): else the list is refused ("EPERM") or, so
// covered, left out without a word. Only reads. An event's identifier is
// its calendar's uid, "/", and its UID, each one to one
// (CalendarSource::locatorPart; a later series under a UID an earlier one
// of the file has, and an object without a UID, have keys of their own:
// EDSStoredCalendar::Object); its `uid` is the UID. A series whose rules
// give it no occurrence at all is placed by its own start. An event without a start is listed with the
// tasks (listItems). A calendar that cannot be opened or read (or runs out
// of time) is left out and named by failures(); one whose factory ended as
// it was reached is tried again first. Without the service, failures()
// names the whole store ("eventkit:"). An event whose occurrences cannot
// be told (the library fails, or runs past the call limit: "ETIMEDOUT") is
// refused alone, by its own locator; its calendar's other events are read.
// So is one whose rules could repeat more often in the window than the
// library can list in time ("E2BIG", EDSRecurrenceBound), before it is asked.
class EDSCalendarAdapter final : public CalendarAdapter {
public:
    // A stored date or date-time outside the years 1 to 9999 (as written, or
    // as a time in UTC, an end given by a duration included): its event, task
    // or memo is refused with `code`, the others are read.
    struct TimeOutOfRange : std::range_error {
        static constexpr const char* code = "EOVERFLOW";
        TimeOutOfRange() : std::range_error("a stored date lies outside the years 1 to 9999") {}
    };

    // How a read waits before it looks again at a list's file caught half
    // written; none: it sleeps.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // libecal's e_cal_recur_generate_instances_sync, which tells a part's
    // occurrences; a test stands in for it to make the library fail.
    using Expansion = int (*)(ICalComponent* part, ICalTime* from, ICalTime* to,
                              int (*each)(ICalComponent*, ICalTime*, ICalTime*, void*, GCancellable*, GError**),
                              void* eachData, ICalTimezone* (*zone)(const char*, void*, GCancellable*, GError**),
                              void* zoneData, ICalTimezone* local, GCancellable* cancellable, GError** error);

    // `timeZone` (spelled as TZ would be) gives the days of all-day events
    // and the times of floating ones; absent, this computer's current time
    // zone (TZ, then /etc/localtime). `expansion` none: libecal's.
    explicit EDSCalendarAdapter(std::optional<std::string> timeZone = std::nullopt, Pause pause = {},
                                Expansion expansion = nullptr);

    std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override;
    // An event of a stored file is handed on as soon as it is read; those
    // of a calendar asked of the service once its call ended (a call the
    // service's end cut short is asked again, and only that answer counts).
    void eachEvent(CalendarTime start, CalendarTime end, const EventVisitor& visit) const override;
    std::vector<PIMStoreFailure> failures() const override;
    // Every task of every task list and every memo of every memo list, each
    // object (a task with its edited occurrences) as the list keeps its
    // text, and every event without a start (component "VEVENT"). A list
    // that cannot be read is named ("eventkit:tasks/<list>").
    CalendarListItems listItems() const override;
    // The same store for one pass: each list's file is read once, by the
    // first call that needs it, and every later call of the pass reads what
    // that read found, so a list is never whole to one call and refused or
    // empty to another. What is kept is the file's text; each call reads its
    // objects from it one at a time (EDSStoredCalendar), so a large calendar
    // is never held parsed whole. A text that does not end a calendar (a
    // writer's half), or a blank one, is read again after a short pause
    // while the file moves, and else refused by name ("EAGAIN"); a blank one
    // that held still over the pause is an empty list, unless `listedBefore`
    // says the walks before read objects of it: the list is read whole or
    // refused, never taken half or as emptied, on a first pass too.
    std::shared_ptr<const CalendarAdapter> forOnePass(ListedBefore listedBefore) const override;
    // The same store (and pass) reading only the lists of these locator parts.
    std::shared_ptr<const CalendarAdapter> onlyLists(std::vector<std::string> parts) const override;

    // One occurrence (from `start` to `end`) of a stored component. A
    // detached occurrence (an edited one, stored with its RECURRENCE-ID)
    // carries no rules; the others carry the series' rules.
    // The zone a TZID names in the calendar that holds the event (none when
    // it names none).
    using ZoneLookup = std::function<ICalTimezone*(const std::string& tzid)>;
    static CalendarEvent event(ICalComponent* component, const ICalTime* start, const ICalTime* end, bool detached,
                               const std::string& calendarUID, const std::string& calendarTitle, ICalTimezone* local,
                               const ZoneLookup& zones);
    // The RECURRENCE-ID of an edited occurrence, in the zone its TZID names.
    static std::optional<CalendarTime> recurrenceID(ICalComponent* component, ICalTimezone* local,
                                                    const ZoneLookup& zones);
    // The RECURRENCE-ID as written ("20121210", "20121210T000000") when its
    // instant depends on this computer's zone: a date, or a time in no zone
    // `zones` knows; none for one in UTC or a known zone. Throws
    // TimeOutOfRange as time() does.
    static std::optional<std::string> recurrenceIDAsWritten(ICalComponent* component, const ZoneLookup& zones);
    static CalendarRecurrence recurrence(ICalRecurrence* rule);
    // A date-time as a point in time: in its own zone, UTC, or `local` for a
    // floating time or a date. Throws TimeOutOfRange when it or that time
    // lies outside the years 1 to 9999.
    static CalendarTime time(const ICalTime* value, ICalTimezone* local);

private:
    std::optional<std::string> timeZone_;
    Pause pause_;
    Expansion expansion_;
    ListedBefore listedBefore_;
    // Those of one pass; none: every call reads the files anew.
    std::shared_ptr<EDSPassFiles> files_;
    // The locator parts of the lists read; none: every list.
    std::optional<std::vector<std::string>> only_;
    bool reads(const std::string& listPart) const;
    mutable std::mutex mutex_;
    mutable std::vector<PIMStoreFailure> failures_;
};

}  // namespace orvo
