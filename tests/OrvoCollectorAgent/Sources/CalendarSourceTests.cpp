// The calendar source: the fetch window and its chunks, the UTC-day filter
// before the duplicate check, one staged iCalendar file per kept event, and
// the staged files read back by npm's ical.js. The fixture store is backed by
// libical, so the series are really expanded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/EKCalendarAdapter.h"
#include "OrvoCollectorAgent/Sources/PIMAccessError.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/OrvoCollectorAgent/Sources/ICalEventStore.h"
#include "tests/support/StagedEventChecks.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using std::chrono::days;

CalendarTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Hands out the same events for every window and notes the windows.
struct RecordingCalendar : CalendarAdapter {
    std::vector<CalendarEvent> list;
    CalendarListItems lists;
    mutable std::vector<std::pair<CalendarTime, CalendarTime>> fetches;
    std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override {
        fetches.emplace_back(start, end);
        return list;
    }
    CalendarListItems listItems() const override { return lists; }
};

struct Staging {
    test::TempDir dir;
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context(std::optional<std::string> start = std::nullopt,
                          std::optional<std::string> end = std::nullopt) const {
        SourceContext c;
        c.home = (dir / "home").string();
        c.stagingDirectory = (dir / "staging").string();
        c.dateStart = std::move(start);
        c.dateEnd = std::move(end);
        c.mintID = [n = counter] { return "id-" + std::to_string(++*n); };
        return c;
    }
    std::filesystem::path folder() const { return dir / "staging/calendar"; }
};

std::vector<std::string> starts(const SourceOutput& out) {
    std::vector<std::string> s;
    for (const auto& e : out.entries) s.push_back(e.times->values.at("start"));
    return s;
}

TEST(CalendarSource, ParseDayTakesWholeUTCDaysOnly) {
    const std::vector<std::pair<std::string, std::optional<CalendarTime>>> cases{
        {"2024-02-29", at(2024, 2, 29)},
        {"2000-01-01", at(2000, 1, 1)},
        {"1969-12-31", at(1969, 12, 31)},
        {"2023-02-29", std::nullopt},  // no such day
        {"2024-13-01", std::nullopt},
        {"2024-03-06x", std::nullopt},
        {"2024/03/06", std::nullopt},
        {"", std::nullopt},
        // Every day of the years 1 to 9999 is taken as it is (an open-ended
        // "9999-12-31" is common), in the proleptic Gregorian calendar, as
        // the start days of events are written.
        {"9999-12-31", at(9999, 12, 31)},
        {"0001-01-01", at(1, 1, 1)},
        {"1500-01-01", at(1500, 1, 1)},
        // Beyond them: the nearer of the two.
        {"10000-01-01", at(9999, 12, 31)},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(CalendarSource::parseDay(text), expected) << text;
}

// A part taken from a store is written one to one: the locator's
// separators and what would read as an escape are escaped, bytes that are
// not UTF-8 too; an ordinary UID is as it is.
TEST(CalendarSource, LocatorPartsFromAStoreAreOneToOneAndOrdinaryOnesUnchanged) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"standup-7@example.org", "standup-7@example.org"},
        {"040000008200E00074C5B7101A82E008", "040000008200E00074C5B7101A82E008"},
        {"50% off", "50% off"},
        {"K\xc3\xb6ln \xe2\x9c\x93", "K\xc3\xb6ln \xe2\x9c\x93"},
        {"series@example.org#20260612T090000Z", "series@example.org%2320260612T090000Z"},
        {"a/b", "a%2Fb"},
        {"100%25", "100%2525"},
        {"%2F", "%252F"},
        {"bad\xff", "bad%FF"},
        {"bad\xfe", "bad%FE"},
        {"%", "%"},
        {"%2", "%2"},
    };
    for (const auto& [part, written] : cases) EXPECT_EQ(CalendarSource::locatorPart(part), written) << part;
}

TEST(CalendarSource, OpenWindowIsFetchedInChunksAndKeepsEachEventOnce) {
    auto store = std::make_shared<RecordingCalendar>();
    // Returned by every chunk, as a long event overlapping them all would be.
    CalendarEvent longOne("long", at(1999, 12, 31, 23), at(2030, 1, 1));
    store->list = {longOne, longOne};
    Staging s;
    const CalendarTime now = at(2026, 12, 14, 12, 30);
    const SourceOutput out = CalendarSource{s.context(), store, now}.collect();

    const auto& fetches = store->fetches;
    ASSERT_EQ(fetches.size(), 8u);
    EXPECT_EQ(fetches.front().first, at(2000, 1, 1));
    EXPECT_EQ(fetches.back().second, now + days(730));
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        if (i + 1 < fetches.size()) {
            EXPECT_EQ(fetches[i].second - fetches[i].first, days(1460));
            EXPECT_EQ(fetches[i].second, fetches[i + 1].first);
        } else {
            EXPECT_LT(fetches[i].second - fetches[i].first, days(1460));
        }
    }
    // No day filter without bounds: the event from before 2000 is kept, once.
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].locator, "eventkit:long");
    EXPECT_FALSE(out.entries[0].providerIds);
    EXPECT_EQ(out.entries[0].times->values,
              (std::map<std::string, std::string>{{"start", "1999-12-31T23:00:00Z"}, {"end", "2030-01-01T00:00:00Z"}}));
}

