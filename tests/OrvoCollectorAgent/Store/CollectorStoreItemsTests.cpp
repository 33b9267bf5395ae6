// The ledger of this computer's items: each item once, by where it stands with the firm.
#include <gtest/gtest.h>

#include <tuple>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::EntrySpec;
using test::sqliteTool;
using test::storeEntry;
using test::TempDir;
using S = EntryState;
using R = NotFrozenReason;
using Items = std::vector<CollectorStore::LatestItems>;

const std::string same(64, 'a');
const std::string changed(64, 'b');

// An entry of the walk `walk` listing the item at /h/<name>.
ManifestEntry listed(const std::string& walk, const std::string& name, const std::string& sha = same,
                     std::vector<EntryFlag> flags = {}) {
    return storeEntry(walk + "-" + name, EntrySpec().locator("/h/" + name).sha256(sha).size(10).flags(std::move(flags)));
}

struct Totals {
    std::int64_t sent = 0, waiting = 0, heldBack = 0;
    std::map<R, std::int64_t> reasons;
    bool operator==(const Totals&) const = default;
};

Totals totals(const Items& items) {
    Totals t;
    for (const auto& item : items) {
        if (item.state == S::verified)
            t.sent += item.count;
        else if (item.state == S::notFrozen) {
            t.heldBack += item.count;
            if (item.reason) t.reasons[*item.reason] += item.count;
        } else
            t.waiting += item.count;
    }
    return t;
}

std::ostream& operator<<(std::ostream& os, const Totals& t) {
    os << "sent " << t.sent << ", waiting " << t.waiting << ", held back " << t.heldBack << " (";
    for (const auto& [reason, n] : t.reasons) os << text(reason) << " " << n << " ";
    return os << ")";
}

class ItemsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>(path.string());

    void walk(const std::string& id, const std::vector<ManifestEntry>& entries, bool complete,
              const std::map<std::string, std::string>& contentRefs = {}) {
        store->beginWalk(id, "full", std::nullopt, "t-" + id);
        SourceOutput out;
        out.entries = entries;
        out.contentRefs = contentRefs;
        store->recordSource(id, "files", out, "t");
        if (complete) store->completeWalk(id, "t-" + id + "-done");
    }
    // A completed walk of one source with these entries, what it could not
    // list, and its reach.
    void completedWalk(const std::string& id, std::vector<ManifestEntry> entries,
                       std::vector<UnlistedItems> unlisted = {}, const std::optional<WalkReach>& reach = std::nullopt) {
        store->beginWalk(id, "full", std::nullopt, "t-" + id, false, reach);
        store->recordSource(id, "source", SourceOutput{std::move(entries), {}, std::move(unlisted)}, "t");
        store->completeWalk(id, "t-" + id + "-done");
    }
    void verify(const std::string& entryID) {
        store->transition(entryID, S::declared, std::nullopt, "m", 0, "t");
        store->transition(entryID, S::verified, std::nullopt, std::nullopt, std::nullopt, "t");
    }
};

// A walk that was killed (its rows hashed, never completed) counts none of
// its items until it completes: what it listed stays as it was. Once it
// completes, verified items it listed again unchanged stay sent; what
// changed or is new waits; what the walk found changing is held back; rows
// pruned with their frozen walk leave the ledger as it was; an upload of
// the earlier walk that ends later still counts.
TEST_F(ItemsTest, AKilledWalkNeverMakesASentItemUnsent) {
    walk("w1", {listed("w1", "a"), listed("w1", "b"), listed("w1", "c"), listed("w1", "d")}, true);
    for (const char* id : {"w1-a", "w1-b", "w1-c"}) verify(id);
    store->transition("w1-d", S::declared, std::nullopt, "m", 3, "t");
    store->requestFreeze("w1", "t");
    EXPECT_EQ(totals(store->latestItems()), (Totals{3, 1, 0, {}}));

    walk("w2", {listed("w2", "a"), listed("w2", "b", changed), listed("w2", "c", same, {EntryFlag::unstable}),
                listed("w2", "e")},
         false);
    const Totals afterKill{3, 1, 0, {}};  // as before the walk: never a part of it
    EXPECT_EQ(totals(store->latestItems()), afterKill);

    EXPECT_GT(store->pruneFrozenWalks(), 0);
    EXPECT_EQ(totals(store->latestItems()), afterKill);

    // The walk goes on at the next run and completes.
    store->completeWalk("w2", "t-w2-done");
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 3, 1, {{R::unstable, 1}}}));  // a sent; b, d, e waiting; c changing

    // The earlier walk's upload of d ends after the later walk began.
    store->transition("w1-d", S::verified, std::nullopt, std::nullopt, std::nullopt, "t");
    EXPECT_EQ(totals(store->latestItems()), (Totals{2, 2, 1, {{R::unstable, 1}}}));
    // The later walk's own entries settle as they go.
    verify("w2-b");
    store->transition("w2-e", S::notFrozen, R::transferFailed, std::nullopt, std::nullopt, "t");
    EXPECT_EQ(totals(store->latestItems()), (Totals{3, 0, 2, {{R::unstable, 1}, {R::transferFailed, 1}}}));
    // The parts' own counts still count entries over all passes.
    EXPECT_EQ(store->entryCount(), 8);
}

