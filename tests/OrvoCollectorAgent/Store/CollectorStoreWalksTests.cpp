// Walks, manifest parts, freezes, acknowledgements and pending actions.
#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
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
using Outcome = FreezePlan::Outcome;

class WalksTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    CollectorStore store{path.string()};

    std::string tool(const std::string& sql) { return sqliteTool(path, sql); }

    // A walk with one recorded source of these entries.
    void walkWith(const std::string& walk, const std::vector<std::string>& ids) {
        store.beginWalk(walk, "full", std::nullopt, "t-" + walk);
        SourceOutput out;
        for (const auto& id : ids) out.entries.push_back(storeEntry(id));
        store.recordSource(walk, "files", out, "t");
    }
    void move(const std::string& id, std::initializer_list<S> states, std::optional<R> reason = std::nullopt) {
        std::int64_t ordinal = 0;
        for (S s : states) store.transition(id, s, reason, "man-" + id, ordinal++, "t");
    }
};

// A walk is begun with its reach or not at all: a reach that cannot be
// written leaves no walk behind that a later pass would resume without it.
TEST_F(WalksTest, AWalkIsBegunWithItsReachOrNotAtAll) {
    const WalkReach reach{{"/h/docs", "/h/mail"}, {"~/docs/private"}, "2020-01-01", std::nullopt, std::nullopt};
    store.beginWalk("w1", "full", std::nullopt, "t1", true, reach);
    EXPECT_EQ(store.walkReach("w1"), reach);
    EXPECT_EQ(store.openWholeScopeWalk()->walkID, "w1");
    store.completeWalk("w1", "c1");

    StoreTestAccess::db(store).exec("CREATE TRIGGER refuse BEFORE INSERT ON walk_reach WHEN NEW.walk_id = 'w2' "
                                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(store.beginWalk("w2", "full", std::nullopt, "t2", true, reach), std::exception);
    EXPECT_EQ(store.walk("w2"), std::nullopt);
    EXPECT_EQ(store.openWalk(), std::nullopt);
    EXPECT_EQ(store.openWholeScopeWalk(), std::nullopt);
    EXPECT_EQ(store.walkReach("w2"), std::nullopt);
    // Without a reach (a walk of an earlier release's kind) it is begun as before.
    store.beginWalk("w3", "full", std::nullopt, "t3");
    EXPECT_EQ(store.walkReach("w3"), std::nullopt);
}

// A walk not completed, begun again under another reach, keeps nothing its
// sources recorded, so that each is walked anew under the new reach; a
// completed walk is never changed. The kinds of a reach are kept with it,
// an empty list apart from none.
TEST_F(WalksTest, AnOpenWalkRestartedUnderAnotherReachKeepsNothingItRecorded) {
    const WalkReach before{{"/h/docs", "/h/Desktop"}, {}, "2020-01-01", std::nullopt, std::vector<std::string>{"fs"}};
    const WalkReach after{{"/h/docs"}, {}, "2020-01-01", std::nullopt, std::vector<std::string>{}};
    store.beginWalk("w1", "full", std::nullopt, "t1", true, before);
    SourceOutput out;
    out.entries = {storeEntry("e1"), storeEntry("e2")};
    out.unlisted = {{"fs", "/h/docs/locked/"}};
    out.readWhole = {"place"};
    store.recordSource("w1", "files", out, "t");
    ASSERT_EQ(store.walk("w1")->sourcesDone, std::vector<std::string>{"files"});

    EXPECT_TRUE(store.restartWalk("w1", after));
    EXPECT_EQ(store.walk("w1")->sourcesDone, std::vector<std::string>{});
    EXPECT_EQ(store.walkReach("w1"), after);
    EXPECT_NE(store.walkReach("w1"), (WalkReach{{"/h/docs"}, {}, "2020-01-01", std::nullopt, std::nullopt}));
    EXPECT_EQ(tool("SELECT COUNT(*) FROM entries;"), "0\n");
    EXPECT_EQ(tool("SELECT COUNT(*) FROM unlisted_items;") + tool("SELECT COUNT(*) FROM places_read_whole;"), "0\n0\n");
    EXPECT_EQ(store.openWholeScopeWalk()->walkID, "w1");
    // Walked anew: its source is to do again, and its rows are the new ones.
    EXPECT_TRUE(store.beginSource("w1", "files", nullptr));
    out.entries = {storeEntry("e3")};
    store.recordSource("w1", "files", out, "t");
    store.completeWalk("w1", "c1");
    EXPECT_EQ(tool("SELECT entry_id FROM entries;"), "e3\n");

    EXPECT_FALSE(store.restartWalk("w1", before));
    EXPECT_EQ(store.walkReach("w1"), after);
    EXPECT_EQ(tool("SELECT COUNT(*) FROM entries;"), "1\n");
}

TEST_F(WalksTest, OpenWalkIsTheLatestStartedNotCompleted) {
    EXPECT_EQ(store.openWalk(), std::nullopt);
    store.beginWalk("w1", "full", std::nullopt, "2026-01-01T10:00:00Z");
    store.beginWalk("w2", "delta", "cmd-9", "2026-01-01T11:00:00Z");
    store.beginWalk("w0", "full", std::nullopt, "2026-01-01T11:00:00Z");  // same start, smaller id
    EXPECT_EQ(store.openWalk()->walkID, "w2");
    store.completeWalk("w2", "2026-01-01T12:00:00Z");
    EXPECT_EQ(store.openWalk()->walkID, "w0");
    store.completeWalk("w0", "c");
    store.completeWalk("w1", "c");
    EXPECT_EQ(store.openWalk(), std::nullopt);

    const CollectorStore::WalkRecord w2{"w2", "delta", "cmd-9", "2026-01-01T11:00:00Z", "2026-01-01T12:00:00Z", {}};
    EXPECT_EQ(store.walk("w2"), w2);
    EXPECT_EQ(store.walk("missing"), std::nullopt);
    CollectorStore::Lock held(store.lock());
    EXPECT_EQ(store.walkLocked(held, "w2"), w2);
    EXPECT_EQ(store.openWalkLocked(held), std::nullopt);
}

// The open walk a pass of the whole scope resumes, whatever its kind: the
// latest begun as of the whole scope or of kind "full"; a walk of a plan of
// its own never, and none once completed.
TEST_F(WalksTest, TheOpenWalkOfTheWholeScopeIsTheLatestBegunAsSuch) {
    EXPECT_EQ(store.openWholeScopeWalk(), std::nullopt);
    store.beginWalk("full", "full", std::nullopt, "2026-01-01T10:00:00Z");
    store.beginWalk("scope", "delta", std::nullopt, "2026-01-01T11:00:00Z", true);
    store.beginWalk("folders", "delta", std::nullopt, "2026-01-01T12:00:00Z");
    EXPECT_EQ(store.openWalk()->walkID, "folders");
    EXPECT_EQ(store.openWholeScopeWalk()->walkID, "scope");
    EXPECT_TRUE(store.isWholeScopeWalk(*store.walk("scope")));
    EXPECT_FALSE(store.isWholeScopeWalk(*store.walk("folders")));
    store.completeWalk("scope", "2026-01-01T13:00:00Z");
    EXPECT_FALSE(store.isWholeScopeWalk(*store.walk("scope")));
    EXPECT_EQ(store.openWholeScopeWalk()->walkID, "full");
    store.completeWalk("full", "2026-01-01T13:00:00Z");
    EXPECT_EQ(store.openWholeScopeWalk(), std::nullopt);
    EXPECT_EQ(store.openWalk()->walkID, "folders");
}

// The last pass is the walk begun last, open or the last completed, by the
// order walks were begun whatever their time texts say.
TEST_F(WalksTest, TheNewestWalkIsTheOneBegunLast) {
    EXPECT_EQ(store.newestWalk(), std::nullopt);
    store.beginWalk("w1", "full", std::nullopt, "2026-01-01T10:00:00Z");
    store.completeWalk("w1", "2026-01-01T10:00:05.3Z");
    EXPECT_EQ(store.newestWalk()->walkID, "w1");
    store.beginWalk("w2", "full", std::nullopt, "2026-01-01T10:00:05.31Z");  // sorts before w1's end as text
    EXPECT_EQ(store.newestWalk()->walkID, "w2");
    store.completeWalk("w2", "2026-01-01T10:01:00Z");
    store.beginWalk("w3", "live_query_freeze", std::nullopt, "2026-01-01T09:00:00Z");
    EXPECT_EQ(store.newestWalk()->walkID, "w3");
}

TEST_F(WalksTest, BeginCompleteAndHostileWalkRows) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    try {
        store.beginWalk("w", "delta", std::nullopt, "t1");
        ADD_FAILURE() << "began twice";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 19);
    }
    EXPECT_EQ(tool("SELECT walk_id, kind, quote(command_id), started_at, quote(completed_at), quote(sources_done) FROM walks;"),
              "w|full|NULL|t0|NULL|''\n");
    // Completing a walk that has no row still records it as the last.
    store.completeWalk("ghost", "2026-02-02T00:00:00Z");
    EXPECT_EQ(store.lastWalk().walkID, "ghost");
    EXPECT_EQ(store.lastWalk().completedAt, "2026-02-02T00:00:00Z");
    {
        CollectorStore::Lock held(store.lock());
        store.completeWalkLocked(held, "w", "t9");
    }
    EXPECT_EQ(store.walk("w")->completedAt, "t9");
    EXPECT_EQ(store.lastWalk().walkID, "w");

    // Rows written by another program.
    tool("INSERT INTO walks VALUES('odd', X'00', 5, 7, NULL, ',files,,mail,');");
    const auto odd = store.walk("odd");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->kind, "");
    EXPECT_EQ(odd->commandID, "5");  // TEXT affinity made it text
    EXPECT_EQ(odd->startedAt, "7");
    EXPECT_EQ(odd->sourcesDone, (std::vector<std::string>{"files", "mail"}));
}

