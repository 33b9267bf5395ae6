// Thunderbird's own address books (written by Python's sqlite3 in its
// layout) under the contacts kind: each book snapshotted, each card staged
// as the vCard Thunderbird keeps (read back by python3-vobject) or, for a
// card without one, rendered from its properties (every one of them) and
// marked so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

struct BooksHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context() const {
        return test::diskSourceContext(home, dir / "staging", [n = counter] { return "c" + std::to_string(++*n); });
    }
};

std::string script() { return (test::sourceDir() / "tests/support/make_thunderbird_books.py").string(); }

TEST(ThunderbirdAddressBooksOnDisk, EveryCardIsStagedAsThunderbirdKeepsItOrRenderedAndMarked) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    BooksHome h;
    const auto made = test::runProcess({test::python3(), script(), "make", h.home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue result = JCS::parseText(made.out);
    const JSONValue& expected = *result.member("cards");

    // No address-book service here: Thunderbird's books are the store.
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, h.context(), {});
    std::map<std::string, const ManifestEntry*> contacts;
    std::set<std::string> snapshots;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind == "contact") contacts[e.locator] = &e;
        if (e.source.kind == "cache" && !e.parentEntryId) snapshots.insert(e.locator);
        EXPECT_FALSE(e.flags == std::vector<EntryFlag>{EntryFlag::refused}) << e.locator;
    }
    const std::string profile = (h.home / ".thunderbird/xyz.default-release").string();
    EXPECT_EQ(snapshots, (std::set<std::string>{profile + "/abook.sqlite", profile + "/history.sqlite"}));
    const JSONValue& lists = *result.member("lists");
    ASSERT_EQ(contacts.size(), expected.ifObject()->size() + lists.ifObject()->size());

    // A contact list is a group: its name, nickname, description and its
    // members by their cards' uids, rendered (Thunderbird keeps no text for
    // it) and read back by vobject.
    for (const auto& [id, list] : *lists.ifObject()) {
        SCOPED_TRACE(id);
        const auto found = contacts.find("contacts:" + id);
        ASSERT_NE(found, contacts.end());
        const ManifestEntry& e = *found->second;
        EXPECT_EQ(*e.record->member("rendered"), JSONValue(true));
        EXPECT_EQ(*e.record->member("kind"), JSONValue("group"));
        EXPECT_EQ(*e.record->member("members"), *list.member("members"));
        const auto read = test::readWithPeer("read_vobject.py", test::readFile(out.contentRefs.at(e.entryId)));
        EXPECT_EQ(test::named(read, "VCARD/KIND").at(0).value, "group");
        EXPECT_EQ(test::named(read, "VCARD/FN").at(0).value, list.member("fn")->asString());
        EXPECT_EQ(test::named(read, "VCARD/NICKNAME").at(0).value, list.member("nickname")->asString());
        EXPECT_EQ(test::named(read, "VCARD/NOTE").at(0).value, list.member("note")->asString());
        std::vector<std::string> members;
        for (const auto& member : test::named(read, "VCARD/MEMBER")) members.push_back(member.value);
        std::vector<std::string> want;
        for (const JSONValue& uri : list.member("member_uris")->asArray()) want.push_back(uri.asString());
        EXPECT_EQ(members, want);
    }

    for (const auto& [id, card] : *expected.ifObject()) {
        SCOPED_TRACE(id);
        const auto found = contacts.find("contacts:" + id);
        ASSERT_NE(found, contacts.end());
        const ManifestEntry& e = *found->second;
        const std::string text = test::readFile(out.contentRefs.at(e.entryId));
        EXPECT_EQ(e.record->member("fn")->asString(), card.member("fn")->asString());
        const auto read = test::readWithPeer("read_vobject.py", text);
        const auto fn = test::named(read, "VCARD/FN");
        ASSERT_EQ(fn.size(), 1u) << text;
        EXPECT_EQ(fn[0].value, card.member("fn")->asString());
        const auto email = test::named(read, "VCARD/EMAIL");
        ASSERT_FALSE(email.empty()) << text;
        EXPECT_EQ(email[0].value, card.member("email")->asString());
        if (card.member("vcard")->isString()) {
            // Byte for byte, every field Thunderbird keeps.
            EXPECT_EQ(text, card.member("vcard")->asString());
            EXPECT_EQ(e.record->member("rendered"), nullptr);
        } else {
            EXPECT_EQ(*e.record->member("rendered"), JSONValue(true));
            EXPECT_EQ(test::named(read, "VCARD/NOTE").at(0).value, "From an old book");
            EXPECT_EQ(test::named(read, "VCARD/BDAY").at(0).value, "19401127");
            // Every other property the card keeps: those vCard 4 has a
            // property for under it, the others as X- properties.
            for (const JSONValue& pair : card.member("kept")->asArray()) {
                const std::string path = pair.asArray().at(0).asString();
                const auto property = test::named(read, path);
                ASSERT_EQ(property.size(), 1u) << path << "\n" << text;
                EXPECT_EQ(property[0].value, pair.asArray().at(1).asString()) << path;
            }
        }
    }
}