TEST(CalendarSource, DayBoundsGiveOneFetchAndCompareUTCDays) {
    auto store = std::make_shared<RecordingCalendar>();
    store->list = {CalendarEvent("new-year-eve", at(2023, 12, 31, 23), at(2024, 1, 1, 1)),
                   CalendarEvent("summer", at(2024, 6, 1, 9), at(2024, 6, 1, 10)),
                   CalendarEvent("last-evening", at(2024, 12, 31, 23), at(2025, 1, 1, 1)),
                   CalendarEvent("first-day", at(2024, 1, 1), at(2024, 1, 1, 1))};
    Staging s;
    const SourceOutput out = CalendarSource{s.context("2024-01-01", "2024-12-31"), store, at(2026, 1, 1)}.collect();
    ASSERT_EQ(store->fetches.size(), 1u);
    EXPECT_EQ(store->fetches[0], std::make_pair(at(2024, 1, 1), at(2025, 1, 1)));
    EXPECT_EQ(starts(out), (std::vector<std::string>{"2024-06-01T09:00:00Z", "2024-12-31T23:00:00Z",
                                                     "2024-01-01T00:00:00Z"}));

    // Days that do not parse: the window falls back, the texts still compare.
    store->fetches.clear();
    const CalendarTime now = at(2026, 1, 1);
    const SourceOutput fallback = CalendarSource{s.context("01/01/2024", "soon"), store, now}.collect();
    ASSERT_EQ(store->fetches.size(), 8u);
    EXPECT_EQ(store->fetches.front().first, at(2000, 1, 1));
    EXPECT_EQ(store->fetches.back().second, now + days(730));
    EXPECT_EQ(fallback.entries.size(), 4u);  // every "yyyy-..." lies between "01/01/2024" and "soon"
}

TEST(CalendarSource, WindowReachesTheFirstAndLastDayOfTheCalendar) {
    auto store = std::make_shared<RecordingCalendar>();
    CalendarEvent last("last", at(9999, 12, 31, 22), at(9999, 12, 31, 23, 59, 59) + std::chrono::milliseconds{999});
    last.recurrenceID = at(9999, 12, 31, 22);
    last.created = at(1, 1, 1);
    last.lastModified = at(9999, 12, 31, 23, 59, 59);
    store->list = {last};
    Staging s;
    const SourceOutput out = CalendarSource{s.context("9999-12-30", "9999-12-31"), store, at(2026, 1, 1)}.collect();
    ASSERT_EQ(store->fetches.size(), 1u);
    EXPECT_EQ(store->fetches[0], std::make_pair(at(9999, 12, 30), at(10000, 1, 1)));
    ASSERT_EQ(out.entries.size(), 1u);
    const ManifestEntry& entry = out.entries[0];
    EXPECT_EQ(entry.locator, "eventkit:last#99991231T220000Z");
    EXPECT_EQ(entry.times->values, (std::map<std::string, std::string>{{"start", "9999-12-31T22:00:00Z"},
                                                                       {"end", "9999-12-31T23:59:59.999Z"},
                                                                       {"birthtime", "0001-01-01T00:00:00Z"},
                                                                       {"mtime", "9999-12-31T23:59:59Z"}}));
    EXPECT_EQ(entry.record->member("recurrence_id")->asString(), "9999-12-31T22:00:00Z");
    const std::string text = test::readFile(out.contentRefs.at(entry.entryId));
    EXPECT_NE(text.find("\r\nDTSTART:99991231T220000Z\r\n"), std::string::npos) << text;

    // An open end fetches in whole chunks up to the end of 9999-12-31.
    store->fetches.clear();
    CalendarSource{s.context("2024-01-01", "9999-12-31"), store, at(2026, 1, 1)}.collect();
    ASSERT_FALSE(store->fetches.empty());
    EXPECT_EQ(store->fetches.front().first, at(2024, 1, 1));
    EXPECT_EQ(store->fetches.back().second, at(10000, 1, 1));
    const auto chunks = (at(10000, 1, 1) - at(2024, 1, 1) + days(1459)) / days(1460);
    EXPECT_EQ(store->fetches.size(), static_cast<std::size_t>(chunks));

    // And the first day of year 1 starts a window.
    store->fetches.clear();
    CalendarSource{s.context("0001-01-01", "0001-12-31"), store, at(2026, 1, 1)}.collect();
    ASSERT_EQ(store->fetches.size(), 1u);
    EXPECT_EQ(store->fetches[0], std::make_pair(at(1, 1, 1), at(2, 1, 1)));
}

