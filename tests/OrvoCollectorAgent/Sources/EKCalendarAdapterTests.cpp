// The calendar adapter's mapping of the platform store's events, participants
// and rules, over hand-made store records and over a store backed by libical.
#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Sources/EKCalendarAdapter.h"
#include "OrvoCollectorAgent/Sources/PIMAccessError.h"
#include "tests/OrvoCollectorAgent/Sources/ICalEventStore.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

CalendarTime calendarAt(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct FixedStore : EventKitStore {
    std::int64_t status = 3;
    std::vector<EventKitEvent> list;
    std::int64_t authorizationStatus() const override { return status; }
    std::vector<EventKitEvent> eventsMatching(CalendarTime, CalendarTime) const override { return list; }
};

EventKitEvent timed(std::string id) {
    EventKitEvent e;
    e.calendarItemIdentifier = std::move(id);
    e.startDate = calendarAt(2024, 3, 6, 9);
    e.endDate = calendarAt(2024, 3, 6, 10);
    return e;
}

CalendarEvent mapOne(const EventKitEvent& e, const std::string& zone = "UTC") {
    EKCalendarAdapter::LocalCalendar calendar(zone);
    return EKCalendarAdapter::event(e, calendar);
}

TEST(EKCalendarAdapter, StatusAndAvailabilityTables) {
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>> statuses{
        {0, std::nullopt}, {1, "CONFIRMED"}, {2, "TENTATIVE"}, {3, "CANCELLED"}, {4, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [number, word] : statuses) {
        EventKitEvent e = timed("s");
        e.status = number;
        EXPECT_EQ(mapOne(e).status, word) << number;
    }
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>> availabilities{
        {-1, std::nullopt}, {0, "busy"}, {1, "free"}, {2, "tentative"}, {3, "unavailable"}, {4, std::nullopt}};
    for (const auto& [number, word] : availabilities) {
        EventKitEvent e = timed("a");
        e.availability = number;
        EXPECT_EQ(mapOne(e).availability, word) << number;
    }
}

TEST(EKCalendarAdapter, ParticipantTables) {
    const std::vector<std::pair<std::int64_t, std::string>> roles{
        {0, "REQ-PARTICIPANT"}, {1, "REQ-PARTICIPANT"}, {2, "OPT-PARTICIPANT"},
        {3, "CHAIR"},           {4, "NON-PARTICIPANT"}, {5, "REQ-PARTICIPANT"}};
    for (const auto& [number, word] : roles)
        EXPECT_EQ(EKCalendarAdapter::attendee({std::nullopt, std::nullopt, number, 0}).role, word) << number;
    const std::vector<std::pair<std::int64_t, std::string>> statuses{
        {0, "NEEDS-ACTION"}, {1, "NEEDS-ACTION"}, {2, "ACCEPTED"},     {3, "DECLINED"},    {4, "TENTATIVE"},
        {5, "DELEGATED"},    {6, "NEEDS-ACTION"}, {7, "NEEDS-ACTION"}, {8, "NEEDS-ACTION"}};
    for (const auto& [number, word] : statuses)
        EXPECT_EQ(EKCalendarAdapter::attendee({std::nullopt, std::nullopt, 0, number}).status, word) << number;

    // The address after the scheme, as written; only a mailto address is one.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> addresses{
        {"mailto:anna@example.org", "anna@example.org"},
        {"MAILTO:Bob@Example.ORG", "Bob@Example.ORG"},
        {"MailTo:a%20b@example.org", "a%20b@example.org"},
        {"mailto:", ""},
        {"mailto", std::nullopt},
        {"https://example.org/mailto:x", std::nullopt},
        {"urn:uuid:room-4", std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [url, email] : addresses) {
        const CalendarAttendee a = EKCalendarAdapter::attendee({url, "N", 1, 2});
        EXPECT_EQ(a.email, email) << url.value_or("(none)");
        EXPECT_EQ(a.name, std::optional<std::string>("N"));
    }
}

TEST(EKCalendarAdapter, RecurrenceRules) {
    const std::vector<std::pair<std::int64_t, std::string>> frequencies{
        {0, "DAILY"}, {1, "WEEKLY"}, {2, "MONTHLY"}, {3, "YEARLY"}, {7, "YEARLY"}};
    for (const auto& [number, word] : frequencies) {
        EventKitRecurrenceRule rule;
        rule.frequency = number;
        EXPECT_EQ(EKCalendarAdapter::recurrence(rule).frequency, word);
    }

    EventKitRecurrenceRule counted;
    counted.frequency = 1;
    counted.interval = 2;
    counted.recurrenceEnd = EventKitRecurrenceRule::End{10, calendarAt(2030, 1, 1)};
    counted.daysOfTheWeek = {{2, 0}, {4, 0}};
    EXPECT_EQ(EKCalendarAdapter::recurrence(counted).rrule(), "FREQ=WEEKLY;INTERVAL=2;COUNT=10;BYDAY=MO,WE");

    EventKitRecurrenceRule until;
    until.frequency = 2;
    until.recurrenceEnd = EventKitRecurrenceRule::End{0, calendarAt(2024, 12, 31, 23, 59, 59)};
    until.daysOfTheWeek = {{6, -1}};
    const CalendarRecurrence lastFriday = EKCalendarAdapter::recurrence(until);
    EXPECT_FALSE(lastFriday.count);
    EXPECT_EQ(lastFriday.until, calendarAt(2024, 12, 31, 23, 59, 59));
    EXPECT_EQ(lastFriday.rrule(), "FREQ=MONTHLY;UNTIL=20241231T235959Z;BYDAY=-1FR");

    // A series "without end" is often closed in the last second of 9999.
    EventKitRecurrenceRule farEnd;
    farEnd.frequency = 3;
    farEnd.recurrenceEnd = EventKitRecurrenceRule::End{0, calendarAt(9999, 12, 31, 23, 59, 59)};
    EXPECT_EQ(EKCalendarAdapter::recurrence(farEnd).rrule(), "FREQ=YEARLY;UNTIL=99991231T235959Z");

    // An end by date without its date, and no end at all, give neither.
    EventKitRecurrenceRule open;
    open.recurrenceEnd = EventKitRecurrenceRule::End{0, std::nullopt};
    EXPECT_EQ(EKCalendarAdapter::recurrence(open).rrule(), "FREQ=DAILY");
    open.recurrenceEnd.reset();
    EXPECT_EQ(EKCalendarAdapter::recurrence(open).rrule(), "FREQ=DAILY");

    // Weekday numbers outside 1...7 are held to the ends of the list.
    EventKitRecurrenceRule lists;
    lists.frequency = 3;
    lists.daysOfTheWeek = {{0, 0}, {1, 2}, {7, 0}, {9, -2}};
    lists.daysOfTheMonth = {1, -1};
    lists.monthsOfTheYear = {3, 9};
    lists.daysOfTheYear = {100};
    lists.weeksOfTheYear = {-1, 20};
    lists.setPositions = {1};
    EXPECT_EQ(EKCalendarAdapter::recurrence(lists).rrule(),
              "FREQ=YEARLY;BYDAY=SU,2SU,SA,-2SA;BYMONTHDAY=1,-1;BYMONTH=3,9;BYYEARDAY=100;BYWEEKNO=-1,20;BYSETPOS=1");
}

TEST(EKCalendarAdapter, EventFields) {
    EventKitEvent e = timed("EK-1");
    e.calendarItemExternalIdentifier = "uid-1@example.org";
    e.calendarTitle = "Work";
    e.location = "Room 4";
    e.notes = "Notes";
    e.url = "https://example.org/x";
    e.timeZone = "Europe/Berlin";
    e.organizer = EventKitParticipant{"mailto:boss@example.org", "Boss", 3, 2};
    e.attendees = {{"mailto:a@example.org", std::nullopt, 1, 1}, {"tel:+1", "Phone", 2, 3}};
    e.recurrenceRules = {EventKitRecurrenceRule{}};
    e.occurrenceDate = calendarAt(2024, 3, 6, 9);
    e.creationDate = calendarAt(2024, 1, 1);
    e.lastModifiedDate = calendarAt(2024, 2, 1);

    const CalendarEvent series = mapOne(e);
    EXPECT_EQ(series.identifier, "EK-1");
    EXPECT_EQ(series.uid, e.calendarItemExternalIdentifier);
    EXPECT_EQ(series.calendarTitle, e.calendarTitle);
    EXPECT_EQ(series.title, "");  // no title at all
    EXPECT_EQ(series.location, e.location);
    EXPECT_EQ(series.notes, e.notes);
    EXPECT_EQ(series.url, e.url);
    EXPECT_EQ(series.start, e.startDate);
    EXPECT_EQ(series.end, e.endDate);
    EXPECT_EQ(series.timeZone, e.timeZone);
    // A timed event has no local days.
    EXPECT_FALSE(series.allDay);
    EXPECT_FALSE(series.startDay);
    EXPECT_FALSE(series.endDay);
    EXPECT_EQ(series.organizer, (CalendarAttendee{"Boss", "boss@example.org", "CHAIR", "ACCEPTED"}));
    EXPECT_EQ(series.attendees,
              (std::vector<CalendarAttendee>{{std::nullopt, "a@example.org", "REQ-PARTICIPANT", "NEEDS-ACTION"},
                                             {"Phone", std::nullopt, "OPT-PARTICIPANT", "DECLINED"}}));
    ASSERT_EQ(series.recurrence.size(), 1u);
    EXPECT_EQ(series.recurrence[0].rrule(), "FREQ=DAILY");
    EXPECT_FALSE(series.recurrenceID);  // an occurrence date is no recurrence id unless detached
    EXPECT_EQ(series.created, e.creationDate);
    EXPECT_EQ(series.lastModified, e.lastModifiedDate);

    e.isDetached = true;
    e.title = "Moved";
    const CalendarEvent edited = mapOne(e);
    EXPECT_EQ(edited.title, "Moved");
    EXPECT_TRUE(edited.recurrence.empty());
    EXPECT_EQ(edited.recurrenceID, calendarAt(2024, 3, 6, 9));
}

// An all-day event's days are those of the machine's zone, whatever the UTC day.
TEST(EKCalendarAdapter, AllDayEventsTakeLocalDays) {
    struct Case {
        std::string zone;
        CalendarTime start;
        CalendarTime end;
        std::string startDay;
        std::string endDay;
    };
    const std::vector<Case> cases{
        // One day, east of UTC: local midnight is the afternoon before in UTC.
        {"Asia/Tokyo", calendarAt(2024, 3, 14, 15), calendarAt(2024, 3, 15, 14, 59, 59), "20240315", "20240316"},
        // West of UTC, and the day on which the clocks go forward.
        {"America/New_York", calendarAt(2024, 3, 10, 5), calendarAt(2024, 3, 11, 3, 59, 59), "20240310", "20240311"},
        // Three days, the last one the end of a month in a leap year.
        {"Pacific/Auckland", calendarAt(2024, 2, 26, 11), calendarAt(2024, 2, 29, 10, 59, 59), "20240227", "20240301"},
        {"UTC", calendarAt(2023, 12, 31), calendarAt(2023, 12, 31, 23, 59, 59), "20231231", "20240101"},
        // One zone however TZ spells it: the same days.
        {":Asia/Tokyo", calendarAt(2024, 3, 14, 15), calendarAt(2024, 3, 15, 14, 59, 59), "20240315", "20240316"},
        {"/usr/share/zoneinfo/Asia/Tokyo", calendarAt(2024, 3, 14, 15), calendarAt(2024, 3, 15, 14, 59, 59),
         "20240315", "20240316"},
        {"JST-9", calendarAt(2024, 3, 14, 15), calendarAt(2024, 3, 15, 14, 59, 59), "20240315", "20240316"},
        {"EST5EDT,M3.2.0,M11.1.0", calendarAt(2024, 3, 10, 5), calendarAt(2024, 3, 11, 3, 59, 59), "20240310",
         "20240311"},
        // Far beyond the system clock's nanoseconds, up to the calendar's last day.
        {"UTC", calendarAt(9999, 12, 30), calendarAt(9999, 12, 30, 23, 59, 59), "99991230", "99991231"},
    };
    for (const auto& c : cases) {
        EventKitEvent e = timed("all-day");
        e.isAllDay = true;
        e.startDate = c.start;
        e.endDate = c.end;
        const CalendarEvent mapped = mapOne(e, c.zone);
        EXPECT_TRUE(mapped.allDay);
        EXPECT_EQ(mapped.startDay, c.startDay) << c.zone;
        EXPECT_EQ(mapped.endDay, c.endDay) << c.zone;
    }
}

TEST(EKCalendarAdapter, OnlyFullAccessReadsTheStore) {
    auto store = std::make_shared<FixedStore>();
    store->list = {timed("one"), timed("two")};
    const EKCalendarAdapter adapter(store, "UTC");
    const auto events = adapter.events(calendarAt(2024, 1, 1), calendarAt(2025, 1, 1));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].identifier, "two");
    for (const std::int64_t status : {0, 1, 2, 4, 9}) {
        store->status = status;
        try {
            adapter.events(calendarAt(2024, 1, 1), calendarAt(2025, 1, 1));
            ADD_FAILURE() << "status " << status << " read the store";
        } catch (const PIMAccessError& e) {
            EXPECT_EQ(e.payload(), std::to_string(status));
        }
    }
}