// Every occurrence that python3-icalendar and python3-dateutil find in an
// iCalendar text, for one UID.
std::vector<std::string> occurrences(const std::string& text, const std::string& uid) {
    const auto r = test::runProcess({"/usr/bin/python3", (test::peersDir() / "read_occurrences.py").string(),
                                     "1990-01-01T00:00:00", "2040-01-01T00:00:00"},
                                    text);
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
    std::vector<std::string> out;
    if (r.exitCode != 0) return out;
    const JSONValue list = JCS::parseText(r.out);
    for (const JSONValue& v : list.asArray())
        if (v.asString().rfind(uid + "\t", 0) == 0) out.push_back(v.asString());
    return out;
}

// Thunderbird's local calendar, with no calendar service here: snapshotted
// whole under the calendar kind (its bytes those of the file), and each of
// its events rendered from its rows, marked so, with the occurrences an
// independent reader finds in the events Thunderbird keeps: a New York
// series across the change to summer time, one occurrence removed and one
// moved, and a single event.
TEST(ThunderbirdAddressBooksOnDisk, TheLocalCalendarIsSnapshottedAndEachEventRenderedFromItsRows) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    BooksHome h;
    const auto made = test::runProcess({test::python3(), script(), "make", h.home.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue result = JCS::parseText(made.out);
    const JSONValue& calendar = *result.member("calendar");
    SourceContext context = h.context();
    context.dateStart = "2024-03-01";
    context.dateEnd = "2024-03-31";
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::calendar, context, {});

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
    ASSERT_EQ(out.entries.size(), 3u);
    const ManifestEntry& snapshot = *byLocator.at(calendar.member("path")->asString());
    EXPECT_EQ(snapshot.source, (EntrySource{"cache", "eventkit"}));
    EXPECT_EQ(snapshot.sha256, calendar.member("sha256")->asString());
    EXPECT_TRUE(snapshot.flags.empty());
    EXPECT_EQ(test::readFile(out.contentRefs.at(snapshot.entryId)), test::readFile(calendar.member("path")->asString()));

    const std::string truth = calendar.member("truth")->asString();
    for (const std::string uid : {"weekly@example.org", "call@example.org"}) {
        SCOPED_TRACE(uid);
        const auto found = byLocator.find("eventkit:thunderbird/xyz.default-release/c1/" + uid);
        ASSERT_NE(found, byLocator.end());
        const ManifestEntry& e = *found->second;
        EXPECT_EQ(e.source, (EntrySource{"calendar_event", "eventkit"}));
        EXPECT_EQ(*e.record->member("rendered"), JSONValue(true));
        const std::string text = test::readFile(out.contentRefs.at(e.entryId));
        const auto staged = occurrences(text, uid);
        EXPECT_EQ(staged, occurrences(truth, uid)) << text;
        EXPECT_EQ(staged.size(), uid == std::string("weekly@example.org") ? 7u : 1u) << text;
    }
    const ManifestEntry& weekly = *byLocator.at("eventkit:thunderbird/xyz.default-release/c1/weekly@example.org");
    EXPECT_EQ(weekly.times->values.at("start"), "2024-03-01T14:00:00Z");
    EXPECT_EQ(weekly.record->member("time_zone")->asString(), "America/New_York");
    const auto python = test::readWithPeer("read_icalendar.py", test::readFile(out.contentRefs.at(weekly.entryId)));
    for (const char* path : {"VEVENT/CATEGORIES", "VEVENT/CLASS", "VALARM/TRIGGER"})
        EXPECT_FALSE(test::named(python, path).empty()) << path;
}

