// One run of the collector against the reference server over a Linux home
// that holds every personal-data store at once: Thunderbird profiles (also
// as a snap and a flatpak), Evolution's local mail and its cache of an IMAP
// account, KMail, ~/Maildir and ~/mbox, and an address book, a calendar and
// a task list in a private Evolution Data Server reached over its session
// bus. Every message, contact, event and task reaches the server, which
// checks each digest itself; the contacts it holds are read back by
// python3-vobject, the events and the task by python3-icalendar.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/support/EvolutionDataServerSeeding.h"

ORVO_EDS_LEAK_SUPPRESSIONS

namespace orvo::collect {
namespace {

using harness::CollectorHarness;
using harness::digestOf;
using harness::firstToken;
using harness::linkFor;

// Two calendars' events: a daily series with an edited occurrence, and a
// single event in a second calendar.
std::string personalEvents() {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:standup@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "DTSTART:20240603T090000Z\r\nDTEND:20240603T093000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
           "SUMMARY:Stand-up\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:standup@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "RECURRENCE-ID:20240605T090000Z\r\nDTSTART:20240605T110000Z\r\nDTEND:20240605T113000Z\r\n"
           "SUMMARY:Stand-up (moved)\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

std::string courtEvents() {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:hearing@example.org\r\nDTSTAMP:20240301T000000Z\r\n"
           "DTSTART:20240610T130000Z\r\nDTEND:20240610T150000Z\r\nSUMMARY:Hearing\\, room 4\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

TEST(WholeHomePass, EveryMessageContactAndEventOfALinuxHomeIsVerifiedByTheServer) {
    if (!orvo::test::commandExists(orvo::test::python3())) GTEST_SKIP() << "python3 missing";
    orvo::test::PrivateEvolutionDataServer eds({
        {"court-dates.source",
         "[Data Source]\nDisplayName=Court Dates\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"},
        {"court-contacts.source",
         "[Data Source]\nDisplayName=Court Contacts\nEnabled=true\nParent=local-stub\n\n"
         "[Address Book]\nBackendName=local\n"},
    });
    ORVO_REQUIRE_EDS(eds);
    const std::map<std::string, std::string> contacts{
        {orvo::test::addContact("system-address-book",
                                "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xc3\xbcller;Zo\xc3\xab;;;\r\n"
                                "FN:Zo\xc3\xab M\xc3\xbcller\r\nEMAIL:zoe@berg.example\r\nEND:VCARD\r\n"),
         "M\xc3\xbcller\x1fZo\xc3\xab"},
        {orvo::test::addContact("court-contacts", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xe5\xb1\xb1\xe7\x94\xb0;\xe5\xa4\xaa"
                                                  "\xe9\x83\x8e;;;\r\nFN:\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e\r\n"
                                                  "TEL:03-1234-5678\r\nEND:VCARD\r\n"),
         "\xe5\xb1\xb1\xe7\x94\xb0\x1f\xe5\xa4\xaa\xe9\x83\x8e"},
    };
    ASSERT_EQ(contacts.size(), 2u);
    ASSERT_FALSE(contacts.contains(""));
    orvo::test::addEvents("system-calendar", personalEvents());
    orvo::test::addEvents("court-dates", courtEvents());
    orvo::test::addListItems("system-task-list", E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:exhibits@example.org\r\n"
                             "DTSTAMP:20240301T000000Z\r\nDUE:20240607T170000Z\r\nSUMMARY:Send the exhibits\r\n"
                             "END:VTODO\r\nEND:VCALENDAR\r\n");

    CollectorHarness h;
    ASSERT_NO_FATAL_FAILURE(h.makeMailStores());
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"apple_mail"},{"provider":"contacts"},{"provider":"eventkit"}],)"
        R"("excludes":[],"date_range":{"start":"2020-01-01"}})";
    h.setScope(scope);

    // A run over the user's own home (no fixture), so the platform's stores
    // are asked: the Evolution Data Server answers on the session bus.
    const harness::Outcome o =
        h.runBare({"--root", h.home(), "--server", h.server().baseURL(), "--enroll", linkFor(firstToken),
                   "--ack-scope-digest", digestOf(scope), "--sources", "mail,contacts,calendar"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(harness::contains(o.out, "not found on this computer")) << o.out;

    // What was declared, by kind: each entry's locator and digest.
    auto declared = h.declaredEntries();

    // Every message of every store, under its locator, its exact bytes held
    // by the server.
    std::set<std::string> messages;
    for (const auto& [locator, bytes] : h.expectedMessages()) {
        messages.insert(locator);
        EXPECT_EQ(h.object(StreamingHasher::oneShot(bytes)).status, 200) << locator;
    }
    std::set<std::string> declaredMessages;
    for (const auto& [locator, digest] : declared["mail"]) declaredMessages.insert(locator);
    EXPECT_EQ(declaredMessages, messages);
    std::set<std::string> stores;
    for (const std::string& locator : messages) stores.insert(locator.substr(0, locator.find('/')));
    EXPECT_EQ(stores, (std::set<std::string>{"mail:evolution", "mail:evolution-cache", "mail:kmail", "mail:maildir",
                                             "mail:mbox", "mail:thunderbird", "mail:thunderbird-flatpak",
                                             "mail:thunderbird-snap"}));

    // Both books' contacts, as vCards that vobject reads with their names
    // (family and given).
    std::set<std::string> contactNames;
    for (const auto& [locator, digest] : declared["contact"]) {
        const auto reply = h.object(digest);
        ASSERT_EQ(reply.status, 200) << locator;
        for (const auto& p : orvo::test::named(orvo::test::readWithPeer("read_vobject.py", reply.body), "VCARD/N"))
            contactNames.insert(p.value.substr(0, p.value.find("\x1f\x1f")));
    }
    std::set<std::string> wantNames;
    for (const auto& [uid, name] : contacts) wantNames.insert(name);
    EXPECT_EQ(contactNames, wantNames);

    // Both calendars' objects: the series once, as the calendar keeps it with
    // its edited occurrence, and the hearing; and the task list's task; each
    // read back by python3-icalendar.
    std::set<std::string> summaries;
    for (const auto& [locator, digest] : declared["calendar_event"]) {
        const auto reply = h.object(digest);
        ASSERT_EQ(reply.status, 200) << locator;
        const auto properties = orvo::test::readWithPeer("read_icalendar.py", reply.body);
        for (const char* name : {"VEVENT/SUMMARY", "VTODO/SUMMARY"})
            for (const auto& p : orvo::test::named(properties, name)) summaries.insert(p.value);
    }
    EXPECT_EQ(summaries,
              (std::set<std::string>{"Stand-up", "Stand-up (moved)", "Hearing, room 4", "Send the exhibits"}));
    EXPECT_EQ(declared["calendar_event"].size(), 3u);
    EXPECT_TRUE(declared["calendar_event"].contains("eventkit:tasks/system-task-list/exhibits@example.org"));

    const JSONValue counts = JCS::parseText(h.server().counts());
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << h.server().counts();
}

}  // namespace
}  // namespace orvo::collect