// The libical store expands the fixture's series in its own zone: the
// occurrences move an hour in UTC when New York's clocks go forward, the
// EXDATE is skipped, and the edited instance stands in for its occurrence.
TEST(EKCalendarAdapter, LibicalStoreExpandsTheFixtureSeries) {
    auto store = std::make_shared<test::ICalEventStore>(
        test::readFile(test::sourceDir() / "tests/fixtures/calendar/walk-window.ics"), "Asia/Tokyo");
    const EKCalendarAdapter adapter(store, "Asia/Tokyo");
    std::vector<std::string> starts;
    std::vector<std::string> edited;
    for (const CalendarEvent& e : adapter.events(calendarAt(2024, 3, 7), calendarAt(2024, 3, 14))) {
        if (e.uid != "standup-7@example.org") continue;
        const std::string when = ICalendarEvent::utcStamp(e.start);
        starts.push_back(when);
        if (e.recurrenceID) edited.push_back(when + " for " + ICalendarEvent::utcStamp(*e.recurrenceID));
        EXPECT_EQ(e.recurrence.empty(), e.recurrenceID.has_value());
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"20240306T233000Z", "20240307T233000Z", "20240309T233000Z",
                                                "20240310T223000Z", "20240311T223000Z", "20240313T000000Z", "20240313T223000Z"}));
    EXPECT_EQ(edited, std::vector<std::string>{"20240313T000000Z for 20240312T223000Z"});
}

}  // namespace
}  // namespace orvo
