// Local Evolution lists read from their own files by a real Evolution Data
// Server's registry (on a private session bus): every object a file holds
// is an item under a locator of its own, one with no occurrence is kept by
// its own start, a file is read once per pass, and a custom file is read
// only where it is the custodian's and under no hard exclusion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <libecal/libecal.h>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "Platform/Linux/EDSCalendarAdapter.h"
#include "Platform/Linux/EDSStoredCalendar.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/support/DiskSourceContext.h"

namespace orvo {
namespace {

std::string event(const std::string& uid, const std::string& start, const std::string& summary,
                  const std::string& more = {}) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start + "\r\nSUMMARY:" + summary + "\r\n" + more +
           "END:VEVENT\r\n";
}

std::string calendar(const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; }

// Series that share a UID, as exporters and feeds write them.
const std::string twinsCalendar = calendar(
    // A TV feed's two parts under one UID.
    event("tv-100@example.org", "20260610T200000Z", "100th Episode Part 1 of 2") +
    event("tv-100@example.org", "20260617T200000Z", "100th Episode Part 2 of 2") +
    // An older and a newer version, each sent.
    event("seq@example.org", "20260612T100000Z", "First version (SEQUENCE 1)", "SEQUENCE:1\r\n") +
    event("seq@example.org", "20260612T140000Z", "Updated version (SEQUENCE 3)", "SEQUENCE:3\r\n") +
    // Four under one UID, the third after the window.
    event("four@example.org", "20260602T090000Z", "Four 0", "SEQUENCE:0\r\n") +
    event("four@example.org", "20260603T090000Z", "Four 1", "SEQUENCE:1\r\n") +
    event("four@example.org", "20260715T090000Z", "Four 2", "SEQUENCE:2\r\n") +
    event("four@example.org", "20260605T090000Z", "Four 3", "SEQUENCE:3\r\n") +
    // Two weekly series under one UID, an edited occurrence of the first between them.
    event("rrule@example.org", "20260601T090000Z", "Weekly (SEQUENCE 1)",
          "SEQUENCE:1\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
    event("rrule@example.org", "20260608T110000Z", "Weekly moved", "RECURRENCE-ID:20260608T090000Z\r\n") +
    event("rrule@example.org", "20260602T090000Z", "Weekly (SEQUENCE 2)",
          "SEQUENCE:2\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
    event("single@example.org", "20260620T090000Z", "Single"));

const std::string twinTasks = calendar(
    "BEGIN:VTODO\r\nUID:task@example.org\r\nDUE:20260610T170000Z\r\nSUMMARY:Draft\r\nEND:VTODO\r\n"
    "BEGIN:VTODO\r\nUID:task@example.org\r\nDUE:20260611T170000Z\r\nSUMMARY:Final\r\nEND:VTODO\r\n");

// Series whose rules leave them no occurrence.
const std::string noOccurrenceCalendar = calendar(
    event("until-before@example.org", "20260610T090000Z", "Ends before it starts",
          "RRULE:FREQ=DAILY;UNTIL=20260601T000000Z\r\n") +
    event("start-excluded@example.org", "20260611T090000Z", "Its start excluded",
          "RRULE:FREQ=DAILY;COUNT=1\r\nEXDATE:20260611T090000Z\r\n") +
    event("later@example.org", "20260801T090000Z", "After the window", "RRULE:FREQ=DAILY;UNTIL=20260601T000000Z\r\n"));

std::string localSource(const std::string& name, const char* section, const std::string& customFile = {}) {
    std::string out = "[Data Source]\nDisplayName=" + name + "\nEnabled=true\nParent=local-stub\n\n[" + section +
                      "]\nBackendName=local\n";
    if (!customFile.empty()) out += "\n[Local Backend]\nCustomFile=file://" + customFile + "\n";
    return out;
}

class EDSStoredObjectsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        elsewhere_ = new test::TempDir();
        // Paths the home will hold, known before the home exists: links made below.
        const std::filesystem::path other = elsewhere_->path() / "other.ics";
        const std::filesystem::path own = elsewhere_->path() / "own.ics";
        test::writeFile(other, calendar(event("other@example.org", "20260610T090000Z", "Another account's")));
        test::writeFile(own, calendar(event("own@example.org", "20260610T090000Z", "Kept elsewhere")));
        // Another account's readable file.
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        ::chmod(other.c_str(), 0644);
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"twins.source", localSource("Twins", "Calendar")},
            {"twin-tasks.source", localSource("Twin tasks", "Task List")},
            {"no-occurrence.source", localSource("No occurrence", "Calendar")},
            {"rewritten.source", localSource("Rewritten", "Calendar")},
            {"other-owner.source", localSource("Other owner", "Calendar", other.string())},
            {"own-link.source", localSource("Own link", "Calendar", throughHome("own-link.ics"))},
            {"secret-link.source", localSource("Secret link", "Calendar", throughHome("secret-link.ics"))},
        });
        if (!server_->problem().empty()) return;
        const auto data = server_->home() / ".local/share/evolution";
        for (const auto& [folder, list, text] :
             std::vector<std::tuple<const char*, const char*, std::string>>{
                 {"calendar", "twins", twinsCalendar},
                 {"tasks", "twin-tasks", twinTasks},
                 {"calendar", "no-occurrence", noOccurrenceCalendar},
                 {"calendar", "rewritten", rewrittenCalendar()}}) {
            std::filesystem::create_directories(data / folder / list);
            test::writeFile(data / folder / list / (std::string(folder) == "tasks" ? "tasks.ics" : "calendar.ics"),
                            text);
        }
        const auto secrets = server_->home() / ".password-store";
        std::filesystem::create_directories(secrets);
        test::writeFile(secrets / "calendar.ics", calendar(event("secret@example.org", "20260610T090000Z", "Secret")));
        std::filesystem::create_symlink(server_->home(), elsewhere_->path() / "home");
        std::filesystem::create_symlink(own, server_->home() / "own-link.ics");
        std::filesystem::create_symlink(secrets / "calendar.ics", server_->home() / "secret-link.ics");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete elsewhere_;
        elsewhere_ = nullptr;
    }

    // A link in the home the server is about to make, named through a link
    // to that home (made once the home is there).
    static std::string throughHome(const std::string& name) { return (elsewhere_->path() / "home" / name).string(); }

    // An event early in the window and one late (in another of the
    // source's chunks), and one without a start.
    static std::string rewrittenCalendar() {
        return calendar(event("early@example.org", "20010105T090000Z", "Early") +
                        event("late@example.org", "20260610T090000Z", "Late") +
                        "BEGIN:VEVENT\r\nUID:undated@example.org\r\nSUMMARY:Undated\r\nEND:VEVENT\r\n");
    }

    // One pass over `from` to `to` through the calendar source.
    static SourceOutput collect(const test::TempDir& staging, std::shared_ptr<const CalendarAdapter> adapter,
                                const std::string& from = "2026-06-01", const std::string& to = "2026-06-30") {
        int minted = 0;
        SourceContext context = test::diskSourceContext(server_->home(), staging.path(),
                                                        [&] { return "i" + std::to_string(++minted); });
        context.dateStart = from;
        context.dateEnd = to;
        CollectorSourceInputs inputs;
        inputs.calendar = std::move(adapter);
        return CollectorSources::collect(CollectorSourceKind::calendar, context, inputs);
    }

    static test::PrivateEvolutionDataServer* server_;
    static test::TempDir* elsewhere_;
};