// Sizes of the waiting items are summed; a folder that is not there and a
// kind whose store is missing are told apart from the items held back.
TEST_F(ItemsTest, NotFoundAndWholeStoresStandApart) {
    auto absent = storeEntry("w1-x", EntrySpec().locator("/h/missing").sha256(std::nullopt).size(std::nullopt)
                                         .flags({EntryFlag::refused}));
    absent.record = JSONValue::object();
    absent.record->asObject().set("error", "ENOENT");
    auto whole = absent;
    whole.entryId = "w1-contacts";
    whole.locator = "contacts:";
    walk("w1", {listed("w1", "a"), absent, whole}, true);
    const Items items = store->latestItems();
    ASSERT_EQ(items.size(), 3u);
    std::int64_t wholeStores = 0, notFound = 0, waitingBytes = 0;
    for (const auto& item : items) {
        if (item.wholeStore) wholeStores += item.count;
        else if (item.notFound) notFound += item.count;
        if (item.state == S::hashed) waitingBytes += item.bytes;
    }
    EXPECT_EQ(wholeStores, 1);
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(waitingBytes, 10);
}

// An export's entries carry an id minted anew at each pass: the ledger knows
// an export by its file and a member by its path inside it.
TEST_F(ItemsTest, AnExportAndItsMembersAreOneItemEachOverPasses) {
    const auto exportOf = [](const std::string& walkID, const std::string& file) {
        std::vector<ManifestEntry> entries;
        const std::string exportID = walkID + "-" + file;
        entries.push_back(ManifestEntry({.entryId = exportID,
                                         .observation = "present",
                                         .source = {"cache", "whatsapp_export"},
                                         .locator = "export:" + exportID,
                                         .size = 30,
                                         .sha256 = std::string(64, 'e'),
                                         .tier = Tier::T3}));
        for (const char* member : {"_chat.txt", "IMG-1.jpg"})
            entries.push_back(ManifestEntry({.entryId = exportID + "/" + member,
                                             .observation = "present",
                                             .source = {"file", "whatsapp_export"},
                                             .locator = "export:" + exportID + "/" + member,
                                             .size = 5,
                                             .sha256 = std::string(64, 'f'),
                                             .tier = Tier::T1,
                                             .parentEntryId = exportID}));
        return entries;
    };
    for (const std::string pass : {"p1", "p2", "p3"}) {
        std::vector<ManifestEntry> entries = exportOf(pass, "family.zip");
        const auto more = exportOf(pass, "work.zip");
        entries.insert(entries.end(), more.begin(), more.end());
        walk(pass, entries, true,
             {{pass + "-family.zip", "/state/Drop/WhatsApp/family.zip"}, {pass + "-work.zip", "/state/Drop/WhatsApp/work.zip"}});
        if (pass == "p1")
            for (const auto& e : entries) verify(e.entryId);
    }
    // Six items (two exports, two members each), sent once and unchanged since.
    EXPECT_EQ(totals(store->latestItems()), (Totals{6, 0, 0, {}}));
    EXPECT_EQ(sqliteTool(path, "SELECT COUNT(*) FROM items WHERE provider = 'whatsapp_export';"), "6\n");
}