// With neither an address-book service nor a Thunderbird book, the kind is
// reported as not found here; so is the calendar kind without a calendar.
// Card uids and list uids as a book gives them, written one to one in the
// contacts' locators and in a list's members: "/" and "#" (the locator's
// separators) and a "%" before two hexadecimal digits escaped, each byte
// that is not UTF-8 as "%XX" (never U+FFFD, which a uid may hold itself);
// ordinary uids as they are. A list is named as a list.
TEST(ThunderbirdAddressBooksOnDisk, CardAndListUidsAreWrittenOneToOne) {
    BooksHome h;
    const fs::path profile = h.home / ".thunderbird/xyz.default-release";
    fs::create_directories(profile);
    test::writeFile(h.home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
    struct Card {
        std::string uid;
        std::string name;
        std::string written;  // its uid in the locator
    };
    const std::vector<Card> cards = {
        {"a/b", "Schrägstrich", "a%2Fb"},
        {"a#b", "Raute", "a%23b"},
        {"a%2Fb", "Prozent", "a%252Fb"},
        {"100% sicher", "Kein Hex", "100% sicher"},
        {"3f1c2a77-5b1d-4e8a-9c1f-6a2b3c4d5e6f", "Gewöhnlich", "3f1c2a77-5b1d-4e8a-9c1f-6a2b3c4d5e6f"},
        {"k\xFF", "Ungültig FF", "k%FF"},
        {"k\xFE", "Ungültig FE", "k%FE"},
        {"k\xC3", "Abgeschnitten", "k%C3"},
        {"k\xEF\xBF\xBD", "Ersatzzeichen", "k\xEF\xBF\xBD"},
    };
    const Card list{"team/1", "Kanzlei", "lists/team%2F1"};
    {
        SQLiteDatabase db((profile / "abook.sqlite").string(), false);
        db.execute("CREATE TABLE properties (card TEXT, name TEXT, value TEXT)");
        db.execute("CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT)");
        db.execute("CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card))");
        for (const Card& card : cards) {
            db.execute("INSERT INTO properties VALUES (?, 'DisplayName', ?)",
                       {SQLiteValue::text(card.uid), SQLiteValue::text(card.name)});
            db.execute("INSERT INTO list_cards VALUES (?, ?)", {SQLiteValue::text(list.uid), SQLiteValue::text(card.uid)});
        }
        db.execute("INSERT INTO lists VALUES (?, ?, '', '')", {SQLiteValue::text(list.uid), SQLiteValue::text(list.name)});
    }

    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, h.context(), {});
    std::map<std::string, std::string> got;  // each contact's locator, with its name
    JSONValue members;
    for (const ManifestEntry& e : out.entries) {
        EXPECT_FALSE(e.flags == std::vector<EntryFlag>{EntryFlag::refused}) << e.locator;
        if (e.source.kind != "contact") continue;
        EXPECT_TRUE(got.emplace(e.locator, e.record->member("fn")->asString()).second) << e.locator;
        if (const JSONValue* listed = e.record->member("members")) members = *listed;
    }
    const std::string book = "thunderbird/xyz.default-release/abook.sqlite/";
    std::map<std::string, std::string> want{{"contacts:" + book + list.written, list.name}};
    for (const Card& card : cards) want.emplace("contacts:" + book + card.written, card.name);
    EXPECT_EQ(got, want);
    // A list names its members as their entries are named, in the order of their uids.
    std::vector<Card> byUid = cards;
    std::sort(byUid.begin(), byUid.end(), [](const Card& a, const Card& b) { return a.uid < b.uid; });
    JSONValue::Array wantMembers;
    for (const Card& card : byUid) wantMembers.emplace_back(book + card.written);
    EXPECT_EQ(members, JSONValue(std::move(wantMembers)));
}