TEST_F(WalksTest, EntriesOfAWalkAndLinksToCommands) {
    walkWith("w", {"a", "b"});
    walkWith("v", {"c"});
    const auto entries = store.walkEntries("w");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], storeEntry("a"));
    EXPECT_EQ(entries[1], storeEntry("b"));
    EXPECT_TRUE(store.walkEntries("none").empty());
    EXPECT_EQ(store.entry("c"), storeEntry("c"));
    EXPECT_EQ(store.entry("zzz"), std::nullopt);
    {
        CollectorStore::Lock held(store.lock());
        EXPECT_EQ(store.entryLocked(held, "a"), storeEntry("a"));
    }

    EXPECT_EQ(store.walkForAction("cmd"), std::nullopt);
    store.linkWalkToAction("w", "cmd");
    EXPECT_EQ(store.walkForAction("cmd"), "w");
    EXPECT_EQ(store.actionForWalk("w"), "cmd");
    EXPECT_EQ(store.actionForWalk("v"), std::nullopt);
    EXPECT_EQ(tool("SELECT key, value FROM meta WHERE key LIKE '%.%' ORDER BY key;"),
              "action_walk.cmd|w\nwalk_action.w|cmd\n");
}

TEST_F(WalksTest, WalksReadyToFreeze) {
    struct Part {
        std::int64_t part, of;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<S> entryStates;  // one entry per state
        bool frozen;
        bool ready;
    } cases[] = {
        {"all parts, all final", {{0, 2}, {1, 2}}, {S::verified, S::notFrozen}, false, true},
        {"one of two parts", {{0, 2}}, {S::verified}, false, false},
        {"freeze requested", {{0, 2}, {1, 2}}, {S::verified}, true, false},
        {"an uploaded entry holds it", {{0, 1}}, {S::verified, S::uploaded}, false, false},
        {"a declared entry holds it", {{0, 1}}, {S::declared}, false, false},
        {"a hashed entry does not", {{0, 1}}, {S::hashed, S::verified}, false, true},
        {"no parts", {}, {S::verified}, false, false},
        {"marking last: before the last part", {{0, 0}, {1, 0}}, {S::verified}, false, false},
        {"marking last: last part arrived", {{0, 0}, {1, 0}, {2, 3}}, {S::verified}, false, true},
    };
    int n = 0;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string walk = "walk" + std::to_string(n++);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.entryStates.size(); ++i) ids.push_back(walk + "-e" + std::to_string(i));
        walkWith(walk, ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            switch (c.entryStates[i]) {
                case S::hashed: break;
                case S::declared: move(ids[i], {S::declared}); break;
                case S::uploaded: move(ids[i], {S::declared, S::uploaded}); break;
                case S::verified: move(ids[i], {S::declared, S::verified}); break;
                case S::notFrozen: move(ids[i], {S::notFrozen}, R::outOfScope); break;
            }
        }
        for (const auto& p : c.parts) store.recordWalkPart(walk, p.part, p.of, walk + "-m" + std::to_string(p.part), std::nullopt);
        if (c.frozen) store.requestFreeze(walk, "t");
        if (c.ready) expected.push_back(walk);
    }
    EXPECT_EQ(store.walksReadyToFreeze(), expected);

    // The marking-last variant writes the same rows.
    store.beginWalk("ml", "full", std::nullopt, "t");
    store.recordWalkPartMarkingLast("ml", 0, false, "m0", "cmd");
    store.recordWalkPartMarkingLast("ml", 1, false, "m1", "cmd");
    EXPECT_EQ(store.walksReadyToFreeze(), expected);
    store.recordWalkPartMarkingLast("ml", 2, true, "m2", "cmd");
    EXPECT_EQ(tool("SELECT part, of_parts, manifest_id, command_id FROM walk_parts WHERE walk_id = 'ml' ORDER BY part;"),
              "0|0|m0|cmd\n1|0|m1|cmd\n2|3|m2|cmd\n");
    expected.push_back("ml");
    EXPECT_EQ(store.walksReadyToFreeze(), expected);
}