// An attachment hangs from the chat that names it, not from the export; it
// is still known by its export's file and its path inside. A later pass
// killed after its walk (nothing of it sent yet) leaves every item sent.
TEST_F(ItemsTest, AnAttachmentUnderItsChatIsOneItemOverPasses) {
    const auto exportOf = [](const std::string& walkID) {
        const std::string exportID = walkID + "-export";
        const auto member = [&](const char* name, const std::string& parent) {
            return ManifestEntry({.entryId = exportID + "-" + name,
                                  .observation = "present",
                                  .source = {"file", "whatsapp_export"},
                                  .locator = "export:" + exportID + "/" + name,
                                  .size = 5,
                                  .sha256 = std::string(64, name[0] == '_' ? 'c' : 'f'),
                                  .tier = Tier::T1,
                                  .parentEntryId = parent});
        };
        return std::vector<ManifestEntry>{
            ManifestEntry({.entryId = exportID,
                           .observation = "present",
                           .source = {"cache", "whatsapp_export"},
                           .locator = "export:" + exportID,
                           .size = 30,
                           .sha256 = std::string(64, 'e'),
                           .tier = Tier::T3}),
            member("_chat.txt", exportID), member("IMG-20230308-WA0000.jpg", exportID + "-_chat.txt")};
    };
    const std::map<std::string, std::string> file{{"p1-export", "/state/Drop/WhatsApp/chat.zip"}};
    walk("p1", exportOf("p1"), true, file);
    for (const auto& e : exportOf("p1")) verify(e.entryId);
    walk("p2", exportOf("p2"), true, {{"p2-export", file.begin()->second}});
    store->forgetItemsNotListedBy("p2");
    EXPECT_EQ(totals(store->latestItems()), (Totals{3, 0, 0, {}}));
    EXPECT_EQ(sqliteTool(path, "SELECT COUNT(*) FROM items;"), "3\n");
}

// A walk of the whole scope lists what is still here: items of its kinds it
// did not list leave the ledger; those of kinds it did not walk stay.
TEST_F(ItemsTest, ItemsAWholeWalkNoLongerListsAreGone) {
    walk("w1", {listed("w1", "a"), listed("w1", "b")}, true);
    ManifestEntry contact = storeEntry("w1-card", EntrySpec().locator("contacts:book/1"));
    contact.source.provider = "contacts";
    walk("w0", {contact}, true);
    verify("w1-a");
    verify("w1-b");
    walk("w2", {listed("w2", "a")}, true);
    EXPECT_EQ(store->forgetItemsNotListedBy("w2"), 1);
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 1, 0, {}}));  // a sent, the contact waiting
    EXPECT_EQ(store->forgetItemsNotListedBy("no such walk"), 0);
}

// A completed walk says nothing of what lies under a folder it could not
// read, a folder it did not find or a kind whose store is missing: those
// items stay as they were. An item it no longer lists leaves this
// computer's items; the firm's copy of it is still told apart.
TEST_F(ItemsTest, ItemsUnderWhatAWalkRefusedOrDidNotFindStayAsTheyWere) {
    const auto refused = [](const std::string& id, const std::string& locator, const std::string& provider,
                            const char* error) {
        ManifestEntry e = storeEntry(id, EntrySpec().locator(locator).sha256(std::nullopt).size(std::nullopt)
                                             .flags({EntryFlag::refused}));
        e.source.provider = provider;
        e.record = JSONValue::object();
        e.record->asObject().set("error", error);
        return e;
    };
    const auto card = [](const std::string& id) {
        ManifestEntry e = storeEntry(id, EntrySpec().locator("contacts:book/1"));
        e.source.provider = "contacts";
        return e;
    };
    walk("w1", {listed("w1", "soak/x"), listed("w1", "soak/y"), listed("w1", "away/k"), listed("w1", "deleted"),
                listed("w1", "never-sent"), card("w1-card")},
         true);
    for (const char* id : {"w1-soak/x", "w1-soak/y", "w1-away/k", "w1-deleted", "w1-card"}) verify(id);
    EXPECT_EQ(totals(store->latestItems()), (Totals{5, 1, 0, {}}));

    walk("w2", {refused("w2-soak", "/h/soak", "fs", "EACCES"), refused("w2-away", "/h/away", "fs", "ENOENT"),
                refused("w2-contacts", "contacts:", "contacts", "ENOENT"), listed("w2", "new")},
         true);
    EXPECT_EQ(store->forgetItemsNotListedBy("w2"), 2);  // the deleted file and the one never sent
    // Sent: soak/x, soak/y, away/k and the card; waiting: the new file; held
    // back: the unreadable folder, the folder not found and the missing kind.
    EXPECT_EQ(totals(store->latestItems()), (Totals{4, 1, 3, {{R::refused, 3}}}));
    EXPECT_EQ(store->heldItemsNoLongerHere(), 1);

    // Back again and unchanged: sent, and no longer told apart.
    walk("w3", {listed("w3", "soak/x"), listed("w3", "soak/y"), listed("w3", "away/k"), listed("w3", "deleted"),
                listed("w3", "new"), card("w3-card")},
         true);
    EXPECT_EQ(store->forgetItemsNotListedBy("w3"), 3);  // the three refusals
    EXPECT_EQ(totals(store->latestItems()), (Totals{5, 1, 0, {}}));
    EXPECT_EQ(store->heldItemsNoLongerHere(), 0);
}