test::PrivateEvolutionDataServer* EDSStoredObjectsTest::server_ = nullptr;
test::TempDir* EDSStoredObjectsTest::elsewhere_ = nullptr;

// locator -> title, or "refused <code>"; every locator once.
std::map<std::string, std::string> entriesOf(const SourceOutput& out, const std::string& prefix) {
    std::map<std::string, std::string> found;
    for (const ManifestEntry& e : out.entries) {
        if (e.locator.rfind(prefix, 0) != 0) continue;
        std::string what;
        if (std::find(e.flags.begin(), e.flags.end(), EntryFlag::refused) != e.flags.end())
            what = "refused " + e.record->member("error")->asString();
        else if (const JSONValue* title = e.record->member("title"))
            what = title->asString();
        EXPECT_TRUE(found.emplace(e.locator, what).second) << "two entries share " << e.locator;
    }
    return found;
}

// Every series of a file is an item of its own, its edited occurrences with
// the first series of its UID; the second and later series under one UID
// take the UID's locator and their place, the same on every pass; the
// window is decided for each. Tasks alike.
TEST_F(EDSStoredObjectsTest, EverySeriesUnderOneUIDIsAnItemUnderALocatorOfItsOwn) {
    ORVO_REQUIRE_EDS(*server_);
    const auto adapter = std::make_shared<EDSCalendarAdapter>("UTC");
    const std::map<std::string, std::string> want{
        {"eventkit:twins/tv-100@example.org", "100th Episode Part 1 of 2"},
        {"eventkit:twins/tv-100@example.org/2", "100th Episode Part 2 of 2"},
        {"eventkit:twins/seq@example.org", "First version (SEQUENCE 1)"},
        {"eventkit:twins/seq@example.org/2", "Updated version (SEQUENCE 3)"},
        {"eventkit:twins/four@example.org", "Four 0"},
        {"eventkit:twins/four@example.org/2", "Four 1"},
        {"eventkit:twins/four@example.org/4", "Four 3"},
        {"eventkit:twins/rrule@example.org", "Weekly (SEQUENCE 1)"},
        {"eventkit:twins/rrule@example.org/2", "Weekly (SEQUENCE 2)"},
        {"eventkit:twins/single@example.org", "Single"},
    };
    std::map<std::string, std::string> texts;
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        test::TempDir staging;
        const SourceOutput out = collect(staging, adapter);
        EXPECT_EQ(entriesOf(out, "eventkit:twins/"), want);
        for (const ManifestEntry& e : out.entries) {
            if (e.locator.rfind("eventkit:twins/", 0) != 0) continue;
            const std::string text = test::readFile(out.contentRefs.at(e.entryId));
            // Each series staged alone, as stored.
            std::size_t series = 0;
            for (std::size_t at = text.find("BEGIN:VEVENT"); at != std::string::npos;
                 at = text.find("BEGIN:VEVENT", at + 1))
                ++series;
            EXPECT_EQ(series, e.locator == "eventkit:twins/rrule@example.org" ? 2u : 1u) << text;
            if (pass == 1) texts[e.locator] = text;
            else EXPECT_EQ(texts[e.locator], text);
        }
        EXPECT_NE(texts["eventkit:twins/rrule@example.org"].find("SUMMARY:Weekly moved"), std::string::npos);
        EXPECT_EQ(entriesOf(out, "eventkit:tasks/twin-tasks/"),
                  (std::map<std::string, std::string>{{"eventkit:tasks/twin-tasks/task@example.org", "Draft"},
                                                      {"eventkit:tasks/twin-tasks/task@example.org/2", "Final"}}));
    }
}

