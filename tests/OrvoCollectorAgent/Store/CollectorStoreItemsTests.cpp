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
    // A walk of sources that say where each item was held and which places
    // they read whole; left open when not `complete`.
    void placedWalk(const std::string& id, std::vector<ManifestEntry> entries, std::map<std::string, std::string> places,
                    std::vector<std::string> readWhole, std::vector<UnlistedItems> unlisted = {}, bool complete = true,
                    std::vector<SeenItem> seenNotListed = {}, const std::optional<WalkReach>& reach = std::nullopt) {
        store->beginWalk(id, "full", std::nullopt, "t-" + id, true, reach);
        SourceOutput out;
        out.entries = std::move(entries);
        out.unlisted = std::move(unlisted);
        out.places = std::move(places);
        out.readWhole = std::move(readWhole);
        out.seenNotListed = std::move(seenNotListed);
        store->recordSource(id, "source", out, "t");
        if (complete) store->completeWalk(id, "t-" + id + "-done");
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

// The items a walk of the whole scope did not list leave this computer's
// counts; those the firm holds are counted apart, each once, by the reason
// the walk recorded, and none is said gone. (Before, a look at a file's
// path after the walk said it gone, or kept it sent "on this computer".)
TEST_F(ItemsTest, ItemsAWholeWalkDidNotListAreCountedApartByItsOwnReason) {
    walk("w1", {listed("w1", "a"), listed("w1", "b"), listed("w1", "c")}, true);
    ManifestEntry contact = storeEntry("w1-card", EntrySpec().locator("contacts:book/1"));
    contact.source.provider = "contacts";
    walk("w0", {contact}, true);
    verify("w1-a");
    verify("w1-b");
    verify("w1-card");
    walk("w2", {listed("w2", "a")}, true);
    EXPECT_EQ(store->forgetItemsNotListedBy("w2"), 3);  // b, c and the contact
    // a sent; b and the contact held by the firm, not found; c, never held, counted nowhere.
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 0, 0, {}}));
    using Why = CollectorStore::NotSeenReason;
    EXPECT_EQ(store->itemsNotSeenByLastPass(), (CollectorStore::NotSeenItems{2, {{Why::notFound, 2}}, {}}));
    EXPECT_EQ(store->waitingItemsByTier().at(Tier::T3).count + store->waitingItemsByTier().at(Tier::T1).count +
                  store->waitingItemsByTier().at(Tier::T2).count,
              0);
    // c sent meanwhile from its earlier walk: held, not found.
    verify("w1-c");
    EXPECT_EQ(store->itemsNotSeenByLastPass().count, 3);
    EXPECT_EQ(store->forgetItemsNotListedBy("no such walk"), 0);
}

// Whatever a walk refused, the items under it are counted apart as could
// not be read, naming the folder, store or list (not "outside the scope");
// a file in a folder or store it did not find is not found by it; refusals and places not found that a later
// walk no longer lists leave quietly; items listed again count as listed.
TEST_F(ItemsTest, ItemsUnderWhatAWalkRefusedAreSaidUnreadableNamingIt) {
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
    EXPECT_EQ(store->forgetItemsNotListedBy("w2"), 6);
    // Listed: the new file (waiting) and the three refusals (held back).
    EXPECT_EQ(totals(store->latestItems()), (Totals{0, 1, 3, {{R::refused, 3}}}));
    using Why = CollectorStore::NotSeenReason;
    EXPECT_EQ(store->itemsNotSeenByLastPass(),
              (CollectorStore::NotSeenItems{5, {{Why::unreadable, 2}, {Why::notFound, 3}}, {"/h/soak"}}));

    // Back again and unchanged: sent, and no longer apart.
    walk("w3", {listed("w3", "soak/x"), listed("w3", "soak/y"), listed("w3", "away/k"), listed("w3", "deleted"),
                listed("w3", "new"), listed("w3", "never-sent"), card("w3-card")},
         true);
    EXPECT_EQ(store->forgetItemsNotListedBy("w3"), 3);  // the three refusals
    EXPECT_EQ(totals(store->latestItems()), (Totals{5, 2, 0, {}}));
    EXPECT_EQ(store->itemsNotSeenByLastPass().count, 0);
}

