// The contacts source over a fake address book: one staged vCard per
// contact, entries in the store's order, refused access as an empty output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "OrvoCollectorAgent/Sources/PIMAccessError.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

struct FakeContacts : ContactsAdapter {
    std::vector<VCardContact> list;
    std::optional<std::string> refused;
    std::vector<VCardContact> contacts() const override {
        if (refused) throw PIMAccessError::notAuthorized(*refused);
        return list;
    }
};

struct ContactsStaging {
    test::TempDir dir;
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context() const {
        SourceContext c;
        c.home = (dir / "home").string();
        c.stagingDirectory = (dir / "staging").string();
        c.mintID = [n = counter] { return "id-" + std::to_string(++*n); };
        return c;
    }
};

TEST(ContactsSource, OneStagedVCardPerContactInStoreOrder) {
    auto store = std::make_shared<FakeContacts>();
    VCardContact ada("C-2");
    ada.givenName = "Ada";
    ada.familyName = "Lovelace";
    ada.phones = {{"_$!<Mobile>!$_", "+44 20 7946 0000"}, {std::nullopt, "123"}};
    ada.birthday = VCardContact::Birthday{std::nullopt, 12, 10};
    VCardContact firm("C-1");
    firm.isOrganization = true;
    firm.organization = "Engines, Ltd; \"Analytical\"";
    store->list = {ada, firm, ada};

    ContactsStaging s;
    CollectorSourceInputs inputs;
    inputs.contacts = store;
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::contacts, s.context(), inputs);
    ASSERT_EQ(out.entries.size(), 3u);
    const std::vector<std::string> locators{"contacts:C-2", "contacts:C-1", "contacts:C-2"};
    for (std::size_t i = 0; i < 3; ++i) {
        const ManifestEntry& e = out.entries[i];
        EXPECT_EQ(e.locator, locators[i]);
        EXPECT_EQ(e.source, (EntrySource{"contact", "contacts"}));
        EXPECT_EQ(e.providerIds, (ManifestEntry::ProviderIds{{"contact_id", locators[i].substr(9)}}));
        const std::string path = out.contentRefs.at(e.entryId);
        EXPECT_EQ(path, (s.dir / "staging/contacts" / (e.entryId + ".vcf")).string());
        const std::string text = test::readFile(path);
        EXPECT_EQ(text, VCard4::render(store->list[i]));
        EXPECT_EQ(e.sha256, CollectorDigest::sha256Hex(text));
        EXPECT_EQ(e.size, static_cast<std::int64_t>(text.size()));
        EXPECT_EQ(e.mime, std::optional<std::string>("text/vcard"));
        EXPECT_EQ(e.tier, Tier::T1);
        EXPECT_FALSE(e.times);
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::derived});
        EXPECT_EQ(e.record, JSONValue(JSONObject{{"serializer", JSONValue("quintar-vcard/4")},
                                                 {"derived_from", JSONValue("CNContactStore")},
                                                 {"fn", JSONValue(store->list[i].displayName())},
                                                 {"rendered", JSONValue(true)}}));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(out.entries[0].entryId, out.entries[2].entryId);
}

// A card the store keeps as text is staged as that text, with the store's
// own FN (not one made from N), and no "rendered" mark.
TEST(ContactsSource, StoredTextIsStagedAsItIsWithTheStoresName) {
    auto store = std::make_shared<FakeContacts>();
    VCardContact mama("B/1");
    mama.givenName = "Hannelore";
    mama.familyName = "Schmidt";
    mama.storedText = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Schmidt;Hannelore;;;\r\nFN:Mama\r\nNOTE:kept\r\nEND:VCARD\r\n";
    mama.storedName = "Mama";
    store->list = {mama};
    ContactsStaging s;
    const SourceOutput out = ContactsSource{s.context(), store}.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    const ManifestEntry& e = out.entries[0];
    EXPECT_EQ(test::readFile(out.contentRefs.at(e.entryId)), *mama.storedText);
    EXPECT_EQ(e.sha256, CollectorDigest::sha256Hex(*mama.storedText));
    EXPECT_EQ(e.size, static_cast<std::int64_t>(mama.storedText->size()));
    EXPECT_EQ(e.record, JSONValue(JSONObject{{"serializer", JSONValue("quintar-vcard/4")},
                                             {"derived_from", JSONValue("CNContactStore")},
                                             {"fn", JSONValue("Mama")}}));
}

TEST(ContactsSource, EmptyStoreRefusedAccessAndNoStoreHere) {
    ContactsStaging s;
    auto store = std::make_shared<FakeContacts>();
    CollectorSourceInputs inputs;
    inputs.contacts = store;
    EXPECT_EQ(CollectorSources::collect(CollectorSourceKind::contacts, s.context(), inputs), SourceOutput{});
    EXPECT_FALSE(std::filesystem::exists(s.dir / "staging/contacts"));

    store->refused = "2";
    EXPECT_EQ(CollectorSources::collect(CollectorSourceKind::contacts, s.context(), inputs), SourceOutput{});
    EXPECT_THROW(ContactsSource({s.context(), store}).collect(), PIMAccessError);
    // No address book at all on this computer: said, not passed off as empty.
    const SourceOutput absent = CollectorSources::collect(CollectorSourceKind::contacts, s.context(), CollectorSourceInputs{});
    ASSERT_EQ(absent.entries.size(), 1u);
    EXPECT_EQ(absent.entries[0].locator, "contacts:");
    EXPECT_EQ(absent.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
}

}  // namespace
}  // namespace orvo