// A series whose rules give it no occurrence (an UNTIL before its start,
// its only start excluded) is kept as stored when its own start is in the
// window, and left out only when that start is not.
TEST_F(EDSStoredObjectsTest, ASeriesWithoutAnOccurrenceIsKeptByItsOwnStart) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    const SourceOutput out = collect(staging, std::make_shared<EDSCalendarAdapter>("UTC"));
    EXPECT_EQ(entriesOf(out, "eventkit:no-occurrence/"),
              (std::map<std::string, std::string>{
                  {"eventkit:no-occurrence/until-before@example.org", "Ends before it starts"},
                  {"eventkit:no-occurrence/start-excluded@example.org", "Its start excluded"}}));
}

// A custom file is read only where it resolves to the custodian's own file
// under no hard exclusion: another account's file is refused by name, a
// link into the password store is left out without a word, a link to the
// custodian's own file elsewhere is read.
TEST_F(EDSStoredObjectsTest, ACustomFileIsReadOnlyWhereItIsTheCustodiansAndNotExcluded) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    const SourceOutput out = collect(staging, std::make_shared<EDSCalendarAdapter>("UTC"));
    struct Case {
        const char* list;
        std::map<std::string, std::string> entries;
    };
    for (const Case& c : {Case{"other-owner", {{"eventkit:other-owner", "refused EPERM"}}},
                          Case{"secret-link", {}},
                          Case{"own-link", {{"eventkit:own-link/own@example.org", "Kept elsewhere"}}}}) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(entriesOf(out, std::string("eventkit:") + c.list), c.entries);
    }
}

