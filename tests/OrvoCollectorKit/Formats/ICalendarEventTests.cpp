/*
 * Tests ICalendarEvent, which renders a CalendarEvent as a one-event iCalendar text. It checks UTC
 * stamps, the fixed line order, all-day dates, DTSTAMP chosen from the event's times, RRULE text,
 * attendees, transparency, folding and escaping, and that no value can start a content line of its
 * own. Outside readers run as Python and Node scripts must read back the values put in. They must
 * also find, in zoneDefinition's VTIMEZONE text built from the system's time-zone database, the
 * same UTC instants that database gives. propertyValue is checked for escaping by value type.
 */
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <array>

#include "tests/OrvoCollectorKit/Formats/TextPeers.h"

namespace orvo {
namespace {

using namespace std::chrono;
using test::named;
using test::readWithPeer;
using test::unfoldedLines;

// Builds a UTC CalendarTime by adding hours, minutes and seconds to the midnight of the given day.
CalendarTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Ends each line with CR LF, the line end every rendered event is compared in.
std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// utcStamp truncates to the earlier whole second rather than rounding: 999 ms into a second stays
// in that second, and 500 ms before the epoch gives the last second of the day before.
TEST(ICalendarEventStamp, UTCBasicForm) {
    struct Case {
        CalendarTime time;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {CalendarTime{}, "19700101T000000Z"},
        {at(2024, 2, 29, 23, 59, 59) + milliseconds{999}, "20240229T235959Z"},
        {CalendarTime{} - milliseconds{500}, "19691231T235959Z"},
        {at(1999, 12, 31, 7, 5, 3), "19991231T070503Z"},
        {at(2100, 1, 1), "21000101T000000Z"},
        // The first and last second a calendar holds, beyond the system clock's nanoseconds.
        {at(1, 1, 1), "00010101T000000Z"},
        {at(9999, 12, 31, 23, 59, 59) + microseconds{999'999}, "99991231T235959Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ICalendarEvent::utcStamp(c.time), c.expected);
}

// A minimal event writes exactly these lines. DTSTAMP falls back to the start when neither created
// nor lastModified is set, and SUMMARY is written even when there is no title.
TEST(ICalendarEventRender, MinimalEventIsTwelveLines) {
    const CalendarEvent e("EK-1", at(2024, 5, 6, 9), at(2024, 5, 6, 10, 30));
    EXPECT_EQ(ICalendarEvent::render(e),
              crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//QUINTAR//quintar-vevent/1//EN", "CALSCALE:GREGORIAN",
                    "BEGIN:VEVENT", "UID:EK-1", "DTSTAMP:20240506T090000Z", "DTSTART:20240506T090000Z",
                    "DTEND:20240506T103000Z", "SUMMARY:", "END:VEVENT", "END:VCALENDAR"}));
    EXPECT_EQ(ICalendarEvent::format, "quintar-vevent/1");
}

TEST(ICalendarEventRender, StartEndStampAndUid) {
    CalendarEvent e("EK-1", at(2024, 5, 6, 9), at(2024, 5, 7, 9));
    e.allDay = true;
    e.startDay = "20240506";
    // Indexes follow the fixed order: 5 UID, 6 DTSTAMP, 7 DTSTART, 8 DTEND or whatever follows.
    // Without endDay an all-day event writes no DTEND, so SUMMARY moves up to index 8.
    auto lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[7], "DTSTART;VALUE=DATE:20240506");
    EXPECT_EQ(lines[8], "SUMMARY:");
    e.endDay = "20240507";
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[8], "DTEND;VALUE=DATE:20240507");

    e.startDay.reset();  // all-day without a start day: the UTC lines
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[7], "DTSTART:20240506T090000Z");
    EXPECT_EQ(lines[8], "DTEND:20240507T090000Z");