// The ledger says whether it keeps items of a provider under a locator
// prefix: only this computer's items of completed walks count (one the last
// walk did not list too), not a list's refusal (its locator is the list's own,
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
    placedWalk("w1", {item("w1-task", "eventkit:tasks/work/t-1"), item("w1-event", "eventkit:personal/e-1"),
                      item("w1-card", "contacts:book/1", "contacts"), refusal("w1-refusal")},
               {{"w1-event", "eventkit:personal"}}, {"eventkit:personal"});
    verify("w1-event");
    // The event's list read whole without it: held by the firm, not found; the ledger still holds it.
    placedWalk("w2", {item("w2-task", "eventkit:tasks/work/t-1"), item("w2-card", "contacts:book/1", "contacts"),
                      refusal("w2-refusal")},
               {}, {"eventkit:personal"});
    store->forgetItemsNotListedBy("w2");
    ASSERT_EQ(store->itemsNotSeenByLastPass().count, 1);
    // A walk not completed adds none.
    store->beginWalk("w3", "full", std::nullopt, "t-w3");
    store->recordSource("w3", "source", SourceOutput{{item("w3-new", "eventkit:fresh/e-9")}, {}, {}}, "t");
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"eventkit", "eventkit:tasks/work/", true},
        {"eventkit", "eventkit:tasks/", true},
        {"eventkit", "eventkit:tasks/wor/", false},
        {"eventkit", "eventkit:personal/", true},
        {"eventkit", "eventkit:memos/work/", false},
        {"eventkit", "eventkit:fresh/", false},
        {"contacts", "eventkit:tasks/work/", false},
        {"contacts", "contacts:book/", true},
    };
    for (const auto& [provider, prefix, holds] : cases)
        EXPECT_EQ(store->holdsItemsUnder({provider, prefix}), holds) << provider << " " << prefix;
}

