#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"

namespace orvo {

// What the platform's calendar store hands over, in the store's own terms and
// numbering; EKCalendarAdapter maps it to the format-neutral records.
struct EventKitParticipant {
    std::optional<std::string> url;  // absolute text of the participant's URL
    std::optional<std::string> name;
    std::int64_t participantRole = 0;    // 0 unknown, 1 required, 2 optional, 3 chair, 4 non-participant
    std::int64_t participantStatus = 0;  // 0 unknown, 1 pending, 2 accepted, 3 declined, 4 tentative,
                                         // 5 delegated, 6 completed, 7 in process
};

struct EventKitRecurrenceRule {
    struct End {
        std::int64_t occurrenceCount = 0;  // 0: the rule ends on `endDate`
        std::optional<CalendarTime> endDate;
    };
    struct DayOfWeek {
        std::int64_t dayOfTheWeek = 1;  // 1 Sunday ... 7 Saturday
        std::int64_t weekNumber = 0;    // 0: every such day
    };

    std::int64_t frequency = 0;  // 0 daily, 1 weekly, 2 monthly, 3 yearly
    std::int64_t interval = 1;
    std::optional<End> recurrenceEnd;
    std::vector<DayOfWeek> daysOfTheWeek;
    std::vector<std::int64_t> daysOfTheMonth;
    std::vector<std::int64_t> monthsOfTheYear;
    std::vector<std::int64_t> daysOfTheYear;
    std::vector<std::int64_t> weeksOfTheYear;
    std::vector<std::int64_t> setPositions;
};

struct EventKitEvent {
    std::string calendarItemIdentifier;
    std::optional<std::string> calendarItemExternalIdentifier;
    std::optional<std::string> calendarTitle;  // the title of its calendar, when it has one
    std::optional<std::string> title;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> url;  // absolute text
    bool isAllDay = false;
    CalendarTime startDate;
    CalendarTime endDate;  // for an all-day event, late on its last local day
    std::optional<std::string> timeZone;
    std::int64_t status = 0;         // 0 none, 1 confirmed, 2 tentative, 3 cancelled
    std::int64_t availability = -1;  // -1 not supported, 0 busy, 1 free, 2 tentative, 3 unavailable
    std::optional<EventKitParticipant> organizer;
    std::vector<EventKitParticipant> attendees;
    bool isDetached = false;  // an edited occurrence of a repeating event
    std::vector<EventKitRecurrenceRule> recurrenceRules;
    std::optional<CalendarTime> occurrenceDate;  // where the occurrence was first scheduled
    std::optional<CalendarTime> creationDate;
    std::optional<CalendarTime> lastModifiedDate;
};

// The platform's calendar store. Only reads.
class EventKitStore {
public:
    virtual ~EventKitStore() = default;
    // 0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only.
    virtual std::int64_t authorizationStatus() const = 0;
    // The events of every calendar that overlap [start, end), each occurrence
    // of a repeating event on its own, in the store's order.
    virtual std::vector<EventKitEvent> eventsMatching(CalendarTime start, CalendarTime end) const = 0;
};

// The calendar adapter over the platform's calendar store.
class EKCalendarAdapter final : public CalendarAdapter {
public:
    static constexpr std::int64_t fullAccess = 3;
    // Indexed by the store's weekday number minus one.
    static constexpr std::array<std::string_view, 7> weekdayCodes{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

    // The Gregorian days of one time zone of the system's database, which
    // give an all-day event its local days. Made once per fetch.
    class LocalCalendar {
    public:
        // `timeZone` spelled as TZ would be; absent: the system's current
        // time zone (TZ, then /etc/localtime).
        explicit LocalCalendar(const std::optional<std::string>& timeZone);

        // Year, month and day of the date's local day as "%04d%02d%02d".
        std::string dayText(CalendarTime date);
        // The start of the date's local day plus one calendar day; none when
        // it cannot be formed.
        std::optional<CalendarTime> startOfNextDay(CalendarTime date);

    private:
        SystemTimeZone zone_;
    };

    // `timeZone` gives the local days of all-day events; absent, the
    // system's current time zone at each fetch.
    explicit EKCalendarAdapter(std::shared_ptr<const EventKitStore> store,
                               std::optional<std::string> timeZone = std::nullopt);

    // Throws PIMAccessError with the status number unless access is full.
    std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override;

    static CalendarEvent event(const EventKitEvent& event, LocalCalendar& calendar);
    static CalendarAttendee attendee(const EventKitParticipant& participant);
    static CalendarRecurrence recurrence(const EventKitRecurrenceRule& rule);
    static std::string dayText(CalendarTime date, LocalCalendar& calendar) { return calendar.dayText(date); }

private:
    std::shared_ptr<const EventKitStore> store_;
    std::optional<std::string> timeZone_;
};

}  // namespace orvo