// A list and a card with one uid are two items: the card keeps the locator
// it has always had, the list is named as a list. Lists whose uids differ
// only in a byte that is not UTF-8 are two lists, each with its own members.
TEST(ThunderbirdAddressBooksOnDisk, AListIsNamedApartFromACardWithItsUid) {
    BooksHome h;
    const fs::path profile = h.home / ".thunderbird/xyz.default-release";
    fs::create_directories(profile);
    test::writeFile(h.home / ".thunderbird/profiles.ini",
                    "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
    struct Item {
        bool list = false;
        std::string uid;
        std::string name;
        std::string written;               // its locator after the book's
        std::vector<std::string> members{};  // a list's cards' uids
        std::vector<std::string> named{};    // as the list's record names them, after the book's
    };
    const std::vector<Item> items = {
        {false, "gemeinsam", "Karte", "gemeinsam"},
        {true, "gemeinsam", "Liste", "lists/gemeinsam", {"gemeinsam", "l\xFF"}, {"gemeinsam", "l%FF"}},
        {false, "l\xFF", "Karte FF", "l%FF"},
        {false, "l\xFE", "Karte FE", "l%FE"},
        {true, "l\xFF", "Liste FF", "lists/l%FF", {"l\xFE"}, {"l%FE"}},
        {true, "l\xFE", "Liste FE", "lists/l%FE", {"l\xFF", "l\xFE"}, {"l%FE", "l%FF"}},
        {true, "l\xEF\xBF\xBD", "Liste Ersatzzeichen", "lists/l\xEF\xBF\xBD", {}, {}},
    };
    {
        SQLiteDatabase db((profile / "abook.sqlite").string(), false);
        db.execute("CREATE TABLE properties (card TEXT, name TEXT, value TEXT)");
        db.execute("CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT)");
        db.execute("CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card))");
        for (const Item& item : items) {
            if (!item.list) {
                db.execute("INSERT INTO properties VALUES (?, 'DisplayName', ?)",
                           {SQLiteValue::text(item.uid), SQLiteValue::text(item.name)});
                continue;
            }
            db.execute("INSERT INTO lists VALUES (?, ?, '', '')", {SQLiteValue::text(item.uid), SQLiteValue::text(item.name)});
            for (const std::string& card : item.members)
                db.execute("INSERT INTO list_cards VALUES (?, ?)", {SQLiteValue::text(item.uid), SQLiteValue::text(card)});
        }
    }

    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, h.context(), {});
    std::map<std::string, std::pair<std::string, JSONValue>> got;  // each contact's locator: its name and members
    for (const ManifestEntry& e : out.entries) {
        EXPECT_FALSE(e.flags == std::vector<EntryFlag>{EntryFlag::refused}) << e.locator;
        if (e.source.kind != "contact") continue;
        const JSONValue* members = e.record->member("members");
        EXPECT_TRUE(got.emplace(e.locator, std::pair{e.record->member("fn")->asString(), members ? *members : JSONValue()})
                        .second)
            << "two entries under " << e.locator;
    }
    const std::string book = "thunderbird/xyz.default-release/abook.sqlite/";
    std::map<std::string, std::pair<std::string, JSONValue>> want;
    for (const Item& item : items) {
        JSONValue members;
        if (item.list) {
            JSONValue::Array named;
            for (const std::string& card : item.named) named.emplace_back(book + card);
            members = JSONValue(std::move(named));
        }
        want.emplace("contacts:" + book + item.written, std::pair{item.name, std::move(members)});
    }
    EXPECT_EQ(got, want);
}

// A book read is read whole, with no card left in it too, and is named with
// its own file, so that its cards are known gone once the file is; a book
// that cannot be read is neither.
TEST(ThunderbirdAddressBooksOnDisk, ABookReadIsReadWholeEvenEmptyAndNamedWithItsFile) {
    struct Case {
        const char* name;
        std::vector<std::string> cards;  // none: the book is not a database
        bool readable;
    };
    const std::vector<Case> cases = {
        {"with cards", {"a", "b"}, true},
        {"emptied", {}, true},
        {"not a database", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BooksHome h;
        const fs::path profile = h.home / ".thunderbird/xyz.default-release";
        fs::create_directories(profile);
        test::writeFile(h.home / ".thunderbird/profiles.ini",
                        "[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n");
        const fs::path file = profile / "abook.sqlite";
        if (c.readable) {
            SQLiteDatabase db(file.string(), false);
            db.execute("CREATE TABLE properties (card TEXT, name TEXT, value TEXT)");
            for (const std::string& card : c.cards)
                db.execute("INSERT INTO properties VALUES (?, 'DisplayName', ?)", {SQLiteValue::text(card), SQLiteValue::text(card)});
        } else {
            test::writeFile(file, "not a database, whatever its name says");
        }
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, h.context(), {});
        const std::string place = "thunderbird-book:" + file.string();
        EXPECT_EQ(out.readWhole, c.readable ? std::vector<std::string>{place} : std::vector<std::string>{});
        using Paths = std::map<std::string, std::string>;
        const Paths paths = c.readable ? Paths{{place, file.string()}} : Paths{};
        // The copies of the store's files are places of their own.
        Paths books;
        for (const auto& [at, path] : out.placePaths)
            if (!at.starts_with("copy:")) books.emplace(at, path);
        EXPECT_EQ(books, paths);
        std::size_t cards = 0;
        for (const ManifestEntry& e : out.entries)
            if (e.source.kind == "contact") {
                ++cards;
                EXPECT_EQ(out.places.at(e.entryId), place) << e.locator;
            }
        EXPECT_EQ(cards, c.cards.size());
    }
}

TEST(ThunderbirdAddressBooksOnDisk, WithoutAnyBookTheKindIsNotFound) {
    BooksHome h;
    fs::create_directories(h.home / ".thunderbird/empty.default/Mail");
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, h.context(), {});
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].locator, "contacts:");
    EXPECT_EQ(out.entries[0].record->member("error")->asString(), "ENOENT");
    const SourceOutput calendar = CollectorSources::collect(CollectorSourceKind::calendar, h.context(), {});
    ASSERT_EQ(calendar.entries.size(), 1u);
    EXPECT_EQ(calendar.entries[0].locator, "eventkit:");
}

}  // namespace
}  // namespace orvo