// A refusal names what its source could read (a folder's path, a database
// file, a list), which need not look like its items' locators; the source
// says which items it leaves unlisted, and those stay as they were, of every
// kind. An item of the same kind outside them is still said gone.
TEST_F(ItemsTest, ItemsOfAStoreAWalkRefusedOrDidNotFindStayAsTheyWereWhateverTheirLocators) {
    struct Case {
        const char* name;
        const char* provider;
        const char* refusedLocator;  // the refusal's own
        const char* error;
        std::vector<std::string> unlisted;  // as the source says it
        const char* item;                   // an item of the refused store
        const char* elsewhere;              // an item of the same kind, deleted
    };
    const std::vector<Case> cases = {
        {"a folder of files", "fs", "/h/soak", "EACCES", {}, "/h/soak/x", "/h/gone"},
        {"a Maildir's cur", "apple_mail", "/h/Maildir/cur", "EACCES", {"mail:maildir/"}, "mail:maildir/1700.M1P2.host",
         "mail:mbox/0"},
        {"a Maildir not found", "apple_mail", "/h/Maildir", "ENOENT", {"mail:maildir/"}, "mail:maildir/Sent/1700.M3",
         "mail:mbox/0"},
        {"an mbox file", "apple_mail", "/h/mbox", "EACCES", {"mail:mbox/"}, "mail:mbox/120", "mail:maildir/1700.M1"},
        {"a Thunderbird mail folder", "apple_mail", "/h/.thunderbird/p.default/Mail/Local Folders", "EACCES",
         {"mail:thunderbird/p.default/Mail/Local Folders/"}, "mail:thunderbird/p.default/Mail/Local Folders/Inbox/0",
         "mail:thunderbird/p.default/ImapMail/imap.example/INBOX/0"},
        {"a Thunderbird calendar database", "eventkit", "/h/.thunderbird/p.default/calendar-data/local.sqlite",
         "SQLITE_26", {"eventkit:thunderbird/p.default/", "eventkit:tasks/thunderbird/p.default/"},
         "eventkit:tasks/thunderbird/p.default/cal-1/task-1", "eventkit:personal/event-1"},
        {"a Thunderbird address book", "contacts", "/h/.thunderbird/p.default/abook.sqlite", "EACCES",
         {"contacts:thunderbird/p.default/abook.sqlite/"}, "contacts:thunderbird/p.default/abook.sqlite/card-1",
         "contacts:system/card-2"},
        {"an Evolution task list's event", "eventkit", "eventkit:tasks/work", "ETIMEDOUT",
         {"eventkit:work/", "eventkit:tasks/work/", "eventkit:memos/work/"}, "eventkit:work/vevent/e-1",
         "eventkit:personal/e-2"},
        {"an Evolution calendar's memo", "eventkit", "eventkit:personal", "ETIMEDOUT",
         {"eventkit:personal/", "eventkit:tasks/personal/", "eventkit:memos/personal/"},
         "eventkit:memos/personal/vjournal/m-1", "eventkit:work/e-3"},
        {"a list the service answered empty", "eventkit", nullptr, nullptr,
         {"eventkit:birthdays/", "eventkit:tasks/birthdays/", "eventkit:memos/birthdays/"},
         "eventkit:birthdays/anniversary-1", "eventkit:personal/e-4"},
        {"an address book", "contacts", "contacts:book", "ETIMEDOUT", {}, "contacts:book/1", "contacts:other/2"},
        {"a kind whose store is missing", "contacts", "contacts:", "ENOENT", {}, "contacts:book/1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        store = std::make_shared<CollectorStore>((caseDir / "queue.sqlite").string());
        const auto item = [&](const std::string& id, const std::string& locator) {
            ManifestEntry e = storeEntry(id, EntrySpec().locator(locator).sha256(same).size(10));
            e.source.provider = c.provider;
            return e;
        };
        std::vector<ManifestEntry> first{item("w1-item", c.item)};
        if (c.elsewhere) first.push_back(item("w1-elsewhere", c.elsewhere));
        completedWalk("w1", first);
        for (const ManifestEntry& e : first) verify(e.entryId);

        std::vector<ManifestEntry> second{item("w2-new", std::string(c.elsewhere ? c.elsewhere : c.item) + "-new")};
        if (c.refusedLocator) {
            ManifestEntry refusal = storeEntry("w2-refusal", EntrySpec().locator(c.refusedLocator).sha256(std::nullopt)
                                                                 .size(std::nullopt).flags({EntryFlag::refused}));
            refusal.source.provider = c.provider;
            refusal.record = JSONValue::object();
            refusal.record->asObject().set("error", c.error);
            second.push_back(refusal);
        }
        std::vector<UnlistedItems> unlisted;
        for (const std::string& prefix : c.unlisted) unlisted.push_back({c.provider, prefix});
        completedWalk("w2", second, unlisted);
        store->forgetItemsNotListedBy("w2");
        // The refused store's item is still sent; only the deleted one is said gone.
        EXPECT_EQ(store->heldItemsNoLongerHere(), c.elsewhere ? 1 : 0);
        EXPECT_EQ(totals(store->latestItems()).sent, 1);
        EXPECT_EQ(sqliteTool(caseDir / "queue.sqlite",
                             "SELECT state || '/' || absent FROM items WHERE locator = '" + std::string(c.item) + "';"),
                  "verified/0\n");
        store->close();
    }
}

// The ledger says whether it keeps items of a provider under a locator
// prefix: only this computer's items of completed walks count, not one said
// no longer here, not a list's refusal (its locator is the list's own,
// without the "/"), not another provider's.
TEST_F(ItemsTest, TheLedgerSaysWhetherItHoldsItemsUnderAPrefix) {
    const auto item = [](const std::string& id, const std::string& locator, const char* provider = "eventkit") {
        ManifestEntry e = storeEntry(id, EntrySpec().locator(locator).sha256(same).size(10));
        e.source.provider = provider;
        return e;
    };
    const auto refusal = [](const std::string& id) {
        ManifestEntry e = storeEntry(id, EntrySpec().locator("eventkit:memos/work").sha256(std::nullopt)
                                             .size(std::nullopt).flags({EntryFlag::refused}));
        e.source.provider = "eventkit";
        e.record = JSONValue::object();
        e.record->asObject().set("error", "EAGAIN");
        return e;
    };
    completedWalk("w1", {item("w1-task", "eventkit:tasks/work/t-1"), item("w1-event", "eventkit:personal/e-1"),
                         item("w1-card", "contacts:book/1", "contacts"), refusal("w1-refusal")});
    verify("w1-event");
    completedWalk("w2", {item("w2-task", "eventkit:tasks/work/t-1"), item("w2-card", "contacts:book/1", "contacts"),
                         refusal("w2-refusal")});
    store->forgetItemsNotListedBy("w2");
    ASSERT_EQ(store->heldItemsNoLongerHere(), 1);  // the event, which the firm holds
    // A walk not completed adds none.
    store->beginWalk("w3", "full", std::nullopt, "t-w3");
    store->recordSource("w3", "source", SourceOutput{{item("w3-new", "eventkit:fresh/e-9")}, {}, {}}, "t");
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"eventkit", "eventkit:tasks/work/", true},
        {"eventkit", "eventkit:tasks/", true},
        {"eventkit", "eventkit:tasks/wor/", false},
        {"eventkit", "eventkit:personal/", false},
        {"eventkit", "eventkit:memos/work/", false},
        {"eventkit", "eventkit:fresh/", false},
        {"contacts", "eventkit:tasks/work/", false},
        {"contacts", "contacts:book/", true},
    };
    for (const auto& [provider, prefix, holds] : cases)
        EXPECT_EQ(store->holdsItemsUnder({provider, prefix}), holds) << provider << " " << prefix;
}