// One table across every kind of item and every way it can leave or
// change: the counts are what the last walk listed (sent, waiting, held
// back) and, apart, what the firm holds that it did not list, by the reason
// the walk recorded; each item once; none said gone. (Before, items were
// said gone from a place read whole or a look at a path, or kept sent "on
// this computer" while their folder was gone.)
TEST_F(ItemsTest, CountsAreWhatTheLastWalkListedOrTheFirmHolds) {
    struct Kind {
        const char* name;
        const char* provider;
        const char* locator;
        const char* place;  // none for a file: its path answers
        const char* path;   // the place's own file or folder, where its source says one
    };
    const std::vector<Kind> kinds = {
        {"a file", "fs", "/h/Documents/a.txt", nullptr, nullptr},
        {"a Maildir message", "apple_mail", "mail:maildir/.Archive/a1", "mail:maildir:/h/Maildir/.Archive",
         "/h/Maildir/.Archive"},
        {"an mbox message", "apple_mail", "mail:mbox/120", "mail:mbox:/h/mbox", "/h/mbox"},
        // The second of two messages with one Message-ID: its locator has the
        // shape of an earlier release's offset locator.
        {"an mbox twin", "apple_mail", "mail:mbox/<t@example.com>/2", "mail:mbox:/h/mbox", "/h/mbox"},
        {"a Thunderbird message", "apple_mail", "mail:thunderbird/p.default/Mail/Local Folders/Inbox/0",
         "mail:thunderbird:/h/.thunderbird/p.default/Mail/Local Folders/Inbox",
         "/h/.thunderbird/p.default/Mail/Local Folders/Inbox"},
        {"a Thunderbird event", "eventkit", "eventkit:thunderbird/p.default/cal-1/e-1",
         "thunderbird-calendar:/h/.thunderbird/p.default/calendar-data/local.sqlite#cal-1",
         "/h/.thunderbird/p.default/calendar-data/local.sqlite"},
        {"a Thunderbird card", "contacts", "contacts:thunderbird/p.default/abook.sqlite/card-1",
         "thunderbird-book:/h/.thunderbird/p.default/abook.sqlite", "/h/.thunderbird/p.default/abook.sqlite"},
        {"a store copy", "contacts", "~/.thunderbird/p.default/abook.sqlite",
         "copy:contacts:/h/.thunderbird/p.default/abook.sqlite", "/h/.thunderbird/p.default/abook.sqlite"},
        {"an mbox copy", "apple_mail", "/h/mbox", "copy:apple_mail:/h/mbox", "/h/mbox"},
        {"an Evolution event", "eventkit", "eventkit:personal/e-1", "eds-list:personal", nullptr},
        {"an Evolution task", "eventkit", "eventkit:tasks/personal/t-1", "eds-list:tasks/personal", nullptr},
        {"an Evolution memo", "eventkit", "eventkit:memos/personal/vjournal/m-1", "eds-list:memos/personal", nullptr},
        {"an Evolution card", "contacts", "contacts:system/card-2", "eds-book:system", nullptr},
        {"a WhatsApp member", "whatsapp_export", "export:X/_chat.txt", "whatsapp-export:/h/Drop/chat.zip",
         "/h/Drop/chat.zip"},
    };
    enum class Way {
        deleted, renamed, unreadableItem, unreadablePlace, placeNotFound, outsideScope, outsideWindowOfPlaceReadWhole,
        deletedFromPlaceWithWindow, resumedUnderAnotherScope, cutShort, placeDeletedWhole, listedAnew,
        listedAnewByThisRelease,
        kindNoLongerAsked,
    };
    using Why = CollectorStore::NotSeenReason;
    struct WayCase {
        const char* name;
        Way way;
    };
    const std::vector<WayCase> ways = {
        {"deleted", Way::deleted},
        {"renamed", Way::renamed},
        {"unreadable itself", Way::unreadableItem},
        {"its folder or store unreadable", Way::unreadablePlace},
        {"its store or folder not found (unmounted, emptied, deleted)", Way::placeNotFound},
        {"outside the scope's folders now", Way::outsideScope},
        {"outside the window of its place read whole", Way::outsideWindowOfPlaceReadWhole},
        {"deleted from a place read whole that a window cut", Way::deletedFromPlaceWithWindow},
        {"in a walk resumed under another scope", Way::resumedUnderAnotherScope},
        {"in a walk cut short", Way::cutShort},
        {"deleted with its folder, file or store", Way::placeDeletedWhole},
        // Its content met again in its place under a new locator: an earlier
        // release's offset-located message is taken over; any other is
        // another item, the old one not found.
        {"listed anew under another locator after an earlier release", Way::listedAnew},
        {"listed anew under another locator by this release", Way::listedAnewByThisRelease},
        {"of a kind the scope no longer asks for", Way::kindNoLongerAsked},
    };
    for (const Kind& kind : kinds) {
        for (const WayCase& way : ways) {
            SCOPED_TRACE(std::string(kind.name) + ", " + way.name);
            TempDir caseDir;
            store = std::make_shared<CollectorStore>((caseDir / "queue.sqlite").string());
            const std::string place = kind.place ? kind.place : "";
            const auto contentOf = [](const std::string& locator) {
                return locator.ends_with("-kept") ? changed : same;
            };
            const auto item = [&](const std::string& id, const std::string& locator,
                                  const std::optional<std::string>& content = std::nullopt) {
                ManifestEntry e =
                    storeEntry(id, EntrySpec().locator(locator).sha256(content.value_or(contentOf(locator))).size(10));
                e.source.provider = kind.provider;
                return e;
            };
            const auto placed = [&](const std::vector<std::string>& ids) {
                std::map<std::string, std::string> places;
                if (kind.place)
                    for (const std::string& id : ids) places.emplace(id, place);
                return places;
            };
            const std::vector<std::string> whole = kind.place ? std::vector<std::string>{place} : std::vector<std::string>{};
            const std::string kept = std::string(kind.locator) + "-kept";
            placedWalk("w1", {item("w1-item", kind.locator), item("w1-kept", kept)}, placed({"w1-item", "w1-kept"}),
                       whole);
            verify("w1-item");
            verify("w1-kept");

            std::vector<ManifestEntry> second;
            std::vector<std::string> secondIDs;
            std::vector<std::string> readWhole;
            std::vector<UnlistedItems> unlisted;
            std::vector<SeenItem> seen;
            std::optional<WalkReach> reach;
            bool complete = true;
            const auto keep = [&] {
                second.push_back(item("w2-kept", kept));
                secondIDs.push_back("w2-kept");
            };
            // What the counts must be: sent, waiting, held back; then held apart by reason.
            Totals listedCounts{1, 0, 0, {}};
            CollectorStore::NotSeenItems apart{1, {{Why::notFound, 1}}, {}};
            const std::string unreadablePrefix = std::string(kind.locator).substr(0, 6);
            switch (way.way) {
                case Way::deleted:
                case Way::deletedFromPlaceWithWindow:
                case Way::resumedUnderAnotherScope:
                    keep();
                    readWhole = whole;
                    if (way.way == Way::deletedFromPlaceWithWindow)
                        seen.push_back({kind.provider, std::string(kind.locator) + "-old"});
                    break;
                case Way::renamed:
                    keep();
                    second.push_back(item("w2-renamed", std::string(kind.locator) + "-renamed", std::string(64, 'c')));
                    secondIDs.push_back("w2-renamed");
                    readWhole = whole;
                    listedCounts = {1, 1, 0, {}};
                    break;
                case Way::unreadableItem: {
                    keep();
                    ManifestEntry refusal = storeEntry("w2-item", EntrySpec().locator(kind.locator).sha256(std::nullopt)
                                                                      .size(std::nullopt).flags({EntryFlag::refused}));
                    refusal.source.provider = kind.provider;
                    second.push_back(refusal);
                    secondIDs.push_back("w2-item");
                    readWhole = whole;
                    listedCounts = {1, 0, 1, {{R::refused, 1}}};
                    apart = {};
                    break;
                }
                case Way::unreadablePlace:
                    unlisted.push_back({kind.provider, unreadablePrefix});
                    listedCounts = {};
                    apart = {2, {{Why::unreadable, 2}}, {unreadablePrefix}};
                    break;
                case Way::placeNotFound:
                case Way::placeDeletedWhole:
                    listedCounts = {};
                    apart = {2, {{Why::notFound, 2}}, {}};
                    break;
                case Way::outsideScope:
                    // The walk's folders no longer hold a file; a store's item is not found by it.
                    keep();
                    reach = WalkReach{{"/elsewhere"}, {}, {}, {}, std::nullopt};
                    if (std::string_view(kind.provider) == "fs") {
                        listedCounts = {};
                        apart = {2, {{Why::outsideScope, 2}}, {}};
                        second.clear();
                        secondIDs.clear();
                    }
                    break;
                case Way::outsideWindowOfPlaceReadWhole:
                    keep();
                    readWhole = whole;
                    seen.push_back({kind.provider, kind.locator});
                    apart = {1, {{Why::outsideScope, 1}}, {}};
                    break;
                case Way::cutShort:
                    keep();
                    readWhole = whole;
                    complete = false;
                    listedCounts = {2, 0, 0, {}};
                    apart = {};
                    break;
                case Way::listedAnew:
                case Way::listedAnewByThisRelease: {
                    if (way.way == Way::listedAnew) {
                        // The queue as the earlier release left it: this release opens it first now.
                        store->close();
                        sqliteTool(caseDir / "queue.sqlite",
                                   "DELETE FROM meta WHERE key = 'mail_offset_keys_through_walk';");
                        store = std::make_shared<CollectorStore>((caseDir / "queue.sqlite").string());
                    }
                    keep();
                    second.push_back(item("w2-anew", std::string(kind.locator) + "-anew", same));
                    secondIDs.push_back("w2-anew");
                    readWhole = whole;
                    listedCounts = {1, 1, 0, {}};
                    // A message the earlier release listed, by what the queue recorded of it,
                    // never by its locator's shape: taken over, neither counted twice nor unseen.
                    const bool earlierMessage = std::string_view(kind.provider) == "apple_mail" &&
                                                std::string_view(kind.locator).starts_with("mail:");
                    if (way.way == Way::listedAnew && earlierMessage) apart = {};
                    break;
                }
                case Way::kindNoLongerAsked:
                    reach = WalkReach{{"/h"}, {}, {}, {}, std::vector<std::string>{"another_kind"}};
                    listedCounts = {};
                    apart = {2, {{Why::outsideScope, 2}}, {}};
                    break;
            }
            if (way.way == Way::resumedUnderAnotherScope) {
                store->beginWalk("w2", "full", std::nullopt, "t-w2", true);
                store->recordSource("w2", "before the kill", SourceOutput{{}, {}, {}, {}, {}}, "t");
                store->recordSource("w2", "after", SourceOutput{second, {}, {}, placed(secondIDs), {}}, "t");
                store->completeWalk("w2", "t-w2-done");
            } else {
                placedWalk("w2", second, placed(secondIDs), readWhole, unlisted, complete, seen, reach);
            }
            store->forgetItemsNotListedBy("w2");
            EXPECT_EQ(totals(store->latestItems()), listedCounts);
            EXPECT_EQ(store->itemsNotSeenByLastPass(), apart);
            store->close();
        }
    }
}