// A walk of many parts whose entries are all sent: finding it ready must not
// read its entries once per part (a million items in a thousand parts took
// twenty minutes), nor at all once none is left to send.
// What a pass asks before it sends: the first part still to send, the
// walks with parts left, whether a freeze was asked, and how many completed
// walks wait for theirs. Live-query freezes are never resent here.
TEST_F(WalksTest, PartsLeftToSendAndWalksWaitingForTheirFreeze) {
    store.beginWalk("open", "full", std::nullopt, "t1");
    store.beginWalk("none-sent", "full", std::nullopt, "t2");
    store.beginWalk("gap", "full", std::nullopt, "t3");
    store.beginWalk("all-sent", "full", std::nullopt, "t4");
    store.beginWalk("live", "live_query_freeze", std::nullopt, "t5");
    store.beginWalk("frozen", "full", std::nullopt, "t6");
    for (const char* w : {"none-sent", "gap", "all-sent", "live", "frozen"}) store.completeWalk(w, "c");
    store.recordWalkPart("gap", 0, 3, "m0", std::nullopt);
    store.recordWalkPart("gap", 2, 3, "m2", std::nullopt);
    store.recordWalkPart("all-sent", 0, 2, "a0", std::nullopt);
    store.recordWalkPart("all-sent", 1, 2, "a1", std::nullopt);
    store.recordWalkPart("frozen", 0, 1, "f0", std::nullopt);
    store.requestFreeze("frozen", "t7");

    EXPECT_EQ(store.firstUnsentPart("none-sent"), 0);
    EXPECT_EQ(store.firstUnsentPart("gap"), 1);
    EXPECT_EQ(store.firstUnsentPart("all-sent"), 2);
    EXPECT_EQ(store.walksWithUnsentParts(), (std::vector<std::string>{"none-sent", "gap"}));
    EXPECT_TRUE(store.freezeRequested("frozen"));
    EXPECT_FALSE(store.freezeRequested("all-sent"));
    EXPECT_EQ(store.walksNotFrozenCount(), 3);  // none-sent, gap, all-sent
}

