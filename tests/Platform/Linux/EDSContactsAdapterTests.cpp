// The contacts of a real Evolution Data Server (on a private session bus),
// seeded through libebook, read through our adapter and contacts source; the
// staged vCards compared with the book's own database (read by Python's
// sqlite3) and read back by Debian's python3-vobject.
#include <gtest/gtest.h>

#include <libebook/libebook.h>

#include <algorithm>
#include <map>

#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/EDSContactsAdapter.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/EvolutionDataServerSeeding.h"


namespace orvo {
namespace {

using test::PeerProperty;

constexpr const char* secondBook =
    "[Data Source]\nDisplayName=Court Contacts\nEnabled=true\nParent=local-stub\n\n"
    "[Address Book]\nBackendName=local\n";

// A tiny JPEG header is enough for a PHOTO the book keeps.
constexpr const char* photo = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U";

struct Seeded {
    std::string book;
    std::string uid;
    std::string vcard;
};

class EDSContactsAdapterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(
            std::vector<std::pair<std::string, std::string>>{{"court-contacts.source", secondBook}});
        if (!server_->problem().empty()) return;
        const auto add = [](const std::string& book, const std::string& body) {
            const std::string vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
            seeded_.push_back({book, test::addContact(book, vcard), vcard});
        };
        add("system-address-book",
            "N:M\xc3\xbcller;Zo\xc3\xab;Ann;Dr.;Esq.\r\nFN:Dr. Zo\xc3\xab Ann M\xc3\xbcller Esq.\r\n"
            "NICKNAME:Zo\r\nORG:Kanzlei Berg;Prozessf\xc3\xbchrung\r\nTITLE:Partnerin\r\n"
            "TEL;TYPE=CELL:+49 170 1234567\r\nTEL;TYPE=WORK,FAX:+49 30 7654321\r\n"
            "EMAIL;TYPE=WORK:zoe@berg.example\r\nEMAIL;TYPE=HOME:zoe@home.example\r\n"
            "ADR;TYPE=HOME:;;Hauptstra\xc3\x9f""e 5;Berlin;BE;10115;Deutschland\r\n"
            "ADR;TYPE=WORK:Postfach 12;3. Stock;Unter den Linden 1;Berlin;;10117;Germany\r\n"
            "URL:https://berg.example/zoe\r\nBDAY:1985-03-15\r\n"
            "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string(photo) + "\r\n"
            "NOTE:Met at the hearing\\, 2019\r\nCATEGORIES:Family,Court\r\nROLE:Counsel\r\n"
            "X-JABBER;TYPE=HOME:zoe@jabber.example\r\nX-EVOLUTION-ANNIVERSARY:2010-06-12\r\n"
            "X-EVOLUTION-SPOUSE:Kai M\xc3\xbcller\r\n");
        add("system-address-book", "N:\xe5\xb1\xb1\xe7\x94\xb0;\xe5\xa4\xaa\xe9\x83\x8e;;;\r\n"
                                   "FN:\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e\r\nTEL;TYPE=HOME:03-1234-5678\r\n");
        add("court-contacts", "N:\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2;\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8"
                              "\xd0\xbc\xd0\xb8\xd1\x80;;;\r\nFN:\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x80 "
                              "\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2\r\nEMAIL:vp@court.example\r\n");
        // Names the owner chose, not the ones a writer would make of N.
        add("system-address-book", "N:Schmidt;Hannelore;;;\r\nFN:Mama\r\nTEL;TYPE=CELL:+49 171 0000000\r\n");
        add("system-address-book", "N:\xe6\x9d\x8e;\xe5\xb0\x8f\xe9\xbe\x99;;;\r\nFN:\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99\r\n");
        add("system-address-book", "N:Team;;;;\r\nFN:Litigation team\r\nX-EVOLUTION-LIST:TRUE\r\n"
                                   "X-EVOLUTION-LIST-SHOW-ADDRESSES:TRUE\r\n"
                                   "EMAIL;X-EVOLUTION-DEST-NAME=Vladimir:vp@court.example\r\n"
                                   "EMAIL;X-EVOLUTION-DEST-NAME=Zo\xc3\xab:zoe@berg.example\r\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
    static std::vector<Seeded> seeded_;
};

test::PrivateEvolutionDataServer* EDSContactsAdapterTest::server_ = nullptr;
std::vector<Seeded> EDSContactsAdapterTest::seeded_;

// Each book's vCards as its database keeps them, by uid (Python's sqlite3).
std::map<std::string, std::string> storedCards(const std::filesystem::path& home) {
    const std::string code =
        "import glob, json, sqlite3, sys\n"
        "out = {}\n"
        "for path in glob.glob(sys.argv[1] + '/.local/share/evolution/addressbook/*/contacts.db'):\n"
        "    db = sqlite3.connect('file:' + path + '?mode=ro', uri=True)\n"
        "    for (table,) in db.execute(\"select name from sqlite_master where type='table'\"):\n"
        "        columns = [c[1].lower() for c in db.execute('pragma table_info(\"%s\")' % table)]\n"
        "        if 'uid' in columns and 'vcard' in columns:\n"
        "            for uid, card in db.execute('select uid, vcard from \"%s\"' % table):\n"
        "                if card: out[uid] = card\n"
        "print(json.dumps(out))\n";
    const auto r = test::runProcess({"/usr/bin/python3", "-c", code, home.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> cards;
    if (r.exitCode != 0) return cards;
    const JSONValue found = JCS::parseText(r.out);
    for (const auto& [uid, card] : *found.ifObject()) cards[uid] = card.asString();
    return cards;
}

TEST_F(EDSContactsAdapterTest, EveryBookIsReadAndEachContactStagedAsTheBookKeepsIt) {
    ORVO_REQUIRE_EDS(*server_);
    ASSERT_EQ(seeded_.size(), 6u);
    for (const Seeded& s : seeded_) ASSERT_FALSE(s.uid.empty());

    test::TempDir staging;
    int minted = 0;
    const SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "c" + std::to_string(++minted); });
    const auto adapter = std::make_shared<EDSContactsAdapter>();
    const SourceOutput output = ContactsSource{context, adapter}.collect();
    EXPECT_TRUE(adapter->failures().empty());

    // One entry per contact of both books (and nothing else), each located by
    // its book and uid.
    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : output.entries) byLocator[e.locator] = &e;
    // The contacts, and the one photo file.
    ASSERT_EQ(output.entries.size(), seeded_.size() + 1);
    const std::map<std::string, std::string> stored = storedCards(server_->home());
    const std::vector<std::string> names{"Dr. Zo\xc3\xab Ann M\xc3\xbcller Esq.",
                                         "\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e",
                                         "\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x80 "
                                         "\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2",
                                         "Mama", "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99", "Litigation team"};
    for (std::size_t i = 0; i < seeded_.size(); ++i) {
        const Seeded& s = seeded_[i];
        const std::string locator = "contacts:" + s.book + "/" + s.uid;
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        const ManifestEntry& e = *byLocator[locator];
        EXPECT_EQ(e.source.kind, "contact");
        EXPECT_EQ(e.mime, "text/vcard");
        ASSERT_TRUE(e.providerIds);
        EXPECT_EQ(e.providerIds->at("contact_id"), s.book + "/" + s.uid);
        EXPECT_EQ(e.record->member("fn")->asString(), names[i]);
        EXPECT_EQ(e.record->member("rendered"), nullptr);

        // The book's own bytes.
        const std::string text = test::readFile(output.contentRefs.at(e.entryId));
        ASSERT_TRUE(stored.contains(s.uid));
        EXPECT_EQ(text, stored.at(s.uid));
        // Every property seeded is there as vobject reads it; the photo,
        // which the book keeps as a file the card names, is collected with
        // the card.
        const auto staged = test::readWithPeer("read_vobject.py", text);
        for (const PeerProperty& p : test::readWithPeer("read_vobject.py", s.vcard)) {
            if (p.path == "VCARD/PHOTO") {
                const ManifestEntry* file = nullptr;
                for (const ManifestEntry& other : output.entries)
                    if (other.parentEntryId == e.entryId) file = &other;
                ASSERT_NE(file, nullptr) << text;
                EXPECT_EQ(file->source.kind, "file");
                const Bytes bytes = *Base64::decode(photo);
                EXPECT_EQ(test::readFile(output.contentRefs.at(file->entryId)), std::string(bytes.begin(), bytes.end()));
                continue;
            }
            const bool found = std::any_of(staged.begin(), staged.end(), [&](const PeerProperty& q) {
                return q.path == p.path && q.value == p.value;
            });
            EXPECT_TRUE(found) << p.path << " " << p.value << "\n" << text;
        }
    }
}

// Replaces the text a book's database keeps for a contact (Python's sqlite3),
// as a synchronised remote book may write it.
void storeCardText(const std::filesystem::path& home, const std::string& uid, const std::string& card) {
    const std::string code =
        "import glob, sqlite3, sys\n"
        "card = sys.stdin.buffer.read()\n"
        "changed = 0\n"
        "for path in glob.glob(sys.argv[1] + '/.local/share/evolution/addressbook/*/contacts.db'):\n"
        "    db = sqlite3.connect(path)\n"
        "    for (table,) in db.execute(\"select name from sqlite_master where type='table'\"):\n"
        "        columns = [c[1].lower() for c in db.execute('pragma table_info(\"%s\")' % table)]\n"
        "        if 'uid' in columns and 'vcard' in columns:\n"
        "            changed += db.execute('update \"%s\" set vcard = ? where uid = ?' % table,\n"
        "                                  (card, sys.argv[2])).rowcount\n"
        "    db.commit()\n"
        "sys.exit(0 if changed == 1 else 1)\n";
    const auto r = test::runProcess({"/usr/bin/python3", "-c", code, home.string(), uid}, card);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Cards whose text a parser cannot read safely, each among well-formed
// neighbours: an escape that runs into the end of the text through a folded
// line break makes libebook's reader go on past the text's end (the
// overflow shows whatever the text's length; one for each length modulo 8),
// and a value ending in a lone backslash.
std::vector<std::string> unreadableCards() {
    std::vector<std::string> out;
    for (std::size_t padding = 0; padding < 8; ++padding)
        out.push_back("BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xba" + std::string(padding, 'a') + "\\\r\t");
    out.push_back("BEGIN:VCARD\r\nVERSION:3.0\r\nN:a\\\r\n ");
    out.push_back("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Three\r\nNOTE:C:\\\r\nEND:VCARD\r\n");
    return out;
}

// The same escapes in cards that do not say "VERSION:3.0" on a line of its
// own, which the library parses as soon as their text is asked for: no
// version line (the fuzzer's kept input, an N whose escape runs through a
// folded line break), another version, lines ended by LF. (The book's service
// sends such a card as text it writes anew.)
std::vector<std::string> unreadableCardsOfOtherForms() {
    return {"BEGIN:VCARD\r\nN:\xba\\\r\t", "BEGIN:VCARD\r\nN:a\\\r\n ",
            "BEGIN:VCARD\r\nVERSION:4.0\r\nN:a\\\r\n ", "BEGIN:VCARD\nVERSION:3.0\nN:a\\\n "};
}


// The library's messages (its parser warns of what it cannot read) while
// one lives.
class LibraryMessages {
public:
    LibraryMessages()
        : handler_(g_log_set_handler("libebook-contacts", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), record,
                                     &messages_)) {}
    ~LibraryMessages() { g_log_remove_handler("libebook-contacts", handler_); }
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;
    const std::vector<std::string>& messages() const { return messages_; }

private:
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer into) {
        static_cast<std::vector<std::string>*>(into)->push_back(message ? message : "");
    }
    std::vector<std::string> messages_;
    guint handler_;
};