// The calendar source's own adapter, whose list file is swapped for a
// folder after the pass's first read: another program rewriting it.
class RewrittenBetweenReads final : public CalendarAdapter {
public:
    RewrittenBetweenReads(std::shared_ptr<const CalendarAdapter> inner, std::filesystem::path file)
        : inner_(std::move(inner)), file_(std::move(file)) {}
    std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override {
        auto out = inner_->events(start, end);
        rewrite();
        return out;
    }
    std::vector<PIMStoreFailure> failures() const override { return inner_->failures(); }
    CalendarListItems listItems() const override { return inner_->listItems(); }
    std::shared_ptr<const CalendarAdapter> forOnePass(ListedBefore listedBefore) const override {
        auto pass = inner_->forOnePass(std::move(listedBefore));
        return std::make_shared<RewrittenBetweenReads>(pass ? pass : inner_, file_);
    }

private:
    void rewrite() const {
        if (std::filesystem::is_directory(file_)) return;
        std::filesystem::rename(file_, file_.string() + ".kept");
        std::filesystem::create_directory(file_);
    }
    std::shared_ptr<const CalendarAdapter> inner_;
    std::filesystem::path file_;
};

// A pass reads a list's file once: rewritten between the pass's calls, the
// list is still whole (its early and late events and its undated one) and
// never also refused.
TEST_F(EDSStoredObjectsTest, AFileRewrittenBetweenThePassesCallsIsReadWholeAndNeverAlsoRefused) {
    ORVO_REQUIRE_EDS(*server_);
    const auto file = server_->home() / ".local/share/evolution/calendar/rewritten/calendar.ics";
    test::TempDir staging;
    const SourceOutput out = collect(
        staging, std::make_shared<RewrittenBetweenReads>(std::make_shared<EDSCalendarAdapter>("UTC"), file),
        "2000-01-01", "2026-12-31");
    std::filesystem::remove(file);
    std::filesystem::rename(file.string() + ".kept", file);
    EXPECT_EQ(entriesOf(out, "eventkit:rewritten"),
              (std::map<std::string, std::string>{{"eventkit:rewritten/early@example.org", "Early"},
                                                  {"eventkit:rewritten/late@example.org", "Late"},
                                                  {"eventkit:rewritten/undated@example.org", "Undated"}}));
}