TEST_F(WalksTest, FindingReadyWalksDoesNotReadTheSentEntries) {
    constexpr int entries = 5000;
    constexpr int parts = 50;
    std::vector<std::string> ids;
    for (int i = 0; i < entries; ++i) ids.push_back("big-e" + std::to_string(i));
    walkWith("big", ids);
    tool("UPDATE entries SET state = 'verified';");
    for (int p = 0; p < parts; ++p) store.recordWalkPart("big", p, parts, "big-m" + std::to_string(p), std::nullopt);

    std::int64_t instructions = 0;
    sqlite3* handle = StoreTestAccess::database(store)->handle();
    sqlite3_progress_handler(
        handle, 1, [](void* count) { return ++*static_cast<std::int64_t*>(count), 0; }, &instructions);
    EXPECT_EQ(store.walksReadyToFreeze(), std::vector<std::string>{"big"});
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    EXPECT_LT(instructions, entries);

    // An entry still to send holds the walk back, as before.
    tool("UPDATE entries SET state = 'uploaded' WHERE entry_id = 'big-e4321';");
    EXPECT_EQ(store.walksReadyToFreeze(), std::vector<std::string>{});
}

TEST_F(WalksTest, ReadyWalksAreOrderedByTheirFirstSurvivingPart) {
    store.beginWalk("x", "full", std::nullopt, "t");
    store.beginWalk("y", "full", std::nullopt, "t");
    store.recordWalkPart("x", 0, 1, "mx", std::nullopt);
    store.recordWalkPart("y", 0, 1, "my", std::nullopt);
    EXPECT_EQ(store.walksReadyToFreeze(), (std::vector<std::string>{"x", "y"}));
    // Recording x's part again replaces its row, which then comes after y's.
    store.recordWalkPart("x", 0, 1, "mx2", "c");
    EXPECT_EQ(store.walksReadyToFreeze(), (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(tool("SELECT manifest_id, command_id FROM walk_parts WHERE walk_id = 'x';"), "mx2|c\n");

    store.requestFreeze("y", "first");
    store.requestFreeze("y", "second");
    EXPECT_EQ(tool("SELECT walk_id, requested_at FROM walk_freezes;"), "y|first\n");
    EXPECT_EQ(store.walksReadyToFreeze(), std::vector<std::string>{"x"});
}

TEST_F(WalksTest, ManifestRowsGiveTheFreezeItsMembers) {
    walkWith("w", {"ver", "unst", "tfail", "chg", "data", "oos", "decl", "never", "upl"});
    move("ver", {S::declared, S::verified});
    move("unst", {S::declared, S::notFrozen}, R::unstable);
    move("tfail", {S::declared, S::uploaded, S::notFrozen}, R::transferFailed);
    move("chg", {S::declared, S::notFrozen}, R::sourceChangedBeforeTransfer);
    move("data", {S::declared, S::notFrozen}, R::dataless);
    move("oos", {S::declared, S::notFrozen}, R::outOfScope);
    move("decl", {S::declared});
    move("upl", {S::declared, S::uploaded});
    store.transition("never", S::notFrozen, R::unstable, std::nullopt, std::nullopt, "t");  // no manifest id
    store.recordWalkPart("w", 1, 2, "m-1", "cmd-second");
    store.recordWalkPart("w", 0, 2, "m-0", "cmd-first");

    const auto rows = store.walkManifestRows("w");
    EXPECT_EQ(rows.manifestIDs, (std::vector<std::string>{"m-0", "m-1"}));
    EXPECT_EQ(rows.commandID, "cmd-first");
    const std::vector<std::pair<ManifestEntry, Outcome>> expected = {
        {storeEntry("ver"), Outcome::verified()},
        {storeEntry("unst"), Outcome::withheld(WithheldEntry::Reason::unstable)},
        {storeEntry("tfail"), Outcome::withheld(WithheldEntry::Reason::transfer_failed)},
        {storeEntry("chg"), Outcome::withheld(WithheldEntry::Reason::source_changed_before_transfer)},
        {storeEntry("data"), Outcome::notCounted()},
        {storeEntry("oos"), Outcome::notCounted()},
    };
    EXPECT_EQ(rows.members, expected);

    // A row another program spoilt is skipped; a not_frozen row without a
    // reason is no member.
    tool("UPDATE entries SET entry_json = 'garbage' WHERE entry_id = 'ver';"
         "UPDATE entries SET reason = NULL WHERE entry_id = 'data';");
    CollectorStore::Lock held(store.lock());
    const auto after = store.walkManifestRowsLocked(held, "w");
    EXPECT_EQ(after.members.size(), 4u);
    EXPECT_EQ(after.members.front().first.entryId, "unst");

    const auto none = store.walkManifestRowsLocked(held, "nothing");
    EXPECT_TRUE(none.manifestIDs.empty());
    EXPECT_EQ(none.commandID, std::nullopt);
    EXPECT_TRUE(none.members.empty());
}

// The freeze reads a walk back a batch at a time: the batches add up to the
// whole read at every batch size, and the member lines come sorted by their
// bytes (where "e10:" sorts before "e1:", unlike the ids), only of verified
// entries observed present that have a digest.
TEST_F(WalksTest, ManifestRowsReadInBatchesAndSortedMemberLinesMatchTheWholeRead) {
    const std::vector<std::pair<std::string, EntrySpec>> specs = {
        {"e1", EntrySpec{}},
        {"e10", EntrySpec().sha256(std::string(64, 'b'))},
        {"e1-x", EntrySpec{}},
        {"e2", EntrySpec().sha256(std::string(64, '0'))},
        {"gone", EntrySpec().observation("removed")},
        {"nosha", EntrySpec().sha256(std::nullopt)},
        {"unst", EntrySpec{}},
        {"decl", EntrySpec{}},
        {"E9", EntrySpec{}},
    };
    store.beginWalk("w", "full", std::nullopt, "t-w");
    SourceOutput out;
    for (const auto& [id, spec] : specs) out.entries.push_back(storeEntry(id, spec));
    store.recordSource("w", "files", out, "t");
    for (const char* id : {"e1", "e10", "e1-x", "e2", "E9"}) move(id, {S::declared, S::verified});
    // Recorded as left out; verified here so that only their observation or
    // missing digest keeps them from the members.
    tool("UPDATE entries SET state = 'verified', reason = NULL, manifest_id = 'm' WHERE entry_id IN ('gone', 'nosha');");
    move("unst", {S::declared, S::notFrozen}, R::unstable);
    move("decl", {S::declared});
    store.recordWalkPart("w", 0, 1, "m-0", "cmd");

    const auto whole = store.walkManifestRows("w");
    ASSERT_EQ(whole.members.size(), 8u);
    const auto parts = store.walkParts("w");
    EXPECT_EQ(parts.manifestIDs, whole.manifestIDs);
    EXPECT_EQ(parts.commandID, whole.commandID);
    for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        std::vector<std::pair<ManifestEntry, Outcome>> read;
        for (std::int64_t after = -1;;) {
            const auto rows = store.walkManifestRowsAfter("w", after, batch);
            if (rows.empty()) break;
            ASSERT_LE(rows.size(), batch);
            for (const auto& row : rows) {
                EXPECT_GT(row.seq, after);
                read.emplace_back(row.entry, row.outcome);
            }
            after = rows.back().seq;
        }
        EXPECT_EQ(read, whole.members) << "batches of " << batch;
    }

    std::vector<std::string> expected;
    for (const auto& member : FreezePlan::make(whole.members).members)
        expected.push_back(member.entryID + ":" + member.sha256);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> lines;
    FreezePlan::SortedMembersDigest digest;
    store.eachVerifiedMemberLine("w", [&](std::string_view line) {
        lines.emplace_back(line);
        EXPECT_TRUE(digest.add(line));
    });
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(lines.front().substr(0, 4), "E9:a");
    EXPECT_EQ(digest.finish(), FreezePlan::make(whole.members).membersDigest());

    std::size_t none = 0;
    store.eachVerifiedMemberLine("nothing", [&](std::string_view) { ++none; });
    EXPECT_EQ(none, 0u);
    EXPECT_TRUE(store.walkManifestRowsAfter("nothing", -1, 10).empty());
    EXPECT_TRUE(store.walkParts("nothing").manifestIDs.empty());
}

TEST_F(WalksTest, AnAcceptedPartIsRecordedWholeOrNotAtAll) {
    walkWith("w1", {"a", "b", "c", "d"});
    store.storePendingPart({"w1", 0, 1, 7, "m1", "key-1", "{\"signed\":1}", std::nullopt});
    EXPECT_EQ(store.pendingPart("w1")->idempotencyKey, "key-1");
    CollectorStore::PartAcceptance a;
    a.walkID = "w1";
    a.manifestID = "m1";
    a.sequence = 7;
    a.digest = "d7";
    a.entryIDs = {"a", "b", "c", "d"};
    a.held = {0, 9};
    a.outOfScope = {1};
    a.notTransferable = {2};
    a.at = "t";

    // A failing write of the part's row takes everything of the acceptance with it.
    tool("CREATE TRIGGER refuse BEFORE INSERT ON walk_parts BEGIN SELECT RAISE(ABORT, 'full'); END;");
    EXPECT_THROW(store.recordPartAcceptance(a), SQLiteError);
    EXPECT_EQ(StoreTestAccess::metaValue(store, "manifest_sequence"), std::nullopt);
    EXPECT_EQ(store.queueItem("a")->state, S::hashed);
    EXPECT_TRUE(store.pendingPart("w1").has_value());

    tool("DROP TRIGGER refuse;");
    store.recordPartAcceptance(a);
    EXPECT_EQ(StoreTestAccess::metaValue(store, "manifest_sequence"), "7");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "manifest_previous_digest"), "d7");
    EXPECT_EQ(store.queueItem("a")->state, S::verified);
    EXPECT_EQ(store.queueItem("b")->reason, R::outOfScope);
    EXPECT_EQ(store.queueItem("c")->reason, R::notTransferable);
    EXPECT_EQ(store.queueItem("d")->state, S::declared);
    EXPECT_EQ(store.queueItem("d")->manifestID, "m1");
    EXPECT_EQ(store.queueItem("d")->ordinal, 3);
    EXPECT_EQ(store.pendingPart("w1"), std::nullopt);
    EXPECT_EQ(store.walkManifestRows("w1").manifestIDs, std::vector<std::string>{"m1"});
}