// A card text is checked before the library parses any of it, whatever its
// version line (the library parses a text that does not say "VERSION:3.0"
// on a line of its own as soon as its text is asked for, and warns as it
// reads these): each unreadable card is refused with no word from the
// parser. A well-formed card of another form is read, its text as it came.
TEST(EDSContactsAdapterCard, ACardTextIsCheckedBeforeTheLibraryParsesItWhateverItsVersionLine) {
    std::vector<std::string> unreadable = unreadableCards();
    for (std::string& text : unreadableCardsOfOtherForms()) unreadable.push_back(std::move(text));
    for (const std::string& text : unreadable) {
        SCOPED_TRACE(text);
        const LibraryMessages library;
        EXPECT_FALSE(EDSContactsAdapter::card(text, "book").has_value());
        EXPECT_EQ(library.messages(), std::vector<std::string>{});
    }
    for (const std::string& text : {std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u4\r\nFN:Four\r\nEND:VCARD\r\n"),
                                    std::string("BEGIN:VCARD\nVERSION:3.0\nUID:u4\nFN:Four\nEND:VCARD\n"),
                                    std::string("BEGIN:VCARD\r\nUID:u4\r\nFN:Four\r\nEND:VCARD\r\n")}) {
        SCOPED_TRACE(text);
        const auto read = EDSContactsAdapter::card(text, "book");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->uid, "u4");
        EXPECT_EQ(read->contact.storedText, text);
        EXPECT_EQ(read->contact.storedName, "Four");
    }
}

class EDSUnreadableContactTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer();
        if (!server_->problem().empty()) return;
        const auto add = [](const std::string& name) {
            return test::addContact("system-address-book", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + name +
                                                               ";;;;\r\nFN:" + name + "\r\nEND:VCARD\r\n");
        };
        neighbours_ = {add("Before")};
        for (const std::string& card : unreadableCards()) {
            const std::string uid = add("Unreadable");
            storeCardText(server_->home(), uid, card);
            unreadable_.push_back(uid);
        }
        neighbours_.push_back(add("After"));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
    static std::vector<std::string> neighbours_;
    static std::vector<std::string> unreadable_;
};

test::PrivateEvolutionDataServer* EDSUnreadableContactTest::server_ = nullptr;
std::vector<std::string> EDSUnreadableContactTest::neighbours_;
std::vector<std::string> EDSUnreadableContactTest::unreadable_;

// Each such card is refused alone, named by its uid, without being parsed
// (in the address-sanitizer build: no overflow reported); its neighbours are
// read.
TEST_F(EDSUnreadableContactTest, ACardThatCannotBeParsedSafelyIsRefusedAndItsNeighboursRead) {
    ORVO_REQUIRE_EDS(*server_);
    test::TempDir staging;
    int minted = 0;
    const SourceContext context =
        test::diskSourceContext(server_->home(), staging.path(), [&] { return "u" + std::to_string(++minted); });
    const auto adapter = std::make_shared<EDSContactsAdapter>();
    const SourceOutput output = ContactsSource{context, adapter}.collect();

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : output.entries) byLocator[e.locator] = &e;
    EXPECT_EQ(output.entries.size(), neighbours_.size() + unreadable_.size());
    for (std::size_t i = 0; i < neighbours_.size(); ++i) {
        const std::string locator = "contacts:system-address-book/" + neighbours_[i];
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        EXPECT_EQ(byLocator[locator]->record->member("fn")->asString(), i == 0 ? "Before" : "After");
        EXPECT_TRUE(output.contentRefs.contains(byLocator[locator]->entryId));
    }
    std::vector<PIMStoreFailure> refused;
    for (const std::string& uid : unreadable_) {
        const std::string locator = "contacts:system-address-book/" + uid;
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        EXPECT_EQ(byLocator[locator]->flags, std::vector<EntryFlag>{EntryFlag::refused});
        EXPECT_EQ(JCS::canonicalString(*byLocator[locator]->record), R"({"error":"EBADMSG"})");
        EXPECT_FALSE(output.contentRefs.contains(byLocator[locator]->entryId));
        refused.push_back({locator, "EBADMSG"});
    }
    std::vector<PIMStoreFailure> failures = adapter->failures();
    const auto byName = [](const PIMStoreFailure& a, const PIMStoreFailure& b) { return a.locator < b.locator; };
    std::sort(failures.begin(), failures.end(), byName);
    std::sort(refused.begin(), refused.end(), byName);
    EXPECT_EQ(failures, refused);
}

class EDSEmptiedBookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PrivateEvolutionDataServer(std::vector<std::pair<std::string, std::string>>{
            {"emptied-book.source", "[Data Source]\nDisplayName=Emptied\nEnabled=true\nParent=local-stub\n\n"
                                    "[Address Book]\nBackendName=local\n"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static test::PrivateEvolutionDataServer* server_;
};

test::PrivateEvolutionDataServer* EDSEmptiedBookTest::server_ = nullptr;

// A local book is read whole with its last card deleted too (answered empty
// twice), so that its earlier cards are known gone, and every local book
// read is named with the folder the service keeps it in, removed with it.
TEST_F(EDSEmptiedBookTest, ALocalBookEmptiedIsReadWholeAndNamedWithItsFolder) {
    ORVO_REQUIRE_EDS(*server_);
    const std::string uid = test::addContact(
        "emptied-book", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Last;;;;\r\nFN:The last card\r\nEND:VCARD\r\n");
    ASSERT_FALSE(uid.empty());
    const std::filesystem::path books = server_->home() / ".local/share/evolution/addressbook";
    const std::map<std::string, std::string> paths{
        {"contacts-book:emptied-book", (books / "emptied-book").string()},
        {"contacts-book:system-address-book", (books / "system").string()}};
    struct Step {
        const char* name;
        bool deleteTheCard;
        std::vector<std::string> listed;
    };
    const std::vector<Step> steps = {
        {"holding a card", false, {"contacts:emptied-book/" + uid}},
        {"its last card deleted", true, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.deleteTheCard) test::removeContact("emptied-book", uid);
        test::TempDir staging;
        int minted = 0;
        const SourceContext context =
            test::diskSourceContext(server_->home(), staging.path(), [&] { return "e" + std::to_string(++minted); });
        const SourceOutput out = ContactsSource{context, std::make_shared<EDSContactsAdapter>()}.collect();
        std::vector<std::string> listed;
        for (const ManifestEntry& e : out.entries) listed.push_back(e.locator);
        EXPECT_EQ(listed, step.listed);
        std::vector<std::string> whole = out.readWhole;
        std::sort(whole.begin(), whole.end());
        // The built-in book, never filled, is empty too.
        EXPECT_EQ(whole, (std::vector<std::string>{"contacts-book:emptied-book", "contacts-book:system-address-book"}));
        EXPECT_EQ(out.placePaths, paths);
        EXPECT_TRUE(std::filesystem::is_directory(books / "emptied-book"));
    }
}

}  // namespace
}  // namespace orvo