// Only items a walk could have listed are said no longer on this computer:
// an item now outside the scope's folders, behind an exclude the firm added
// or outside a date window that moved leaves this computer's items without
// being said gone; within the walk's reach, it is gone.
TEST_F(ItemsTest, ItemsOutOfAWalksReachAreNotSaidGone) {
    struct Case {
        const char* name;
        const char* provider;
        const char* locator;
        std::optional<WalkReach> before;  // none: a walk of an earlier release, its reach not recorded
        WalkReach after;
        bool saidGone;
    };
    const WalkReach home{{"/h"}, {}, "2020-01-01", "2024-12-31"};
    const std::vector<Case> cases = {
        {"a file within the same folders", "fs", "/h/docs/a", home, home, true},
        {"a file of a folder the scope dropped", "fs", "/h/pics/a", home, {{"/h/docs"}, {}, "2020-01-01", "2024-12-31"},
         false},
        {"a file behind a new exclude", "fs", "/h/docs/a", home, {{"/h"}, {"~/docs"}, "2020-01-01", "2024-12-31"},
         false},
        {"an event within the same window", "eventkit", "eventkit:personal/e-1", home, home, true},
        {"an event of a window that moved", "eventkit", "eventkit:personal/e-1", home,
         {{"/h"}, {}, "2023-01-01", "2025-12-31"}, false},
        {"a message of a window that grew", "apple_mail", "mail:maildir/1700.M1", home,
         {{"/h"}, {}, "2019-01-01", std::nullopt}, true},
        {"a message of a window that shrank", "apple_mail", "mail:maildir/1700.M1", home,
         {{"/h"}, {}, "2020-01-01", "2022-12-31"}, false},
        // An earlier walk whose reach is not known may have had no exclude or a wider window.
        {"a file of an earlier release's walk, now with an exclude", "fs", "/h/docs/a", std::nullopt,
         {{"/h"}, {"~/docs"}, std::nullopt, std::nullopt}, false},
        {"a file of an earlier release's walk, no exclude", "fs", "/h/docs/a", std::nullopt,
         {{"/h"}, {}, std::nullopt, std::nullopt}, true},
        {"an event of an earlier release's walk, now in a window", "eventkit", "eventkit:personal/e-1", std::nullopt,
         home, false},
        {"an event of an earlier release's walk, no window", "eventkit", "eventkit:personal/e-1", std::nullopt,
         {{"/h"}, {}, std::nullopt, std::nullopt}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        store = std::make_shared<CollectorStore>((caseDir / "queue.sqlite").string());
        const auto item = [&](const std::string& id, const std::string& locator) {
            ManifestEntry e = storeEntry(id, EntrySpec().locator(locator).sha256(same).size(10));
            e.source.provider = c.provider;
            return e;
        };
        completedWalk("w1", {item("w1-item", c.locator), item("w1-kept", std::string(c.locator) + "-kept")}, {},
                      c.before);
        verify("w1-item");
        verify("w1-kept");
        completedWalk("w2", {item("w2-kept", std::string(c.locator) + "-kept")}, {}, c.after);
        EXPECT_EQ(store->forgetItemsNotListedBy("w2"), 1);
        EXPECT_EQ(store->heldItemsNoLongerHere(), c.saidGone ? 1 : 0);
        EXPECT_EQ(totals(store->latestItems()).sent, 1);
        store->close();
    }
}

// Reads made while a snapshot lasts agree with each other, whatever another
// connection changes meanwhile; the next reads see the change.
TEST_F(ItemsTest, ReadsInOneSnapshotAgree) {
    walk("w1", {listed("w1", "a"), listed("w1", "b")}, true);
    store->transition("w1-a", S::declared, std::nullopt, "m", 0, "t");
    CollectorStore other(path.string());
    std::optional<CollectorStore::ReadSnapshot> snapshot(std::in_place, *store);
    other.transition("w1-a", S::verified, std::nullopt, std::nullopt, std::nullopt, "t");
    other.requestFreeze("w1", "t");
    EXPECT_EQ(totals(store->latestItems()), (Totals{0, 2, 0, {}}));
    EXPECT_EQ(store->stateCounts(), (std::map<std::string, std::int64_t>{{"declared", 1}, {"hashed", 1}}));
    EXPECT_FALSE(store->freezeRequested("w1"));
    snapshot.reset();
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 1, 0, {}}));
    EXPECT_TRUE(store->freezeRequested("w1"));
    other.close();
}

// Items withheld because they changed between the walk and their upload are
// named, the latest walk's first.
TEST_F(ItemsTest, ItemsChangedBeforeTheyWereSentAreNamed) {
    EXPECT_EQ(store->itemsHeldBack(R::sourceChangedBeforeTransfer, 5), CollectorStore::HeldBackItems{});
    walk("w1", {listed("w1", "a"), listed("w1", "b"), listed("w1", "c")}, true);
    for (const char* id : {"w1-a", "w1-c"}) {
        store->transition(id, S::declared, std::nullopt, "m", 0, "t");
        store->transition(id, S::notFrozen, R::sourceChangedBeforeTransfer, std::nullopt, std::nullopt, "t");
    }
    EXPECT_EQ(store->itemsHeldBack(R::sourceChangedBeforeTransfer, 5),
              (CollectorStore::HeldBackItems{2, {"/h/a", "/h/c"}}));
    EXPECT_EQ(store->itemsHeldBack(R::sourceChangedBeforeTransfer, 1), (CollectorStore::HeldBackItems{2, {"/h/a"}}));
    // Walked again and sent: no longer held back.
    walk("w2", {listed("w2", "a")}, true);
    verify("w2-a");
    EXPECT_EQ(store->itemsHeldBack(R::sourceChangedBeforeTransfer, 5), (CollectorStore::HeldBackItems{1, {"/h/c"}}));
}