    // DTSTAMP takes created when that alone is set, and lastModified once that is set too. Both
    // are also written as their own lines, just before END:VEVENT and END:VCALENDAR.
    e.created = at(2023, 1, 1);
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[6], "DTSTAMP:20230101T000000Z");
    e.lastModified = at(2023, 6, 1);
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[6], "DTSTAMP:20230601T000000Z");
    EXPECT_EQ(lines[lines.size() - 4], "CREATED:20230101T000000Z");
    EXPECT_EQ(lines[lines.size() - 3], "LAST-MODIFIED:20230601T000000Z");

    // The UID line is written even when the UID is empty, and its value is escaped as text.
    e.uid = "";
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[5], "UID:");
    e.uid = "a,b;c";
    lines = unfoldedLines(ICalendarEvent::render(e));
    EXPECT_EQ(lines[5], "UID:a\\,b\\;c");
}

// An interval of 0 is left out, and COUNT wins over UNTIL when both are set. UNTIL is cut to the
// whole second in UTC. The BY parts follow in the fixed order BYDAY, BYMONTHDAY, BYMONTH,
// BYYEARDAY, BYWEEKNO, BYSETPOS, and a weekday without an ordinal is written alone.
TEST(ICalendarEventRecurrence, RRuleText) {
    struct Case {
        CalendarRecurrence rule;
        std::string expected;
    };
    // make builds a rule from its frequency and then lets a lambda set fields, so each case stays
    // one expression.
    auto make = [](const char* freq, auto fill) {
        CalendarRecurrence r(freq);
        fill(r);
        return r;
    };
    const std::vector<Case> cases = {
        {CalendarRecurrence("WEEKLY"), "FREQ=WEEKLY"},
        {make("WEEKLY", [](auto& r) { r.interval = 2; r.count = 10; }), "FREQ=WEEKLY;INTERVAL=2;COUNT=10"},
        {make("DAILY", [](auto& r) { r.interval = 0; }), "FREQ=DAILY"},
        {make("DAILY", [](auto& r) { r.count = 3; r.until = at(2025, 1, 1); }), "FREQ=DAILY;COUNT=3"},
        {make("DAILY", [](auto& r) { r.until = at(2025, 1, 1, 12) + milliseconds{250}; }), "FREQ=DAILY;UNTIL=20250101T120000Z"},
        {make("YEARLY", [](auto& r) { r.until = at(9999, 12, 31, 23, 59, 59); }), "FREQ=YEARLY;UNTIL=99991231T235959Z"},
        {make("MONTHLY",
              [](auto& r) {
                  r.byDay = {{-1, "SU"}, {std::nullopt, "MO"}, {2, "TU"}};
                  r.byMonthDay = {1, -1};
                  r.byMonth = {3};
                  r.byYearDay = {100, -5};
                  r.byWeekNo = {20};
                  r.bySetPos = {-1};
              }),
         "FREQ=MONTHLY;BYDAY=-1SU,MO,2TU;BYMONTHDAY=1,-1;BYMONTH=3;BYYEARDAY=100,-5;BYWEEKNO=20;BYSETPOS=-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule.rrule(), c.expected);

    // Rules compare by the text they render, so a changed count makes them differ.
    CalendarRecurrence a("DAILY");
    CalendarRecurrence b("DAILY");
    b.interval = 0;  // renders the same rule
    EXPECT_EQ(a, b);
    b.count = 2;
    EXPECT_NE(a, b);
}

// RECURRENCE-ID and RRULE lines follow DTEND, then come SUMMARY, STATUS, TRANSP, ORGANIZER and the
// attendees. The organizer gets only CN. An attendee without email gets the urn placeholder.
// Spaces, tabs and quotes are removed from an email, and one of only spaces leaves a bare mailto:.
// An empty or missing name writes no CN.
TEST(ICalendarEventRender, TransparencyAttendeesAndRules) {
    CalendarEvent e("EK-1", at(2024, 5, 6, 9), at(2024, 5, 6, 10));
    e.availability = "free";
    e.organizer = CalendarAttendee{"Boss, The", "boss@example.org", "CHAIR", "ACCEPTED"};
    e.attendees = {CalendarAttendee{std::nullopt, std::nullopt, "REQ-PARTICIPANT", "NEEDS-ACTION"},
                   CalendarAttendee{"", " a b\t@x.org\"", "OPT-PARTICIPANT", "DECLINED"},
                   CalendarAttendee{"Ann", "   ", "REQ-PARTICIPANT", "ACCEPTED"}};
    CalendarRecurrence weekly("WEEKLY");
    weekly.byDay = {{-1, "SU"}};
    e.recurrence = {weekly, CalendarRecurrence("YEARLY")};
    e.status = "CONFIRMED";
    e.recurrenceID = at(2024, 5, 13, 9);
    auto lines = unfoldedLines(ICalendarEvent::render(e));
    const std::vector<std::string> expected = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//QUINTAR//quintar-vevent/1//EN",
        "CALSCALE:GREGORIAN",
        "BEGIN:VEVENT",
        "UID:EK-1",
        "DTSTAMP:20240506T090000Z",
        "DTSTART:20240506T090000Z",
        "DTEND:20240506T100000Z",
        "RECURRENCE-ID:20240513T090000Z",
        "RRULE:FREQ=WEEKLY;BYDAY=-1SU",
        "RRULE:FREQ=YEARLY",
        "SUMMARY:",
        "STATUS:CONFIRMED",
        "TRANSP:TRANSPARENT",
        "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.org",
        "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:urn:quintar:unaddressed",
        "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:mailto:ab@x.org",
        "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:",
        "END:VEVENT",
        "END:VCALENDAR",
    };
    EXPECT_EQ(lines, expected);

    // Only the exact word free gives TRANSPARENT; anything else, an empty string and other letter
    // case included, gives OPAQUE.
    for (const char* other : {"busy", "", "Free"}) {
        e.availability = other;
        EXPECT_NE(ICalendarEvent::render(e).find("\r\nTRANSP:OPAQUE\r\n"), std::string::npos) << other;
    }
    e.availability.reset();
    EXPECT_EQ(ICalendarEvent::render(e).find("TRANSP"), std::string::npos);
}

// The first physical line holds 75 octets: 12 for DESCRIPTION: and 63 d. Each continuation holds a
// space and 74 d, so 200 d become 63 + 74 + 63.
TEST(ICalendarEventRender, LongDescriptionIsFolded) {
    CalendarEvent e("EK-1", at(2024, 5, 6, 9), at(2024, 5, 6, 10));
    e.notes = std::string(200, 'd');
    const std::string text = ICalendarEvent::render(e);
    EXPECT_NE(text.find("\r\nDESCRIPTION:" + std::string(63, 'd') + "\r\n " + std::string(74, 'd') + "\r\n " +
                        std::string(63, 'd') + "\r\n"),
              std::string::npos)
        << text;
}

// Free text, source words and parameter values with line breaks in any spelling
// stay inside their own content line; readers find no injected property.
TEST(ICalendarEventRender, LineBreaksInValuesNeverStartAContentLine) {
    // Each line-break spelling is tried in every free-text field and in the words written bare:
    // status, dates, rule parts, ROLE and PARTSTAT. It is also tried in the organizer's email. The
    // render must still hold exactly 20 lines, and the peer must find only the one real attendee.
    for (const std::string br : {"\r", "\n", "\r\n", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85"}) {
        const std::string evil = "x" + br + "ATTENDEE:mailto:evil@example.org";
        CalendarEvent e(evil, at(2024, 5, 6, 9), at(2024, 5, 6, 10));
        e.calendarTitle = evil;
        e.title = evil;
        e.location = evil;
        e.notes = evil;
        e.url = evil;
        e.status = "CONFIRMED" + br + "ATTENDEE:mailto:evil@example.org";
        e.allDay = true;
        e.startDay = "20240506" + br + "ATTENDEE:mailto:evil@example.org";
        e.endDay = "20240507" + br + "X-EVIL:1";
        e.organizer = CalendarAttendee{evil, "boss@example.org" + br + "X-EVIL:1", "CHAIR", "ACCEPTED"};
        CalendarRecurrence rule("WEEKLY" + br + "X-EVIL:1");
        rule.byDay = {{1, "MO" + br + "X-EVIL:1"}};
        e.recurrence = {rule};
        // ROLE and PARTSTAT are the source's words, written bare: no colon here.
        e.attendees = {CalendarAttendee{evil, "a@example.org", "REQ" + br + "X-EVIL", "ACCEPTED" + br + "X-EVIL"}};
        const std::string text = ICalendarEvent::render(e);
        const auto lines = unfoldedLines(text);
        EXPECT_EQ(lines.size(), 20u) << text;
        for (const auto& line : lines) {
            EXPECT_FALSE(line.starts_with("ATTENDEE:")) << line;
            EXPECT_FALSE(line.starts_with("X-EVIL")) << line;
        }
        const auto props = readWithPeer("read_icalendar.py", text);
        EXPECT_TRUE(named(props, "VEVENT/X-EVIL").empty());
        ASSERT_EQ(named(props, "VEVENT/ATTENDEE").size(), 1u) << text;
        EXPECT_EQ(named(props, "VEVENT/ATTENDEE")[0].value, "mailto:a@example.org");
        ASSERT_EQ(named(props, "VEVENT/SUMMARY").size(), 1u);
        // Whichever spelling went in, the reader gets back one newline inside the single SUMMARY
        // value, since text escaping writes each break as \n.
        EXPECT_EQ(named(props, "VEVENT/SUMMARY")[0].value, "x\nATTENDEE:mailto:evil@example.org");
    }
}

// Fills every field with text that needs escaping or quoting: commas, semicolons, colons, quotes,
// a backslash, a CR LF and an LF in the notes, and multi-octet notes long enough to fold. The
// URL's commas and semicolons must stay bare.
CalendarEvent richEvent() {
    CalendarEvent e("6F1C-EK:ID", at(2024, 3, 10, 14, 30, 15), at(2024, 3, 10, 16));
    e.uid = "uid-1@example.org";
    e.calendarTitle = "Work, Legal; \xc3\x96" "ffentlich";
    e.title = "Review: hold notice, draft 2; \"final\" \\ done \xf0\x9f\x93\x9d";
    e.location = "Raum 3.14, K\xc3\xb6ln";
    std::string notes = "Agenda:\r\n1. Scope; 2. Custodians, \\ misc\n";
    for (int i = 0; i < 20; ++i) notes += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xa9\xc3\xa8 ";
    e.notes = notes;
    e.url = "https://example.org/m?a=1,b=2;c";
    e.status = "CONFIRMED";
    e.availability = "busy";
    e.organizer = CalendarAttendee{"M\xc3\xbcller, Anna", "anna@example.org", "CHAIR", "ACCEPTED"};
    e.attendees = {CalendarAttendee{"Bob; Jr.", "bob@example.org", "REQ-PARTICIPANT", "TENTATIVE"},
                   CalendarAttendee{std::nullopt, "carol@example.org", "OPT-PARTICIPANT", "NEEDS-ACTION"}};
    CalendarRecurrence rule("WEEKLY");
    rule.interval = 2;
    rule.until = at(2024, 12, 31, 23, 59, 59);
    rule.byDay = {{std::nullopt, "MO"}, {std::nullopt, "WE"}};
    e.recurrence = {rule};
    e.created = at(2024, 1, 2, 3, 4, 5);
    e.lastModified = at(2024, 2, 3, 4, 5, 6);
    return e;
}

// Returns the value of the single property at path and fails the test if there is not exactly one.
// params, when given, receives that property's parameter text. An empty string comes back when
// nothing is found, so the caller's comparison fails instead of reading past the end.
std::string one(const std::vector<test::PeerProperty>& props, const std::string& path, std::string* params = nullptr) {
    const auto found = named(props, path);
    EXPECT_EQ(found.size(), 1u) << path;
    if (found.empty()) return {};
    if (params) *params = found[0].params;
    return found[0].value;
}

// Debian's python3-icalendar reads our events back to the values we started from.
TEST(ICalendarEventPeer, IcalendarReadsBackTheEvent) {
    const CalendarEvent e = richEvent();
    const auto props = readWithPeer("read_icalendar.py", ICalendarEvent::render(e));
    // The notes' CR LF comes back as one newline, so the expected text is rewritten the same way;
    // the later bare LF needs no change.
    std::string notes = *e.notes;
    notes.replace(notes.find("\r\n"), 2, "\n");
    EXPECT_EQ(one(props, "VCALENDAR/PRODID"), "-//QUINTAR//quintar-vevent/1//EN");
    EXPECT_EQ(one(props, "VCALENDAR/X-WR-CALNAME"), *e.calendarTitle);
    EXPECT_EQ(one(props, "VEVENT/UID"), "uid-1@example.org");
    EXPECT_EQ(one(props, "VEVENT/SUMMARY"), e.title);
    EXPECT_EQ(one(props, "VEVENT/LOCATION"), *e.location);
    EXPECT_EQ(one(props, "VEVENT/DESCRIPTION"), notes);
    EXPECT_EQ(one(props, "VEVENT/URL"), *e.url);
    EXPECT_EQ(one(props, "VEVENT/DTSTART"), "20240310T143015Z");
    EXPECT_EQ(one(props, "VEVENT/DTEND"), "20240310T160000Z");
    // DTSTAMP is the lastModified time, since both created and lastModified are set.
    EXPECT_EQ(one(props, "VEVENT/DTSTAMP"), "20240203T040506Z");
    EXPECT_EQ(one(props, "VEVENT/STATUS"), "CONFIRMED");
    EXPECT_EQ(one(props, "VEVENT/TRANSP"), "OPAQUE");
    std::string params;
    EXPECT_EQ(one(props, "VEVENT/ORGANIZER", &params), "mailto:anna@example.org");
    // The reader reports the CN without the quotes the writer puts around a value holding a comma.
    EXPECT_EQ(params, "CN=M\xc3\xbcller, Anna");
    const auto attendees = named(props, "VEVENT/ATTENDEE");
    ASSERT_EQ(attendees.size(), 2u);
    EXPECT_EQ(attendees[0].value, "mailto:bob@example.org");
    // The reader lists PARTSTAT before ROLE, unlike the rendered order, so the expected text
    // follows the reader.
    EXPECT_EQ(attendees[0].params, "CN=Bob; Jr.;PARTSTAT=TENTATIVE;ROLE=REQ-PARTICIPANT");
    EXPECT_EQ(attendees[1].params, "PARTSTAT=NEEDS-ACTION;ROLE=OPT-PARTICIPANT");
    // icalendar re-orders the rule's parts; compare them as a set.
    std::string rrule = one(props, "VEVENT/RRULE");
    for (const char* part : {"FREQ=WEEKLY", "INTERVAL=2", "UNTIL=20241231T235959Z", "BYDAY=MO,WE"}) {
        EXPECT_NE(rrule.find(part), std::string::npos) << rrule;
    }
}

// A series that never really ends is commonly closed in the last second of 9999.
TEST(ICalendarEventPeer, UntilInTheLastYearIsWrittenExactly) {
    CalendarEvent e("EK-9", at(2024, 1, 1, 9), at(2024, 1, 1, 10));
    CalendarRecurrence rule("YEARLY");
    rule.until = at(9999, 12, 31, 23, 59, 59);
    e.recurrence = {rule};
    const std::string text = ICalendarEvent::render(e);
    const auto lines = unfoldedLines(text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RRULE:FREQ=YEARLY;UNTIL=99991231T235959Z"), lines.end()) << text;
    // The peer must give back the same RRULE text, with UNTIL at the calendar's last second
    // unchanged.
    EXPECT_EQ(one(readWithPeer("read_icalendar.py", text), "VEVENT/RRULE"), "FREQ=YEARLY;UNTIL=99991231T235959Z");
}

// Debian's python3-vobject, a second reader, agrees on the text values.
TEST(ICalendarEventPeer, VobjectReadsBackTheEvent) {
    const CalendarEvent e = richEvent();
    const auto props = readWithPeer("read_vobject.py", ICalendarEvent::render(e));
    std::string notes = *e.notes;
    notes.replace(notes.find("\r\n"), 2, "\n");
    EXPECT_EQ(one(props, "VCALENDAR/X-WR-CALNAME"), *e.calendarTitle);
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/SUMMARY"), e.title);
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/LOCATION"), *e.location);
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/DESCRIPTION"), notes);
    // Here the whole rule text must match what rrule renders, parts in order, unlike the set
    // comparison in the icalendar test.
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/RRULE"), e.recurrence[0].rrule());
    // A URI value keeps its commas and semicolons as they are.
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/URL"), *e.url);
    std::string params;
    EXPECT_EQ(one(props, "VCALENDAR/VEVENT/ORGANIZER", &params), "mailto:anna@example.org");
    EXPECT_EQ(params, "CN=M\xc3\xbcller, Anna");
}

// A zone's VTIMEZONE from the system's time-zone database, named as the
// calendar names it (older stores prefix the Olson name): an independent
// reader finds the times of summer and winter in it alone.
TEST(ICalendarEventZones, ZoneDefinitionsGiveEveryTimeItsOffset) {
    struct Case {
        std::string tzid;
        std::string winter;  // 20240115T120000 in the zone, in UTC
        std::string summer;  // 20240715T120000
    };
    const std::vector<Case> cases = {
        {"America/New_York", "2024-01-15T17:00:00Z", "2024-07-15T16:00:00Z"},
        {"/mozilla.org/20070129_1/Europe/Berlin", "2024-01-15T11:00:00Z", "2024-07-15T10:00:00Z"},
        {"/freeassociation.sourceforge.net/Tzfile/Australia/Sydney", "2024-01-15T01:00:00Z", "2024-07-15T02:00:00Z"},
        {"Asia/Kolkata", "2024-01-15T06:30:00Z", "2024-07-15T06:30:00Z"},
        // Zones whose rules changed after 2022 (Mexico without summer time,
        // Egypt with it again, Greenland and Kazakhstan moved) and one made
        // then: the system's database's offsets, not a library's copy.
        {"America/Mexico_City", "2024-01-15T18:00:00Z", "2024-07-15T18:00:00Z"},
        {"America/Ciudad_Juarez", "2024-01-15T19:00:00Z", "2024-07-15T18:00:00Z"},
        {"Africa/Cairo", "2024-01-15T10:00:00Z", "2024-07-15T09:00:00Z"},
        {"America/Nuuk", "2024-01-15T14:00:00Z", "2024-07-15T13:00:00Z"},
        {"Asia/Almaty", "2024-01-15T06:00:00Z", "2024-07-15T07:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tzid);
        // zoneDefinition returns the VTIMEZONE block for the TZID, or nothing when the name has no
        // zone. The block goes between the calendar header and the two events that refer to it.
        const std::string zone = ICalendarEvent::zoneDefinition(c.tzid);
        ASSERT_FALSE(zone.empty());
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zone;
        for (const char* when : {"20240115T120000", "20240715T120000"})
            text += "BEGIN:VEVENT\r\nUID:" + std::string(when) + "\r\nDTSTAMP:20240101T000000Z\r\n" +
                    ContentLine::fold("DTSTART;TZID=" + ContentLine::quoteParameter(c.tzid) + ":" + when) +
                    "END:VEVENT\r\n";
        text += "END:VCALENDAR\r\n";
        // Every unfolded line must hold a colon, so each line of the zone text is a whole content
        // line.
        for (const std::string& line : unfoldedLines(text)) EXPECT_NE(line.find(':'), std::string::npos) << line;
        // zoneIDs must find exactly the one TZID the text uses, spelled as asked.
        EXPECT_EQ(ICalendarEvent::zoneIDs(text), std::vector<std::string>{c.tzid});
        // The script prints each event's start in UTC, one per line, in event order: winter first,
        // then summer.
        const auto r = test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_zone_times.py").string()}, text);
        ASSERT_EQ(r.exitCode, 0) << r.err << text;
        EXPECT_EQ(r.out, c.winter + "\n" + c.summer + "\n") << text;
    }
    // No zone of that name: nothing is made up.
    EXPECT_EQ(ICalendarEvent::zoneDefinition("Kanzlei/Ortszeit"), "");
    EXPECT_EQ(ICalendarEvent::olsonName("floating"), std::nullopt);
}

// The system's zones as written read by every independent reader at the
// instant the system's database (zoneinfo) gives: libical, ical.js, python's
// icalendar and vobject and dateutil's own zone readers, each from the
// VTIMEZONE alone (a TZID no reader knows by name). Zones whose rules ended
// east of UTC (Fiji, Cairo's changes to 2029) were read an hour off by the
// python readers, which compare a rule's UTC end with local onsets.
TEST(ICalendarEventZones, EveryReaderReadsTheSystemsZonesAtZoneinfosInstant) {
    // Four local times in two years, one in each half of each year, so both summer and winter
    // rules are read in each.
    const std::array<const char*, 4> locals = {"20260115T120000", "20260715T120000", "20300115T120000",
                                               "20300715T120000"};
    struct Case {
        std::string zone;
        std::array<std::string, 4> utc;  // each local time above in the zone, in UTC, as zoneinfo gives it
    };
    const std::vector<Case> cases = {
        {"Pacific/Fiji", {"2026-01-15T00:00:00Z", "2026-07-15T00:00:00Z", "2030-01-15T00:00:00Z", "2030-07-15T00:00:00Z"}},
        {"Africa/Cairo", {"2026-01-15T10:00:00Z", "2026-07-15T09:00:00Z", "2030-01-15T10:00:00Z", "2030-07-15T09:00:00Z"}},
        {"America/Mexico_City", {"2026-01-15T18:00:00Z", "2026-07-15T18:00:00Z", "2030-01-15T18:00:00Z", "2030-07-15T18:00:00Z"}},
        {"Europe/Berlin", {"2026-01-15T11:00:00Z", "2026-07-15T10:00:00Z", "2030-01-15T11:00:00Z", "2030-07-15T10:00:00Z"}},
        {"America/New_York", {"2026-01-15T17:00:00Z", "2026-07-15T16:00:00Z", "2030-01-15T17:00:00Z", "2030-07-15T16:00:00Z"}},
        {"Australia/Lord_Howe", {"2026-01-15T01:00:00Z", "2026-07-15T01:30:00Z", "2030-01-15T01:00:00Z", "2030-07-15T01:30:00Z"}},
        {"Asia/Tehran", {"2026-01-15T08:30:00Z", "2026-07-15T08:30:00Z", "2030-01-15T08:30:00Z", "2030-07-15T08:30:00Z"}},
        {"America/Sao_Paulo", {"2026-01-15T15:00:00Z", "2026-07-15T15:00:00Z", "2030-01-15T15:00:00Z", "2030-07-15T15:00:00Z"}},
        {"Asia/Amman", {"2026-01-15T09:00:00Z", "2026-07-15T09:00:00Z", "2030-01-15T09:00:00Z", "2030-07-15T09:00:00Z"}},
        {"America/Santiago", {"2026-01-15T15:00:00Z", "2026-07-15T16:00:00Z", "2030-01-15T15:00:00Z", "2030-07-15T16:00:00Z"}},
        {"Pacific/Auckland", {"2026-01-14T23:00:00Z", "2026-07-15T00:00:00Z", "2030-01-14T23:00:00Z", "2030-07-15T00:00:00Z"}},
        {"Europe/Dublin", {"2026-01-15T12:00:00Z", "2026-07-15T11:00:00Z", "2030-01-15T12:00:00Z", "2030-07-15T11:00:00Z"}},
        {"Pacific/Apia", {"2026-01-14T23:00:00Z", "2026-07-14T23:00:00Z", "2030-01-14T23:00:00Z", "2030-07-14T23:00:00Z"}},
        {"America/Ciudad_Juarez", {"2026-01-15T19:00:00Z", "2026-07-15T18:00:00Z", "2030-01-15T19:00:00Z", "2030-07-15T18:00:00Z"}},
        {"Asia/Kolkata", {"2026-01-15T06:30:00Z", "2026-07-15T06:30:00Z", "2030-01-15T06:30:00Z", "2030-07-15T06:30:00Z"}},
        {"America/Asuncion", {"2026-01-15T15:00:00Z", "2026-07-15T15:00:00Z", "2030-01-15T15:00:00Z", "2030-07-15T15:00:00Z"}},
        {"Asia/Almaty", {"2026-01-15T07:00:00Z", "2026-07-15T07:00:00Z", "2030-01-15T07:00:00Z", "2030-07-15T07:00:00Z"}},
        {"America/Nuuk", {"2026-01-15T14:00:00Z", "2026-07-15T13:00:00Z", "2030-01-15T14:00:00Z", "2030-07-15T13:00:00Z"}},
    };
    // One calendar holding every zone, each named as no reader knows it.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    std::string events;
    std::string want;
    for (const Case& c : cases) {
        // The zone's real name follows the prefix, so zoneDefinition still finds it in the system
        // database while readers see only the prefixed TZID.
        const std::string tzid = "Kanzlei/" + c.zone;
        const std::string zone = ICalendarEvent::zoneDefinition(tzid);
        ASSERT_FALSE(zone.empty()) << c.zone;
        text += zone;
        // libical, from the definition alone.
        icalcomponent* parsed = icalparser_parse_string(zone.c_str());
        ASSERT_NE(parsed, nullptr) << zone;
        icaltimezone* read = icaltimezone_new();
        ASSERT_TRUE(icaltimezone_set_component(read, parsed)) << zone;
        for (std::size_t n = 0; n < locals.size(); ++n) {
            events += "BEGIN:VEVENT\r\nUID:" + c.zone + std::to_string(n) + "\r\nDTSTAMP:20240101T000000Z\r\n" +
                      ContentLine::fold("DTSTART;TZID=" + tzid + ":" + locals[n]) + "END:VEVENT\r\n";
            want += c.utc[n] + "\n";
            // The local time gets the parsed zone attached and is converted to UTC. It is then
            // printed in the same form as the expected strings so they compare as text.
            icaltimetype local = icaltime_from_string(locals[n]);
            local = icaltime_convert_to_zone(icaltime_set_timezone(&local, read), icaltimezone_get_utc_timezone());
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", local.year, local.month, local.day,
                          local.hour, local.minute, local.second);
            EXPECT_EQ(std::string(stamp), c.utc[n]) << "libical, " << c.zone << " " << locals[n] << "\n" << zone;
        }
        // Freeing with 1 also frees the component handed over by icaltimezone_set_component.
        icaltimezone_free(read, 1);
    }
    // Events are collected apart and appended after every VTIMEZONE block, so all zones come
    // before any event that refers to them.
    text += events + "END:VCALENDAR\r\n";
    // Each Python reader gets the same calendar, with its own name as an argument. It must print
    // every expected instant in the order the events were added.
    for (const char* reader : {"vobject", "icalendar", "dateutil"}) {
        const auto r =
            test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_zone_times.py").string(), reader}, text);
        ASSERT_EQ(r.exitCode, 0) << reader << "\n" << r.err;
        EXPECT_EQ(r.out, want) << reader;
    }
    const auto js = test::runProcess({"node", (test::peersDir() / "read_zone_times.mjs").string()}, text, test::peersDir());
    ASSERT_EQ(js.exitCode, 0) << js.err;
    EXPECT_EQ(js.out, want) << "ical.js";
}

// Values escaped by their type: TEXT (and any property not known to have
// another type) escaped; dates, URIs, numbers and rules as they are.
TEST(ICalendarEventZones, PropertyValuesAreWrittenByTheirType) {
    struct Case {
        std::string name;
        std::string value;
        std::string valueType;
        std::string written;
    };
    // An empty valueType leaves the type to the property name, matched without regard to case, as
    // the lower-case geo shows. A name not known to have another type is escaped as text, and a
    // TEXT valueType forces escaping even on an X- name.
    const std::vector<Case> cases = {
        {"DESCRIPTION", "a;b,c\\d\ne", "", "a\\;b\\,c\\\\d\\ne"},
        {"X-ALT-DESC", "<p>a;b</p>", "", "<p>a\\;b</p>"},
        {"URL", "https://example.org/?a=1;b=2,3", "", "https://example.org/?a=1;b=2,3"},
        {"geo", "37.386013;-122.082932", "", "37.386013;-122.082932"},
        {"X-MOZ-SNOOZE-TIME", "20240301T090000Z", "DATE-TIME", "20240301T090000Z"},
        {"X-NOTE", "x;y", "TEXT", "x\\;y"},
        {"RRULE", "FREQ=WEEKLY;COUNT=2", "", "FREQ=WEEKLY;COUNT=2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ICalendarEvent::propertyValue(c.name, c.value, c.valueType), c.written) << c.name;
}

}  // namespace
}  // namespace orvo