// A queue of an earlier release opens: the columns it lacks are added, its
// table of place paths goes (no path read from the queue is ever looked
// at), and what it took for gone is counted as held by the firm, not found
// by the last walk, once.
TEST_F(ItemsTest, AnEarlierReleasesQueueSaysNothingGone) {
    ManifestEntry card = storeEntry("w1-card", EntrySpec().locator("contacts:book/1").sha256(same).size(10));
    card.source.provider = "contacts";
    walk("w1", {listed("w1", "a"), listed("w1", "b"), card}, true);
    verify("w1-a");
    verify("w1-b");
    verify("w1-card");
    store->close();
    sqliteTool(path, "ALTER TABLE items DROP COLUMN unseen_where; ALTER TABLE items DROP COLUMN unseen;"
                     " ALTER TABLE items DROP COLUMN place;"
                     " CREATE TABLE place_paths (place TEXT PRIMARY KEY, path TEXT NOT NULL);"
                     " INSERT INTO place_paths VALUES('contacts-book:book', '/home/other/abook.sqlite');"
                     " UPDATE items SET absent = 2 WHERE locator = '/h/b';");
    store = std::make_shared<CollectorStore>(path.string());
    EXPECT_EQ(sqliteTool(path, "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name IN ('place', 'unseen', "
                               "'unseen_where');"),
              "3\n");
    EXPECT_EQ(sqliteTool(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'place_paths';"), "0\n");
    using Why = CollectorStore::NotSeenReason;
    EXPECT_EQ(totals(store->latestItems()), (Totals{2, 0, 0, {}}));
    EXPECT_EQ(store->itemsNotSeenByLastPass(), (CollectorStore::NotSeenItems{1, {{Why::notFound, 1}}, {}}));
    placedWalk("w2", {listed("w2", "a")}, {}, {"contacts-book:book"});
    store->forgetItemsNotListedBy("w2");
    EXPECT_EQ(totals(store->latestItems()), (Totals{1, 0, 0, {}}));
    EXPECT_EQ(store->itemsNotSeenByLastPass(), (CollectorStore::NotSeenItems{2, {{Why::notFound, 2}}, {}}));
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