// A walk's completion cut short (here a write of the last walk refused, as
// a kill between its writes would leave it) leaves the walk open, never
// completed while the last walk still names the one before it.
TEST_F(WalksTest, AWalksCompletionIsRecordedWholeOrNotAtAll) {
    walkWith("w1", {"a"});
    store.completeWalk("w1", "t-w1-done");
    walkWith("w2", {"b"});
    tool("CREATE TRIGGER refuse BEFORE UPDATE ON meta WHEN NEW.key = 'last_walk_id' BEGIN SELECT RAISE(ABORT, 'cut'); "
         "END;");
    EXPECT_THROW(store.completeWalk("w2", "t-w2-done"), SQLiteError);
    EXPECT_EQ(store.walk("w2")->completedAt, std::nullopt);
    EXPECT_EQ(store.openWalk()->walkID, "w2");
    EXPECT_EQ(store.lastWalk().walkID, "w1");

    tool("DROP TRIGGER refuse;");
    store.completeWalk("w2", "t-w2-done");
    EXPECT_EQ(store.openWalk(), std::nullopt);
    EXPECT_EQ(store.lastWalk(), (CollectorStore::LastWalk{"w2", "t-w2-done"}));
}

TEST_F(WalksTest, APendingPartWrittenInPiecesReadsBackWholeAndATextRowStillReads) {
    store.beginWalk("w1", "full", "cmd-1", "t");
    store.beginWalk("w2", "full", std::nullopt, "t");
    // Pieces of every size, an empty one and bytes beyond ASCII among them.
    std::vector<std::string> pieces = {"{\"body\":", "", std::string(3 << 20, 'x'), "caf\xC3\xA9", "}"};
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    store.storePendingPart({"w1", 2, 5, 8, "m1", "key-1", {}, "cmd-1"}, views);
    const auto kept = store.pendingPart("w1");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->signedText.size(), whole.size());
    EXPECT_TRUE(kept->signedText == whole);
    EXPECT_EQ(kept->part, 2);
    EXPECT_EQ(kept->ofParts, 5);
    EXPECT_EQ(kept->sequence, 8);
    EXPECT_EQ(kept->manifestID, "m1");
    EXPECT_EQ(kept->idempotencyKey, "key-1");
    EXPECT_EQ(kept->commandID, "cmd-1");  // the walk's
    EXPECT_EQ(tool("SELECT length(signed_text) FROM pending_parts WHERE walk_id = 'w1';"),
              std::to_string(whole.size()) + "\n");

    // A row as an older queue wrote it (text, its command id in the row) reads as it did.
    store.storePendingPart({"w2", 0, 1, 9, "m2", "key-2", "{\"old\":\"caf\xC3\xA9\"}", "cmd-row"});
    EXPECT_EQ(tool("SELECT typeof(signed_text) FROM pending_parts WHERE walk_id = 'w2';"), "text\n");
    const CollectorStore::PendingPart old{"w2", 0, 1, 9, "m2", "key-2", "{\"old\":\"caf\xC3\xA9\"}", "cmd-row"};
    EXPECT_EQ(store.pendingPart("w2"), old);

    // A part that cannot be written whole leaves the part kept before it.
    tool("CREATE TRIGGER refuse BEFORE INSERT ON pending_parts BEGIN SELECT RAISE(ABORT, 'full'); END;");
    EXPECT_THROW(store.storePendingPart({"w2", 1, 1, 10, "m3", "key-3", {}, std::nullopt}, views), SQLiteError);
    EXPECT_EQ(store.pendingPart("w2"), old);
    tool("DROP TRIGGER refuse;");
    // Replaced by the next part of its walk.
    store.storePendingPart({"w1", 3, 5, 9, "m4", "key-4", {}, std::nullopt}, {std::string_view("{}")});
    EXPECT_EQ(store.pendingPart("w1")->signedText, "{}");
    EXPECT_EQ(store.pendingPart("w1")->part, 3);
    store.dropPendingPart("w1");
    EXPECT_EQ(store.pendingPart("w1"), std::nullopt);
}

TEST_F(WalksTest, PruningFrozenWalksKeepsQueuedRowsAndEveryCount) {
    walkWith("w1", {"a", "b", "c"});
    walkWith("w2", {"x"});
    move("a", {S::declared, S::verified});
    move("b", {S::declared, S::notFrozen}, R::outOfScope);
    move("c", {S::declared});  // still to upload
    move("x", {S::declared, S::verified});
    const auto counts = store.stateCounts();
    const auto tiers = store.tierStatus();
    const auto backlog = store.tierBacklog();
    EXPECT_EQ(store.pruneFrozenWalks(), 0);  // nothing is frozen yet

    store.storePendingFreeze({"w1", "k", "{}"});
    store.requestFreeze("w1", "t");
    EXPECT_EQ(store.pendingFreeze("w1"), std::nullopt);
    EXPECT_EQ(store.pruneFrozenWalks(), 2);
    EXPECT_EQ(store.pruneFrozenWalks(), 0);
    EXPECT_EQ(tool("SELECT entry_id FROM entries ORDER BY entry_id;"), "c\nx\n");
    EXPECT_EQ(store.entryCount(), 4);
    EXPECT_EQ(store.stateCounts(), counts);
    EXPECT_EQ(store.tierStatus(), tiers);
    EXPECT_EQ(store.tierBacklog(), backlog);
    EXPECT_TRUE(store.walk("w1").has_value());
}