std::string partText(ICalComponent* part) {
    gchar* text = i_cal_component_as_ical_string(part);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A file is held as its text and read an object at a time, its parts found
// by libical's own reading of the lines (however folded), its own rule for
// which lines begin and end a component and its whole reading's rule for
// which components are the calendars: whatever lies outermost (bare
// components, several calendars, other content), the file is never held
// parsed whole, and every kind's objects (their keys, UIDs and parts'
// texts), its zones and whether it holds a calendar are what libical's
// whole reading gives.
TEST(EDSStoredCalendarReading, ReadByObjectItGivesWhatAWholeReadingGives) {
    const std::string zone =
        "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:STANDARD\r\nDTSTART:19701101T020000\r\n"
        "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\n";
    const std::string zoned =
        "BEGIN:VEVENT\r\nUID:zoned@example.org\r\nDTSTART;TZID=America/New_York:20260610T090000\r\n"
        "DESCRIPTION:a long description folded over lines: hearing deposition filing review call meet\r\n"
        " ing court exhibit draft\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n";
    const std::string noUID = "BEGIN:VEVENT\r\nDTSTART:20260610T090000Z\r\nSUMMARY:No UID\r\nEND:VEVENT\r\n";
    const std::string editedFirst =
        event("series@example.org", "20260609T110000Z", "Moved", "RECURRENCE-ID:20260609T090000Z\r\n") +
        event("series@example.org", "20260608T090000Z", "Daily", "RRULE:FREQ=DAILY;COUNT=3\r\n");
    const std::string tasks =
        "BEGIN:VTODO\r\nUID:t@example.org\r\nSUMMARY:Task\r\nEND:VTODO\r\n"
        "BEGIN:VJOURNAL\r\nUID:j@example.org\r\nSUMMARY:Memo\r\nEND:VJOURNAL\r\n";
    // An event between two others, its BEGIN or END line as given.
    const auto between = [](const std::string& begin, const std::string& end) {
        return calendar(event("a@example.org", "20260601T090000Z", "A") + begin +
                        "UID:b@example.org\r\nDTSTART:20260602T090000Z\r\nSUMMARY:B\r\n" + end +
                        event("c@example.org", "20260603T090000Z", "C"));
    };
    const auto lf = [](std::string text) {
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t objects;  // of the three kinds, as libical reads them
    };
    const std::vector<Case> cases{
        {"twins", twinsCalendar, 11},
        {"twins, lines ending in LF", lf(twinsCalendar), 11},
        {"a zone, a folded value, an alarm, no UID twice, an edited occurrence first, tasks and memos",
         calendar(zone + zoned + noUID + noUID + editedFirst + tasks), 6},
        {"two calendars", calendar(zone + event("a@example.org", "20260601T090000Z", "A")) +
                              calendar(event("a@example.org", "20260602T090000Z", "A again") + tasks),
         4},
        {"cut at a NUL", twinsCalendar + std::string("\0BEGIN:VEVENT\r\n", 15), 11},
        {"no last line end", twinsCalendar.substr(0, twinsCalendar.size() - 2), 11},
        {"an empty calendar", calendar(""), 0},
        // A fold may fall anywhere, a BEGIN's or END's name too.
        {"a BEGIN folded in its name", between("BEG\r\n IN:VEVENT\r\n", "END:VEVENT\r\n"), 3},
        {"a BEGIN folded in its name by a tab", between("BEG\r\n\tIN:VEVENT\r\n", "END:VEVENT\r\n"), 3},
        {"an END folded in its name", between("BEGIN:VEVENT\r\n", "EN\r\n D:VEVENT\r\n"), 3},
        {"an END folded in its name, lines ending in LF",
         lf(between("BEGIN:VEVENT\r\n", "EN\r\n D:VEVENT\r\n")), 3},
        {"an event's BEGIN and END folded in their names",
         between("BEG\r\n IN:VEVENT\r\n", "EN\r\n D:VEVENT\r\n"), 3},
        {"an event's BEGIN and END folded in their names by tabs",
         between("BEG\r\n\tIN:VEVENT\r\n", "EN\r\n\tD:VEVENT\r\n"), 3},
        {"an empty line continued by a BEGIN, the END folded in its name",
         between("\r\n BEGIN:VEVENT\r\n", "EN\r\n D:VEVENT\r\n"), 3},
        {"a BEGIN folded in its value", between("BEGIN:VEV\r\n ENT\r\n", "END:VEVENT\r\n"), 3},
        {"an empty line continued by a BEGIN", between("\r\n BEGIN:VEVENT\r\n", "END:VEVENT\r\n"), 3},
        {"an empty line continued by an END", between("BEGIN:VEVENT\r\n", "\r\n END:VEVENT\r\n"), 3},
        {"an empty line continued by a space, then by a BEGIN",
         between("\r\n \r\n BEGIN:VEVENT\r\n", "END:VEVENT\r\n"), 3},
        {"a task in a calendar file, its BEGIN and END folded in their names",
         calendar(event("a@example.org", "20260601T090000Z", "A") +
                  "BE\r\n GIN:VTODO\r\nUID:t@example.org\r\nSUMMARY:Task\r\nE\r\n ND:VTODO\r\n"),
         2},
        // An empty line ending in LF alone continues nothing: " BEGIN" is no BEGIN to libical.
        {"an empty LF line, then a line beginning with a space and BEGIN",
         lf(calendar(event("a@example.org", "20260601T090000Z", "A") +
                     "\r\n BEGIN:VEVENT\r\nUID:b@example.org\r\nSUMMARY:B\r\nEND:VEVENT\r\n")),
         1},
        // White space around the calendars: each line blank to libical.
        {"a blank line after the calendar", twinsCalendar + "\r\n", 11},
        {"blank lines, spaces and tabs after the calendar", twinsCalendar + "\r\n  \r\n\t\r\n\n \n", 11},
        {"blank lines before and between calendars",
         "\r\n\r\n" + calendar(event("a@example.org", "20260601T090000Z", "A")) + "\r\n \r\n" +
             calendar(tasks),
         3},
        // libical's own rule for BEGIN and END: any case, white space before the
        // separator, parameters; it nests by counting, whatever an END names.
        {"names in small letters", calendar("begin:vevent\r\nUID:x\r\nDTSTART:20260601T090000Z\r\nend:vevent\r\n"),
         1},
        {"a BEGIN with a control byte in its name", calendar("BEGIN\v:VTODO\r\nUID:t\r\nEND:VTODO\r\n" + tasks), 3},
        {"a BEGIN with a parameter", calendar("BEGIN;X=1:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"), 0},
        {"an END of another", calendar("BEGIN:VEVENT\r\nUID:x\r\nEND:VTODO\r\n" + tasks), 3},
        {"lines ending in CR", [&] {
             std::string text = lf(twinsCalendar);
             std::replace(text.begin(), text.end(), '\n', '\r');
             return text;
         }(),
         11},
        {"a calendar inside a calendar", calendar(calendar(event("x", "20260601T090000Z", "X"))), 0},
        // libical drops a component still open at the end of the text.
        {"an END missing", calendar("BEGIN:VEVENT\r\nUID:x\r\n" + event("y", "20260601T090000Z", "Y")), 0},
        {"a calendar, then one cut short",
         calendar(event("a@example.org", "20260601T090000Z", "A")) + "BEGIN:VCALENDAR\r\n" +
             event("b@example.org", "20260602T090000Z", "B"),
         1},
        {"nothing", "", 0},
        // Anything but calendars outermost, as libical's whole reading takes
        // it: of several outermost components, those that are calendars; of
        // one that is not, the calendars directly inside it.
        {"an event, no calendar", event("x", "20260601T090000Z", "X"), 0},
        {"a calendar, then an event outside it",
         calendar(event("a@example.org", "20260601T090000Z", "A")) + event("b@example.org", "20260602T090000Z", "B"),
         1},
        {"bare events, then a calendar",
         event("x", "20260601T090000Z", "X") + event("y", "20260601T090000Z", "Y") +
             calendar(zone + zoned + event("a@example.org", "20260601T090000Z", "A")),
         2},
        {"another component, then a calendar", "BEGIN:X-MARK\r\nEND:X-MARK\r\n" + twinsCalendar, 11},
        {"two calendars, an event between them",
         calendar(event("a@example.org", "20260601T090000Z", "A")) + event("b@example.org", "20260602T090000Z", "B") +
             calendar(event("a@example.org", "20260603T090000Z", "A again") + tasks),
         4},
        {"a calendar, then junk: an event, lines of no component, an END with nothing open",
         twinsCalendar + event("b@example.org", "20260602T090000Z", "B") + "X-JUNK:1\r\nnot a line\r\nEND:VEVENT\r\n",
         11},
        {"an event before the calendar, their BEGIN and END lines folded",
         "BEG\r\n IN:VEVENT\r\nUID:x\r\nEN\r\n\tD:VEVENT\r\n" +
             calendar(zoned + "BEGIN:VEVENT\r\nUID:b@example.org\r\nSUMMARY:B\r\nEN\r\n D:VEVENT\r\n"),
         2},
        {"a calendar's BEGIN folded in its value, after an event",
         event("x", "20260601T090000Z", "X") + "BEGIN:VCAL\r\n ENDAR\r\n" +
             event("a@example.org", "20260601T090000Z", "A") + "END:VCALENDAR\r\n",
         1},
        {"one component holding two calendars",
         "BEGIN:X-WRAP\r\n" + calendar(zone + event("a@example.org", "20260601T090000Z", "A")) +
             event("w", "20260601T090000Z", "W") + calendar(tasks) + "END:X-WRAP\r\n",
         3},
        {"one component holding a calendar, then a calendar",
         "BEGIN:X-WRAP\r\n" + calendar(event("a@example.org", "20260601T090000Z", "A")) + "END:X-WRAP\r\n" +
             calendar(tasks),
         2},
        {"one component holding a calendar, then another cut short",
         "BEGIN:X-WRAP\r\n" + calendar(event("a@example.org", "20260601T090000Z", "A")) + "END:X-WRAP\r\n" +
             "BEGIN:VCALENDAR\r\n" + tasks,
         1},
        {"one component holding a calendar, cut short", "BEGIN:X-WRAP\r\n" + calendar(tasks), 0},
        // libical reads the name XROOT as an X- name, never as its root of several.
        {"an XROOT holding a calendar, then a calendar and a component holding one",
         "BEGIN:XROOT\r\n" + calendar(event("a@example.org", "20260601T090000Z", "A")) + "END:XROOT\r\n" +
             calendar(tasks) + "BEGIN:X-WRAP\r\n" + calendar(event("b@example.org", "20260602T090000Z", "B")) +
             "END:X-WRAP\r\n",
         2},
        {"a calendar, then an XROOT holding one",
         calendar(event("a@example.org", "20260601T090000Z", "A")) + "BEGIN:XROOT\r\n" + calendar(tasks) +
             "END:XROOT\r\n",
         1},
    };

    for (const Case& c : cases) {
        const EDSStoredCalendar byObject(c.text);
        const EDSStoredCalendar whole(c.text, EDSStoredCalendar::Reading::whole);
        EXPECT_FALSE(byObject.readWhole()) << c.name;
        EXPECT_TRUE(whole.readWhole()) << c.name;
        EXPECT_EQ(byObject.holdsCalendar(), whole.holdsCalendar()) << c.name;
        std::size_t objects = 0;
        for (const char* kind : {"VEVENT", "VTODO", "VJOURNAL"}) {
            const std::vector<EDSStoredCalendar::Object> mine = byObject.objects(kind);
            const std::vector<EDSStoredCalendar::Object> theirs = whole.objects(kind);
            ASSERT_EQ(mine.size(), theirs.size()) << c.name << " " << kind;
            objects += theirs.size();
            for (std::size_t i = 0; i < mine.size(); ++i) {
                EXPECT_EQ(mine[i].uid, theirs[i].uid) << c.name;
                EXPECT_EQ(mine[i].key, theirs[i].key) << c.name;
                ASSERT_EQ(mine[i].parts.size(), theirs[i].parts.size()) << c.name << " " << mine[i].key;
                for (std::size_t p = 0; p < mine[i].parts.size(); ++p)
                    EXPECT_EQ(partText(mine[i].parts[p].get()), partText(theirs[i].parts[p].get()))
                        << c.name << " " << mine[i].key;
            }
        }
        EXPECT_EQ(objects, c.objects) << c.name;
        const EDSStoredCalendar::Part mine = byObject.zone("America/New_York");
        const EDSStoredCalendar::Part theirs = whole.zone("America/New_York");
        ASSERT_EQ(mine == nullptr, theirs == nullptr) << c.name;
        if (mine) {
            EXPECT_EQ(partText(mine.get()), partText(theirs.get())) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvo
