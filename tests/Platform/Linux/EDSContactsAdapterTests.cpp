// The contacts of a real Evolution Data Server (on a private session bus),
// seeded through libebook, read through our adapter and contacts source, and
// the staged vCards read back by Debian's python3-vobject.
#include <gtest/gtest.h>

#include <libebook/libebook.h>

#include <algorithm>
#include <map>

#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "Platform/Linux/EDSContactsAdapter.h"
#include "tests/OrvoCollectorKit/Formats/TextPeers.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/EvolutionDataServerSeeding.h"


namespace orvo {
namespace {

using test::named;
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
            "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string(photo) + "\r\n");
        add("system-address-book", "N:\xe5\xb1\xb1\xe7\x94\xb0;\xe5\xa4\xaa\xe9\x83\x8e;;;\r\n"
                                   "FN:\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e\r\nTEL;TYPE=HOME:03-1234-5678\r\n");
        add("court-contacts", "N:\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2;\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8"
                              "\xd0\xbc\xd0\xb8\xd1\x80;;;\r\nFN:\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x80 "
                              "\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2\r\nEMAIL:vp@court.example\r\n");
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

TEST_F(EDSContactsAdapterTest, EveryBookIsReadAndEachContactStagedAsAVCardThatVobjectReadsBack) {
    ORVO_REQUIRE_EDS(*server_);
    ASSERT_EQ(seeded_.size(), 3u);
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
    ASSERT_EQ(output.entries.size(), 3u);
    for (const Seeded& s : seeded_) {
        const std::string locator = "contacts:" + s.book + "/" + s.uid;
        ASSERT_TRUE(byLocator.contains(locator)) << locator;
        const ManifestEntry& e = *byLocator[locator];
        EXPECT_EQ(e.source.kind, "contact");
        EXPECT_EQ(e.mime, "text/vcard");
        ASSERT_TRUE(e.providerIds);
        EXPECT_EQ(e.providerIds->at("contact_id"), s.book + "/" + s.uid);
    }

    const auto read = [&](const Seeded& s) {
        const ManifestEntry& e = *byLocator["contacts:" + s.book + "/" + s.uid];
        return test::readWithPeer("read_vobject.py", test::readFile(output.contentRefs.at(e.entryId)));
    };
    const auto one = [](const std::vector<PeerProperty>& props, const std::string& path) {
        const auto found = named(props, path);
        EXPECT_EQ(found.size(), 1u) << path;
        return found.empty() ? PeerProperty{} : found[0];
    };
    const std::string US = "\x1f";

    const auto zoe = read(seeded_[0]);
    EXPECT_EQ(one(zoe, "VCARD/VERSION").value, "4.0");
    EXPECT_EQ(one(zoe, "VCARD/UID").value, seeded_[0].book + "/" + seeded_[0].uid);
    EXPECT_EQ(one(zoe, "VCARD/FN").value, "Dr. Zo\xc3\xab Ann M\xc3\xbcller Esq.");
    EXPECT_EQ(one(zoe, "VCARD/N").value, "M\xc3\xbcller" + US + "Zo\xc3\xab" + US + "Ann" + US + "Dr." + US + "Esq.");
    EXPECT_EQ(one(zoe, "VCARD/NICKNAME").value, "Zo");
    EXPECT_EQ(one(zoe, "VCARD/ORG").value, "Kanzlei Berg" + US + "Prozessf\xc3\xbchrung");
    EXPECT_EQ(one(zoe, "VCARD/TITLE").value, "Partnerin");
    EXPECT_EQ(one(zoe, "VCARD/BDAY").value, "19850315");
    const auto phones = named(zoe, "VCARD/TEL");
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].value, "+49 170 1234567");
    EXPECT_EQ(phones[0].params, "TYPE=cell;VALUE=text");
    EXPECT_EQ(phones[1].value, "+49 30 7654321");
    EXPECT_EQ(phones[1].params, "TYPE=work,fax;VALUE=text");
    const auto emails = named(zoe, "VCARD/EMAIL");
    ASSERT_EQ(emails.size(), 2u);
    EXPECT_EQ(emails[0].value, "zoe@berg.example");
    EXPECT_EQ(emails[0].params, "TYPE=work");
    EXPECT_EQ(emails[1].params, "TYPE=home");
    // Both addresses, in order; the box and the floor are street lines.
    const auto addresses = named(zoe, "VCARD/ADR");
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0].value, US + US + "Hauptstra\xc3\x9f""e 5" + US + "Berlin" + US + "BE" + US + "10115" + US +
                                      "Deutschland");
    EXPECT_EQ(addresses[0].params, "TYPE=home");
    EXPECT_EQ(addresses[1].value, US + US + "Postfach 12\n3. Stock\nUnter den Linden 1" + US + "Berlin" + US + US +
                                      "10117" + US + "Germany");
    EXPECT_EQ(one(zoe, "VCARD/URL").value, "https://berg.example/zoe");

    const auto taro = read(seeded_[1]);
    EXPECT_EQ(one(taro, "VCARD/FN").value, "\xe5\xa4\xaa\xe9\x83\x8e \xe5\xb1\xb1\xe7\x94\xb0");
    EXPECT_EQ(one(taro, "VCARD/TEL").params, "TYPE=home;VALUE=text");

    const auto vladimir = read(seeded_[2]);
    EXPECT_EQ(one(vladimir, "VCARD/N").value, "\xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2" + US +
                                                  "\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x80" + US +
                                                  US + US);
    EXPECT_EQ(one(vladimir, "VCARD/EMAIL").value, "vp@court.example");
}

}  // namespace
}  // namespace orvo