TEST_F(WalksTest, AcknowledgementsKeepTheFirstAndAreMarkedSentOnce) {
    EXPECT_EQ(store.ack("c1"), std::nullopt);
    store.recordAck(CommandAck("c1", "done"));
    store.recordAck(CommandAck("c1", "failed", "second"));  // dropped, no error
    store.recordAck(CommandAck("c2", "refused", "custodian_paused"));
    {
        CollectorStore::Lock held(store.lock());
        store.recordAckLocked(held, CommandAck("c3", "wiping"));
        EXPECT_EQ(store.ackLocked(held, "c3"), CommandAck("c3", "wiping"));
    }
    EXPECT_EQ(store.ack("c1"), CommandAck("c1", "done"));
    EXPECT_EQ(store.unsentAcks(), (std::vector<CommandAck>{CommandAck("c1", "done"),
                                                           CommandAck("c2", "refused", "custodian_paused"),
                                                           CommandAck("c3", "wiping")}));
    store.markAckSent({});
    EXPECT_EQ(store.unsentAcks().size(), 3u);
    store.markAckSent({"c2", "unknown"});
    {
        CollectorStore::Lock held(store.lock());
        store.markAckSentLocked(held, {"c3"});
    }
    EXPECT_EQ(store.unsentAcks(), std::vector<CommandAck>{CommandAck("c1", "done")});
    EXPECT_EQ(tool("SELECT command_id, result, quote(detail), sent FROM command_acks ORDER BY rowid;"),
              "c1|done|NULL|0\nc2|refused|'custodian_paused'|1\nc3|wiping|NULL|1\n");

    // A result that is not text reads as "failed".
    tool("INSERT INTO command_acks VALUES('c4', X'00', 5, 0);");
    EXPECT_EQ(store.ack("c4"), CommandAck("c4", "failed", "5"));
}