// A queue of the earlier schema gets its ledger from the rows it kept, in
// the one transaction that moves it to the current version.
TEST_F(ItemsTest, AnEarlierQueueGetsItsLedgerOnOpening) {
    walk("w1", {listed("w1", "a"), listed("w1", "b")}, true);
    verify("w1-a");
    verify("w1-b");
    walk("w2", {listed("w2", "a"), listed("w2", "b", changed)}, false);
    store->close();
    store.reset();
    sqliteTool(path, "DROP TRIGGER items_follow_entries; DROP TABLE items; ALTER TABLE entries DROP COLUMN item_key;"
                     "UPDATE meta SET value = '2' WHERE key = 'schema_version';");
    store = std::make_shared<CollectorStore>(path.string());
    EXPECT_EQ(StoreTestAccess::metaValue(*store, "schema_version"), "3");
    // The walk left open joins the ledger when it completes.
    EXPECT_EQ(totals(store->latestItems()), (Totals{2, 0, 0, {}}));
    store->completeWalk("w2", "t-w2-done");
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 1, 0, {}}));
    // Kept up from there on.
    verify("w2-b");
    EXPECT_EQ(totals(store->latestItems()), (Totals{2, 0, 0, {}}));
}

// A kept row that does not decode is left out of the ledger, but never
// silently: the move counts it, for whoever opened the queue and in it.
TEST_F(ItemsTest, ARowThatDoesNotDecodeIsCountedWhenTheLedgerIsFilled) {
    walk("w1", {listed("w1", "a"), listed("w1", "b"), listed("w1", "c")}, true);
    EXPECT_EQ(store->ledgerRowsUnreadNow(), 0);
    store->close();
    store.reset();
    sqliteTool(path, "DROP TRIGGER items_follow_entries; DROP TABLE items; ALTER TABLE entries DROP COLUMN item_key;"
                     "UPDATE meta SET value = '2' WHERE key = 'schema_version';"
                     "UPDATE entries SET entry_json = '{\"entry_id\":' WHERE entry_id = 'w1-b';"
                     "UPDATE entries SET entry_json = '[]' WHERE entry_id = 'w1-c';");
    store = std::make_shared<CollectorStore>(path.string());
    EXPECT_EQ(store->ledgerRowsUnreadNow(), 2);
    EXPECT_EQ(store->ledgerRowsUnread(), 2);
    EXPECT_EQ(totals(store->latestItems()), (Totals{0, 1, 0, {}}));
    // Told once, by the opening that made the move; the count stays in the queue.
    store->close();
    store = std::make_shared<CollectorStore>(path.string());
    EXPECT_EQ(store->ledgerRowsUnreadNow(), 0);
    EXPECT_EQ(store->ledgerRowsUnread(), 2);
}

}  // namespace
}  // namespace orvo