// Times in the entries are whole milliseconds, rounded half away from zero.
TEST(CalendarSource, EntryTimesRoundToMilliseconds) {
    using std::chrono::microseconds;
    const std::vector<std::pair<CalendarTime, std::string>> cases{
        {at(2024, 6, 1, 9) + microseconds{1'499}, "2024-06-01T09:00:00.001Z"},
        {at(2024, 6, 1, 9) + microseconds{1'500}, "2024-06-01T09:00:00.002Z"},
        {at(2024, 6, 1, 23, 59, 59) + microseconds{999'500}, "2024-06-02T00:00:00Z"},
        {CalendarTime{} - microseconds{1'500}, "1969-12-31T23:59:59.998Z"},
        {CalendarTime{} - microseconds{1'499}, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [time, expected] : cases) {
        auto store = std::make_shared<RecordingCalendar>();
        store->list = {CalendarEvent("x", time, time)};
        Staging s;
        const SourceOutput out = CalendarSource{s.context("1969-12-31", "2024-12-31"), store, at(2026, 1, 1)}.collect();
        ASSERT_EQ(out.entries.size(), 1u) << expected;
        EXPECT_EQ(out.entries[0].times->values.at("start"), expected);
    }
}

// An object the store keeps as text is staged as that text, byte for byte,
// with no "rendered" mark; it stands for its series, so a series begun
// before the first day is kept (the store said it recurs within the window).
// An event without text is rendered and says so.
TEST(CalendarSource, StoredTextIsStagedAsItIsAndOnlyARenderingSaysRendered) {
    auto store = std::make_shared<RecordingCalendar>();
    CalendarEvent series("cal/yearly", at(1995, 6, 10), at(1995, 6, 11));
    series.allDay = true;
    series.recurrence.push_back(CalendarRecurrence("YEARLY"));
    series.recurrence.back().count = 40;
    series.storedText = "BEGIN:VCALENDAR\r\nX-ANYTHING;X-P=\"a,b\":kept as it is\r\nEND:VCALENDAR\r\n";
    CalendarEvent plain("cal/plain", at(2024, 3, 2, 9), at(2024, 3, 2, 10));
    store->list = {series, plain};
    Staging s;
    const SourceOutput out = CalendarSource{s.context("2024-03-01", "2024-03-31"), store, at(2026, 1, 1)}.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    const ManifestEntry& stored = out.entries[0];
    EXPECT_EQ(stored.locator, "eventkit:cal/yearly");
    EXPECT_EQ(test::readFile(out.contentRefs.at(stored.entryId)), *series.storedText);
    EXPECT_EQ(stored.sha256, CollectorDigest::sha256Hex(*series.storedText));
    EXPECT_EQ(stored.times->values.at("start"), "1995-06-10T00:00:00Z");
    EXPECT_EQ(JCS::canonicalString(*stored.record->member("recurrence")), R"(["FREQ=YEARLY;COUNT=40"])");
    EXPECT_EQ(stored.record->member("rendered"), nullptr);
    const ManifestEntry& rendered = out.entries[1];
    EXPECT_EQ(test::readFile(out.contentRefs.at(rendered.entryId)), ICalendarEvent::render(plain));
    EXPECT_EQ(*rendered.record->member("rendered"), JSONValue(true));
}

TEST(CalendarSource, StartAfterEndFetchesNothing) {
    auto store = std::make_shared<RecordingCalendar>();
    store->list = {CalendarEvent("x", at(2024, 6, 1), at(2024, 6, 2))};
    Staging s;
    const SourceOutput out = CalendarSource{s.context("2025-01-02", "2024-12-31"), store, at(2026, 1, 1)}.collect();
    EXPECT_TRUE(store->fetches.empty());
    EXPECT_EQ(out, SourceOutput{});
    EXPECT_FALSE(std::filesystem::exists(s.folder()));
}

TEST(CalendarSource, RefusedAccessGivesAnEmptyOutputAndNoStoreHereARefusedEntry) {
    auto ical = std::make_shared<test::ICalEventStore>(
        test::readFile(test::sourceDir() / "tests/fixtures/calendar/walk-window.ics"), "UTC");
    CollectorSourceInputs inputs;
    inputs.calendar = std::make_shared<EKCalendarAdapter>(ical, "UTC");
    Staging s;
    for (const std::int64_t status : {0, 2, 4}) {
        ical->status = status;
        EXPECT_EQ(CollectorSources::collect(CollectorSourceKind::calendar, s.context(), inputs), SourceOutput{});
        try {
            CalendarSource{s.context(), inputs.calendar, at(2024, 3, 1)}.collect();
            ADD_FAILURE() << "status " << status;
        } catch (const PIMAccessError& e) {
            EXPECT_EQ(e.payload(), std::to_string(status));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(s.folder()));
    // No calendar store at all on this computer: said, not passed off as empty.
    const SourceOutput absent = CollectorSources::collect(CollectorSourceKind::calendar, s.context(), CollectorSourceInputs{});
    ASSERT_EQ(absent.entries.size(), 1u);
    EXPECT_EQ(absent.entries[0].locator, "eventkit:");
    EXPECT_EQ(absent.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});

    // Granted, the registry runs the source (the fixture's events lie before now).
    ical->status = 3;
    EXPECT_FALSE(CollectorSources::collect(CollectorSourceKind::calendar, s.context("2024-03-01"), inputs)
                     .entries.empty());
}

// A task or memo is kept when any of its dates falls in the window, or it
// has none; each under its own kind of locator, never an event's, staged as
// its list gave it; a list that could not be read is a refused entry.
TEST(CalendarSource, TasksAndMemosWithADateInTheWindowOrNoneAreStagedAsTheirListsGaveThem) {
    const auto item = [](std::string component, std::string uid) {
        CalendarListItem i;
        i.component = std::move(component);
        i.listUID = "work";
        i.uid = std::move(uid);
        i.storedText = "BEGIN:VCALENDAR\r\nBEGIN:" + i.component + "\r\nUID:" + i.uid + "\r\nEND:" + i.component +
                       "\r\nEND:VCALENDAR\r\n";
        return i;
    };
    const CalendarTime inside = at(2024, 3, 10, 12);
    const CalendarTime before = at(2024, 2, 1);
    const CalendarTime after = at(2024, 4, 1);
    struct Case {
        std::string name;
        std::optional<CalendarTime> start, due, completed, created;
        bool kept;
    };
    const std::vector<Case> cases{
        {"undated", {}, {}, {}, {}, true},
        {"start-in", inside, {}, {}, {}, true},
        {"due-in", before, inside, {}, {}, true},
        {"completed-in", before, after, inside, {}, true},
        {"created-in", {}, {}, {}, inside, true},
        {"last-day", {}, at(2024, 3, 31, 23, 59, 59), {}, {}, true},
        {"all-out", before, after, before, before, false},
        {"day-after", {}, after, {}, {}, false},
    };
    auto store = std::make_shared<RecordingCalendar>();
    for (const Case& c : cases) {
        CalendarListItem i = item("VTODO", c.name);
        i.start = c.start;
        i.due = c.due;
        i.completed = c.completed;
        i.created = c.created;
        store->lists.items.push_back(std::move(i));
    }
    CalendarListItem memo = item("VJOURNAL", "undated");
    memo.summary = "Note";
    memo.listTitle = "Notes";
    memo.status = "FINAL";
    store->lists.items.push_back(memo);
    store->lists.failures.push_back({"eventkit:tasks/broken", "EIO"});
    // An event whose calendar and UID spell the same path as a task's.
    store->list = {CalendarEvent("work/undated", inside, inside + std::chrono::hours(1))};

    Staging s;
    const SourceOutput out = CalendarSource{s.context("2024-03-01", "2024-03-31"), store, at(2026, 1, 1)}.collect();
    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    EXPECT_EQ(byLocator.size(), out.entries.size()) << "two entries share a locator";
    for (const Case& c : cases)
        EXPECT_EQ(byLocator.contains("eventkit:tasks/work/" + c.name), c.kept) << c.name;
    ASSERT_TRUE(byLocator.contains("eventkit:work/undated"));
    ASSERT_TRUE(byLocator.contains("eventkit:memos/work/undated"));
    const ManifestEntry& note = *byLocator["eventkit:memos/work/undated"];
    EXPECT_EQ(test::expectStagedEvent(note, out, s.folder()), memo.storedText);
    EXPECT_EQ(JCS::canonicalString(*note.record),
              R"({"calendar":"Notes","component":"VJOURNAL","derived_from":"EKEventStore",)"
              R"("serializer":"quintar-vevent/1","status":"FINAL","title":"Note"})");
    EXPECT_FALSE(note.times);
    const ManifestEntry& done = *byLocator["eventkit:tasks/work/completed-in"];
    EXPECT_EQ(done.times->values.at("completed"), "2024-03-10T12:00:00Z");
    EXPECT_EQ(done.times->values.at("due"), "2024-04-01T00:00:00Z");
    EXPECT_EQ(done.providerIds->at("calendar_uid"), "completed-in");
    ASSERT_TRUE(byLocator.contains("eventkit:tasks/broken"));
    EXPECT_EQ(byLocator["eventkit:tasks/broken"]->flags, std::vector<EntryFlag>{EntryFlag::refused});

    // An empty window holds nothing, not even an undated task.
    Staging none;
    EXPECT_EQ((CalendarSource{none.context("2025-01-02", "2024-12-31"), store, at(2026, 1, 1)}.collect()),
              SourceOutput{});
}

// A list that could not be read leaves its objects of every kind unlisted,
// each kind under its own segment; so does a list the service answered
// nothing for (not an empty list: the service may not have filled it yet).
// An object's own refusal leaves nothing else unlisted.
TEST(CalendarSource, ListsRefusedOrAnsweredEmptyLeaveTheirItemsOfEveryKindUnlisted) {
    auto store = std::make_shared<RecordingCalendar>();
    store->list = {CalendarEvent("personal/e-1", at(2024, 3, 10), at(2024, 3, 10, 1))};
    CalendarListItem task;
    task.component = "VTODO";
    task.listUID = "work";
    task.uid = "t-1";
    task.identifier = "work/t-1";
    task.storedText = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t-1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    store->lists.items = {task};
    store->lists.served = {"personal", "work", "birthdays"};
    store->lists.failures = {{"eventkit:tasks/broken", "EIO"},
                             {"eventkit:personal/bad", "EBADMSG"},
                             {"eventkit:thunderbird/p.default/cal/uid", "EBADMSG"}};
    Staging s;
    SourceOutput out = CalendarSource{s.context("2024-03-01", "2024-03-31"), store, at(2026, 1, 1)}.collect();
    std::sort(out.unlisted.begin(), out.unlisted.end());
    const auto of = [](const char* prefix) { return UnlistedItems{"eventkit", prefix}; };
    EXPECT_EQ(out.unlisted, (std::vector<UnlistedItems>{of("eventkit:birthdays/"), of("eventkit:broken/"),
                                                        of("eventkit:memos/birthdays/"), of("eventkit:memos/broken/"),
                                                        of("eventkit:tasks/birthdays/"), of("eventkit:tasks/broken/")}));
    EXPECT_EQ(CalendarSource::unlistedBy("eventkit:"), std::vector<UnlistedItems>{of("eventkit:")});
}

// A service that answers a list with nothing the first time it is asked and
// with what it holds the second (lists not read from a file of their own).
struct FillingService : CalendarAdapter {
    struct List {
        std::string part;
        bool served = true;
        // Its answer to each ask, the first and then every later one.
        bool wholeAtFirst = false;
        bool wholeLater = false;
    };
    std::vector<List> lists;
    // How many times each list was asked for its items.
    std::shared_ptr<std::map<std::string, int>> asks = std::make_shared<std::map<std::string, int>>();
    std::optional<std::vector<std::string>> only;
    bool again = false;

    bool whole(const List& list) const { return again ? list.wholeLater : list.wholeAtFirst; }
    bool asked(const List& list) const {
        return !only || std::find(only->begin(), only->end(), list.part) != only->end();
    }
    std::vector<CalendarEvent> events(CalendarTime, CalendarTime) const override {
        std::vector<CalendarEvent> out;
        for (const List& list : lists)
            if (asked(list) && whole(list))
                out.push_back(CalendarEvent(list.part + "/birthday", at(2024, 3, 10), at(2024, 3, 11)));
        return out;
    }
    CalendarListItems listItems() const override {
        CalendarListItems out;
        for (const List& list : lists) {
            if (!asked(list)) continue;
            ++(*asks)[list.part];
            if (list.served) out.served.push_back(list.part);
            if (!whole(list)) continue;
            CalendarListItem task;
            task.component = "VTODO";
            task.listUID = list.part;
            task.uid = "t-1";
            task.identifier = list.part + "/t-1";
            task.storedText = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t-1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
            out.items.push_back(task);
        }
        return out;
    }
    std::shared_ptr<const CalendarAdapter> onlyLists(std::vector<std::string> parts) const override {
        auto some = std::make_shared<FillingService>(*this);
        some->only = std::move(parts);
        some->again = true;
        return some;
    }
};

// A list the service answered nothing for in the whole pass is asked once
// more, alone: one it had not filled yet is collected whole in that pass; one
// that answers nothing again is empty (nothing of it unlisted, nothing
// refused), and it is asked no more than twice; the second ask is logged with
// how many lists it asked and how many stayed empty. A list answered at once,
// or read from a file of its own, is asked once and nothing is logged.
TEST(CalendarSource, AListTheServiceAnsweredEmptyIsAskedOnceMore) {
    struct Case {
        const char* name;
        FillingService::List list;
        std::vector<std::string> staged;
        int asks;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"filled by the second ask",
         {"birthdays", true, false, true},
         {"eventkit:birthdays/birthday", "eventkit:tasks/birthdays/t-1"},
         2,
         {"calendar.lists_asked_again lists=1 empty=0"}},
        {"empty twice", {"empty", true, false, false}, {}, 2, {"calendar.lists_asked_again lists=1 empty=1"}},
        {"answered at once",
         {"work", true, true, true}, {"eventkit:work/birthday", "eventkit:tasks/work/t-1"}, 1, {}},
        {"read from its file", {"filed", false, false, true}, {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FillingService>();
        store->lists = {c.list};
        Staging s;
        CapturingLogSink lines;
        SourceContext context = s.context("2024-03-01", "2024-03-31");
        context.log = CollectorLog(lines.sink());
        const SourceOutput out =
            CalendarSource{context, store, at(2026, 1, 1), std::chrono::milliseconds(0)}.collect();
        std::vector<std::string> staged;
        for (const ManifestEntry& entry : out.entries) {
            EXPECT_EQ(entry.flags, std::vector<EntryFlag>{EntryFlag::derived}) << entry.locator;
            staged.push_back(entry.locator);
        }
        EXPECT_EQ(staged, c.staged);
        EXPECT_EQ(out.unlisted, std::vector<UnlistedItems>{});
        EXPECT_EQ((*store->asks)[c.list.part], c.asks);
        EXPECT_EQ(lines.lines(), c.logged);
    }
}

// The pass is told which lists the walks before it listed items of: any of a
// list's kinds (events, tasks, memos) in the ledger counts; another list's,
// or a list's refusal alone, does not; without a ledger none are known.
TEST(CalendarSource, ThePassKnowsTheListsTheLedgerHoldsItemsOf) {
    struct Asking : CalendarAdapter {
        std::shared_ptr<std::map<std::string, bool>> told = std::make_shared<std::map<std::string, bool>>();
        std::vector<CalendarEvent> events(CalendarTime, CalendarTime) const override { return {}; }
        std::shared_ptr<const CalendarAdapter> forOnePass(ListedBefore listedBefore) const override {
            for (const char* part : {"cal", "todo", "notes", "other", "refused"})
                (*told)[part] = listedBefore && listedBefore(part);
            return nullptr;
        }
    };
    const std::set<std::string> held{"eventkit:cal/e-1", "eventkit:tasks/todo/t-1", "eventkit:memos/notes/m-1",
                                     "eventkit:others/e-2", "eventkit:refused"};
    const auto holds = [&](const UnlistedItems& items) {
        return items.provider == "eventkit" &&
               std::any_of(held.begin(), held.end(), [&](const std::string& l) { return l.starts_with(items.prefix); });
    };
    for (const bool withLedger : {true, false}) {
        SCOPED_TRACE(withLedger ? "with a ledger" : "without");
        auto store = std::make_shared<Asking>();
        Staging s;
        SourceContext context = s.context("2024-03-01", "2024-03-31");
        if (withLedger) context.ledgerHolds = holds;
        CalendarSource{context, store, at(2026, 1, 1)}.collect();
        EXPECT_EQ(*store->told, (std::map<std::string, bool>{{"cal", withLedger},
                                                             {"todo", withLedger},
                                                             {"notes", withLedger},
                                                             {"other", false},
                                                             {"refused", false}}));
    }
}

// A large calendar is never held whole: its entries reach the walk a batch
// at a time while the store is still being asked for the later spans, in the
// order they were kept, each event once, the tasks after them.
TEST(CalendarSource, EntriesAreHandedOnInBatchesWhileTheStoreIsStillAsked) {
    // 300 events of their own in each span, and the long one in all of them.
    struct ManySpans : CalendarAdapter {
        std::function<std::size_t()> handed;
        mutable std::vector<std::size_t> handedAtAsk;
        std::vector<CalendarEvent> events(CalendarTime start, CalendarTime) const override {
            handedAtAsk.push_back(handed());
            std::vector<CalendarEvent> out{CalendarEvent("cal/long", at(1999, 12, 31), at(2030, 1, 1))};
            for (int i = 0; i < 300; ++i)
                out.emplace_back("cal/" + std::to_string(handedAtAsk.size()) + "-" + std::to_string(i),
                                 start + std::chrono::hours(i), start + std::chrono::hours(i + 1));
            return out;
        }
        CalendarListItems listItems() const override {
            CalendarListItem task;
            task.component = "VTODO";
            task.listUID = "list";
            task.uid = "task";
            task.storedText = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
            return {{task}, {}, {}};
        }
    };
    auto store = std::make_shared<ManySpans>();
    std::vector<std::size_t> batches;
    std::vector<std::string> locators;
    store->handed = [&] { return locators.size(); };
    Staging s;
    SourceContext context = s.context();
    context.sink = [&](SourceOutput&& batch) {
        batches.push_back(batch.entries.size());
        EXPECT_EQ(batch.contentRefs.size(), batch.entries.size());
        for (const ManifestEntry& entry : batch.entries) {
            EXPECT_TRUE(batch.contentRefs.contains(entry.entryId)) << entry.locator;
            locators.push_back(entry.locator);
        }
    };
    const SourceOutput rest = CalendarSource{context, store, at(2026, 12, 14)}.collect();
    for (const ManifestEntry& entry : rest.entries) locators.push_back(entry.locator);

    ASSERT_EQ(store->handedAtAsk.size(), 8u);
    EXPECT_EQ(store->handedAtAsk[0], 0u);
    // Every span after the first is asked with the earlier spans' batches handed on.
    for (std::size_t ask = 1; ask < store->handedAtAsk.size(); ++ask)
        EXPECT_EQ(store->handedAtAsk[ask], (1 + 300 * ask) / SourceContext::handedAtOnce * SourceContext::handedAtOnce)
            << "ask " << ask;
    for (const std::size_t size : batches) EXPECT_EQ(size, SourceContext::handedAtOnce);
    EXPECT_LT(rest.entries.size(), SourceContext::handedAtOnce);

    std::vector<std::string> expected{"eventkit:cal/long"};
    for (int span = 1; span <= 8; ++span)
        for (int i = 0; i < 300; ++i) expected.push_back("eventkit:cal/" + std::to_string(span) + "-" + std::to_string(i));
    expected.push_back("eventkit:tasks/list/task");
    EXPECT_EQ(locators, expected);
}

// A store that hands a span's events on one at a time: the pass stages and
// hands them on as they come, so one span of many events is never held whole.
TEST(CalendarSource, EntriesOfOneSpanAreHandedOnWhileTheStoreStillReadsIt) {
    struct OneAtATime : CalendarAdapter {
        std::function<std::size_t()> handed;
        // What the sink had been handed as each event was read.
        mutable std::vector<std::size_t> handedAtRead;
        static CalendarEvent nth(CalendarTime start, int i) {
            // Every tenth event twice, as a series' occurrences would come.
            const int n = i % 10 == 9 ? i - 1 : i;
            return CalendarEvent("cal/" + std::to_string(n), start + std::chrono::hours(n),
                                 start + std::chrono::hours(n + 1));
        }
        std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override {
            std::vector<CalendarEvent> out;
            eachEvent(start, end, [&](CalendarEvent&& event) { out.push_back(std::move(event)); });
            return out;
        }
        void eachEvent(CalendarTime start, CalendarTime, const EventVisitor& visit) const override {
            for (int i = 0; i < 700; ++i) {
                handedAtRead.push_back(handed());
                visit(nth(start, i));
            }
        }
    };
    auto store = std::make_shared<OneAtATime>();
    std::vector<std::string> locators;
    store->handed = [&] { return locators.size(); };
    Staging s;
    SourceContext context = s.context("2024-01-01", "2024-12-31");
    context.sink = [&](SourceOutput&& batch) {
        for (const ManifestEntry& entry : batch.entries) locators.push_back(entry.locator);
    };
    const SourceOutput rest = CalendarSource{context, store, at(2026, 12, 14)}.collect();
    for (const ManifestEntry& entry : rest.entries) locators.push_back(entry.locator);

    ASSERT_EQ(store->handedAtRead.size(), 700u);
    // The 256th event kept (the 284th read) completes the first batch.
    EXPECT_EQ(store->handedAtRead[283], 0u);
    EXPECT_EQ(store->handedAtRead[284], SourceContext::handedAtOnce);
    EXPECT_EQ(store->handedAtRead.back(), 2 * SourceContext::handedAtOnce);
    std::vector<std::string> expected;
    for (int i = 0; i < 700; ++i)
        if (i % 10 != 9) expected.push_back("eventkit:cal/" + std::to_string(i));
    EXPECT_EQ(locators, expected);
}

TEST(CalendarSource, UnwritableStagingThrows) {
    auto store = std::make_shared<RecordingCalendar>();
    store->list = {CalendarEvent("x", at(2024, 6, 1), at(2024, 6, 2))};
    Staging s;
    test::writeFile(s.dir / "staging", "a file where the folder should be");
    EXPECT_THROW((CalendarSource{s.context("2024-01-01", "2024-12-31"), store, at(2026, 1, 1)}.collect()),
                 StagingError);
}

// ---- the fixture: a daily series crossing midnight UTC with an edited
// occurrence, an all-day event east of UTC, events outside the window ----

struct Expected {
    std::string locator;
    std::optional<std::string> uid;
    std::map<std::string, std::string> times;
    JSONValue record;
    std::vector<std::string> peer;  // the VEVENT's properties, after the VCALENDAR's four
};

JSONValue rec(std::initializer_list<JSONObject::Member> extra) {
    JSONObject o{{"serializer", "quintar-vevent/1"},
                 {"derived_from", "EKEventStore"},
                 {"calendar", "Work, Legal; \xc3\x96" "ffentlich"}};
    for (const auto& [k, v] : extra) o.set(k, v);
    o.set("rendered", JSONValue(true));
    return JSONValue(std::move(o));
}

// The DESCRIPTION as canonical JSON text.
const std::string descriptionJSON =
    "Agenda:\\n1. Hold notice; 2. Custodians, misc \\\\ done\\n"
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xe3\x80\x81\xe3\x81\xa8\xe3\x81\xa6\xe3\x82\x82"
    "\xe9\x95\xb7\xe3\x81\x84\xe8\xaa\xac\xe6\x98\x8e\xe6\x96\x87\xe3\x81\x8c\xe3\x81\x93\xe3\x81\x93\xe3\x81\xab\xe7\xb6\x9a"
    "\xe3\x81\x8d\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab \xc3\xa0\xc3\xa2\xc3\xa4 \xc3\xb4\xc3\xb6"
    " \xc3\xbb\xc3\xbc \xc3\xa7 "
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xe3\x80\x81\xe3\x81\xa8\xe3\x81\xa6\xe3\x82\x82"
    "\xe9\x95\xb7\xe3\x81\x84\xe8\xaa\xac\xe6\x98\x8e\xe6\x96\x87\xe3\x81\x8c\xe3\x81\x93\xe3\x81\x93\xe3\x81\xab\xe7\xb6\x9a"
    "\xe3\x81\x8d\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82";

std::vector<Expected> expectedEntries() {
    const JSONValue anna = JSONObject{{"name", "M\xc3\xbcller, Anna"}, {"email", "anna@example.org"}};
    return {
        // The fortnightly series: its first occurrence in the window stands for it.
        {"eventkit:ek-review-2@example.org",
         "review-2@example.org",
         {{"start", "2024-03-06T09:00:00Z"}, {"end", "2024-03-06T10:00:00Z"}},
         rec({{"title", "Fortnightly review"},
              {"all_day", false},
              {"attendees", JSONValue::array()},
              {"recurrence", JSONValue::array({"FREQ=WEEKLY;INTERVAL=2;COUNT=10;BYDAY=MO,WE"})},
              {"time_zone", "UTC"},
              {"status", "CANCELLED"},
              {"availability", "free"}}),
         {R"(VEVENT/UID {} ["review-2@example.org"])", R"(VEVENT/DTSTAMP {} ["2024-03-06T09:00:00Z"])",
          R"(VEVENT/DTSTART {} ["2024-03-06T09:00:00Z"])", R"(VEVENT/DTEND {} ["2024-03-06T10:00:00Z"])",
          // ical.js writes the rule's parts in an order of its own.
          R"(VEVENT/RRULE {} ["FREQ=WEEKLY;COUNT=10;INTERVAL=2;BYDAY=MO,WE"])",
          R"(VEVENT/SUMMARY {} ["Fortnightly review"])", R"(VEVENT/STATUS {} ["CANCELLED"])",
          R"(VEVENT/TRANSP {} ["TRANSPARENT"])"}},
        // The daily series crossing midnight UTC. Its occurrence of the 5th
        // overlaps the first day but starts the day before: dropped before
        // the duplicate check, so the 6th stands for the series.
        {"eventkit:ek-standup-7@example.org",
         "standup-7@example.org",
         {{"start", "2024-03-06T23:30:00Z"},
          {"end", "2024-03-07T01:30:00Z"},
          {"birthtime", "2024-02-01T09:00:00Z"},
          {"mtime", "2024-02-28T10:15:00Z"}},
         rec({{"title", "Evening stand-up, team \"Nord\"; K\xc3\xb6ln \xe2\x9c\x93"},
              {"all_day", false},
              {"attendees",
               JSONValue::array({JSONObject{{"name", "Bob"},
                                            {"email", "Bob@Example.org"},
                                            {"role", "REQ-PARTICIPANT"},
                                            {"partstat", "ACCEPTED"}},
                                 JSONObject{{"email", "carol@example.org"},
                                            {"role", "OPT-PARTICIPANT"},
                                            {"partstat", "NEEDS-ACTION"}},
                                 JSONObject{{"name", "Room 4"}, {"role", "NON-PARTICIPANT"}, {"partstat", "TENTATIVE"}}})},
              {"recurrence", JSONValue::array({"FREQ=DAILY;UNTIL=20240331T235959Z"})},
              {"location", "Room 4; East wing, 3rd floor"},
              {"time_zone", "America/New_York"},
              {"status", "CONFIRMED"},
              {"availability", "busy"},
              {"organizer", anna}}),
         {R"(VEVENT/UID {} ["standup-7@example.org"])", R"(VEVENT/DTSTAMP {} ["2024-02-28T10:15:00Z"])",
          R"(VEVENT/DTSTART {} ["2024-03-06T23:30:00Z"])", R"(VEVENT/DTEND {} ["2024-03-07T01:30:00Z"])",
          R"(VEVENT/RRULE {} ["FREQ=DAILY;UNTIL=20240331T235959Z"])",
          "VEVENT/SUMMARY {} [\"Evening stand-up, team \\\"Nord\\\"; K\xc3\xb6ln \xe2\x9c\x93\"]",
          R"(VEVENT/LOCATION {} ["Room 4; East wing, 3rd floor"])", "VEVENT/DESCRIPTION {} [\"" + descriptionJSON + "\"]",
          R"(VEVENT/URL {} ["https://example.org/standup?a=1,b=2;c"])", R"(VEVENT/STATUS {} ["CONFIRMED"])",
          R"(VEVENT/TRANSP {} ["OPAQUE"])", "VEVENT/ORGANIZER {\"cn\":\"M\xc3\xbcller, Anna\"} [\"mailto:anna@example.org\"]",
          R"(VEVENT/ATTENDEE {"cn":"Bob","partstat":"ACCEPTED","role":"REQ-PARTICIPANT"} ["mailto:Bob@Example.org"])",
          R"(VEVENT/ATTENDEE {"partstat":"NEEDS-ACTION","role":"OPT-PARTICIPANT"} ["mailto:carol@example.org"])",
          R"(VEVENT/ATTENDEE {"cn":"Room 4","partstat":"TENTATIVE","role":"NON-PARTICIPANT"} ["urn:quintar:unaddressed"])",
          R"(VEVENT/CREATED {} ["2024-02-01T09:00:00Z"])", R"(VEVENT/LAST-MODIFIED {} ["2024-02-28T10:15:00Z"])"}},
        // The edited occurrence of the 12th, moved past midnight UTC: an entry
        // of its own, named by where it was first scheduled.
        {"eventkit:ek-standup-7@example.org#20240312T223000Z",
         "standup-7@example.org",
         {{"start", "2024-03-13T00:00:00Z"}, {"end", "2024-03-13T01:00:00Z"}, {"mtime", "2024-03-11T08:00:00Z"}},
         rec({{"title", "Evening stand-up (moved)"},
              {"all_day", false},
              {"attendees", JSONValue::array({JSONObject{{"name", "Bob"},
                                                         {"email", "Bob@Example.org"},
                                                         {"role", "REQ-PARTICIPANT"},
                                                         {"partstat", "DECLINED"}}})},
              {"recurrence", JSONValue::array()},
              {"time_zone", "America/New_York"},
              {"status", "CONFIRMED"},
              {"organizer", anna},
              {"recurrence_id", "2024-03-12T22:30:00Z"}}),
         {R"(VEVENT/UID {} ["standup-7@example.org"])", R"(VEVENT/DTSTAMP {} ["2024-03-11T08:00:00Z"])",
          R"(VEVENT/DTSTART {} ["2024-03-13T00:00:00Z"])", R"(VEVENT/DTEND {} ["2024-03-13T01:00:00Z"])",
          R"(VEVENT/RECURRENCE-ID {} ["2024-03-12T22:30:00Z"])", R"x(VEVENT/SUMMARY {} ["Evening stand-up (moved)"])x",
          R"(VEVENT/STATUS {} ["CONFIRMED"])", "VEVENT/ORGANIZER {\"cn\":\"M\xc3\xbcller, Anna\"} [\"mailto:anna@example.org\"]",
          R"(VEVENT/ATTENDEE {"cn":"Bob","partstat":"DECLINED","role":"REQ-PARTICIPANT"} ["mailto:Bob@Example.org"])",
          R"(VEVENT/LAST-MODIFIED {} ["2024-03-11T08:00:00Z"])"}},
        // All day on the 15th in Tokyo: the afternoon of the 14th in UTC, and
        // no external identifier.
        {"eventkit:ek-anon-1",
         std::nullopt,
         {{"start", "2024-03-14T15:00:00Z"}, {"end", "2024-03-15T14:59:59Z"}},
         rec({{"title", "Hanami"}, {"all_day", true}, {"attendees", JSONValue::array()}, {"recurrence", JSONValue::array()}}),
         {R"(VEVENT/UID {} ["ek-anon-1"])", R"(VEVENT/DTSTAMP {} ["2024-03-14T15:00:00Z"])",
          R"(VEVENT/DTSTART {} ["2024-03-15"])", R"(VEVENT/DTEND {} ["2024-03-16"])", R"(VEVENT/SUMMARY {} ["Hanami"])"}},
        // Late on the last day, without a title.
        {"eventkit:ek-late-call@example.org",
         "late-call@example.org",
         {{"start", "2024-03-20T23:00:00Z"}, {"end", "2024-03-21T00:00:00Z"}},
         rec({{"title", ""},
              {"all_day", false},
              {"attendees", JSONValue::array()},
              {"recurrence", JSONValue::array()},
              {"time_zone", "UTC"},
              {"status", "TENTATIVE"},
              {"availability", "unavailable"}}),
         {R"(VEVENT/UID {} ["late-call@example.org"])", R"(VEVENT/DTSTAMP {} ["2024-03-20T23:00:00Z"])",
          R"(VEVENT/DTSTART {} ["2024-03-20T23:00:00Z"])", R"(VEVENT/DTEND {} ["2024-03-21T00:00:00Z"])",
          R"(VEVENT/SUMMARY {} [""])", R"(VEVENT/STATUS {} ["TENTATIVE"])", R"(VEVENT/TRANSP {} ["OPAQUE"])"}},
    };
}

TEST(CalendarSourceFixture, WindowOfTheFixtureStagedAndReadBackByIcalJs) {
    // The machine's zone is east of UTC; the walk's days are the 6th to the 20th.
    auto ical = std::make_shared<test::ICalEventStore>(
        test::readFile(test::sourceDir() / "tests/fixtures/calendar/walk-window.ics"), "Asia/Tokyo");
    CollectorSourceInputs inputs;
    inputs.calendar = std::make_shared<EKCalendarAdapter>(ical, "Asia/Tokyo");
    Staging s;
    const SourceOutput out =
        CollectorSources::collect(CollectorSourceKind::calendar, s.context("2024-03-06", "2024-03-20"), inputs);
    ASSERT_EQ(ical->fetches.size(), 1u);
    EXPECT_EQ(ical->fetches[0], std::make_pair(at(2024, 3, 6), at(2024, 3, 21)));

    const std::vector<Expected> expected = expectedEntries();
    ASSERT_EQ(out.entries.size(), expected.size());
    EXPECT_EQ(out.contentRefs.size(), expected.size());
    const std::vector<std::string> calendarLines{
        R"(VCALENDAR/VERSION {} ["2.0"])", R"(VCALENDAR/PRODID {} ["-//QUINTAR//quintar-vevent/1//EN"])",
        R"(VCALENDAR/CALSCALE {} ["GREGORIAN"])",
        "VCALENDAR/X-WR-CALNAME {} [\"Work, Legal; \xc3\x96" "ffentlich\"]"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ManifestEntry& e = out.entries[i];
        const Expected& x = expected[i];
        SCOPED_TRACE(x.locator);
        EXPECT_EQ(e.locator, x.locator);
        if (x.uid) {
            EXPECT_EQ(e.providerIds, (ManifestEntry::ProviderIds{{"calendar_uid", *x.uid}}));
        } else {
            EXPECT_FALSE(e.providerIds);
        }
        EXPECT_EQ(e.times, (EntryTimes{"provider", x.times}));
        EXPECT_EQ(JCS::canonicalString(*e.record), JCS::canonicalString(x.record));
        const std::string text = test::expectStagedEvent(e, out, s.folder());

        std::vector<std::string> peer = calendarLines;
        peer.insert(peer.end(), x.peer.begin(), x.peer.end());
        EXPECT_EQ(test::readWithIcalJs(text), peer);
    }
    struct stat st {};
    ASSERT_EQ(::stat(s.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace orvo