TEST_F(WalksTest, PendingActionsKeepOrderCanonicalParametersAndSurviveBadRows) {
    const JSONValue params = JCS::parseText(R"({"kind":"delta","b":[true,null,-3],"a":"é"})");
    store.enqueueAction("c2", "walk", params, "2026-01-01T00:00:02Z");
    store.enqueueAction("c1", "rotate", std::nullopt, "2026-01-01T00:00:01Z");
    store.enqueueAction("c3", "snapshot", std::nullopt, "2026-01-01T00:00:02Z");
    store.enqueueAction("c1", "walk", params, "2026-01-01T00:00:00Z");  // the first stays
    {
        CollectorStore::Lock held(store.lock());
        store.enqueueActionLocked(held, "c4", "scope", JSONValue::object(), "2026-01-01T00:00:03Z");
    }
    EXPECT_EQ(tool("SELECT command_id, type, quote(params) FROM pending_actions ORDER BY rowid;"),
              "c2|walk|'{\"a\":\"é\",\"b\":[true,null,-3],\"kind\":\"delta\"}'\n"
              "c1|rotate|NULL\nc3|snapshot|NULL\nc4|scope|'{}'\n");

    // Rows from another program: parameters that are not strict JSON.
    tool("INSERT INTO pending_actions VALUES('bad1', 'walk', 'not json', '2026-01-01T00:00:04Z'),"
         "('bad2', 'walk', '{\"x\":1.5}', '2026-01-01T00:00:04Z'),"
         "('bad3', 'walk', CAST(X'7BFF' AS TEXT), '2026-01-01T00:00:05Z');");
    using PA = CollectorStore::PendingAction;
    EXPECT_EQ(store.pendingActions(), (std::vector<PA>{
                                          {"c1", "rotate", std::nullopt},
                                          {"c2", "walk", params},
                                          {"c3", "snapshot", std::nullopt},
                                          {"c4", "scope", JSONValue::object()},
                                          {"bad1", "walk", std::nullopt},
                                          {"bad2", "walk", std::nullopt},
                                          {"bad3", "walk", std::nullopt},
                                      }));
    store.removeAction("c2");
    store.removeAction("never-there");
    EXPECT_EQ(store.pendingActions().size(), 6u);
    EXPECT_EQ(store.pendingActions()[1].commandID, "c3");
}

}  // namespace
}  // namespace orvo

