// Entry states, recording a source, moves, mismatches, the queue and its counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// Builds a source output with one default stored entry per id, all in one tier and with no content
// refs. Each entry's stored ref therefore comes from its own locator, which the tests below read
// back as '/home/u/Documents/<id>'.
SourceOutput outputOf(const std::vector<std::string>& ids, Tier tier = Tier::T1) {
    SourceOutput out;
    for (const auto& id : ids) out.entries.push_back(storeEntry(id, EntrySpec().tier(tier)));
    return out;
}

// Members are built in declaration order: the temporary directory first, then the path inside it,
// then a store opened on that path. Keeping the path lets the sqlite tool read or tamper with the
// same file the store holds open.
class EntriesTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    CollectorStore store{path.string()};

    // Runs raw SQL through the external sqlite tool on the store's file and returns its text
    // output, with cells joined by '|' and each row ending in a newline. Tests use it to see
    // columns the store's API does not expose and to write rows the store itself would never
    // write.
    std::string tool(const std::string& sql) { return sqliteTool(path, sql); }
};

TEST_F(EntriesTest, InitialStateFollowsObservationThenFlagsInOrder) {
    using F = EntryFlag;
    // The cases show the order in which the initial state is chosen. A removed observation
    // outranks every flag, then dataless, refused, unstable, oversize and symlink come in turn. A
    // derived flag alone never holds an entry back. For example, dataless plus refused reads as
    // dataless, and unstable plus refused reads as refused.
    struct Case {
        const char* id;
        EntrySpec spec;
        S state;
        std::optional<R> reason;
    } cases[] = {
        {"plain", EntrySpec(), S::hashed, std::nullopt},
        {"derived", EntrySpec().flags({F::derived}), S::hashed, std::nullopt},
        {"removed", EntrySpec().observation("removed").flags({F::dataless, F::unstable}), S::notFrozen, R::notTransferable},
        {"dataless", EntrySpec().flags({F::dataless, F::refused}), S::notFrozen, R::dataless},
        {"refused-unstable", EntrySpec().flags({F::unstable, F::refused}), S::notFrozen, R::refused},
        {"unstable", EntrySpec().flags({F::unstable, F::derived}), S::notFrozen, R::unstable},
        {"oversize-symlink", EntrySpec().flags({F::symlink, F::oversize}), S::notFrozen, R::oversize},
        {"symlink", EntrySpec().flags({F::symlink}), S::notFrozen, R::symlink},
    };
    // All cases go into one source, so a single recordSource sets every initial state at once.
    SourceOutput out;
    for (const auto& c : cases) out.entries.push_back(storeEntry(c.id, c.spec));
    // A walk must exist before a source can be recorded into it; an unknown walk is refused with
    // unknownEntry, as a later test shows.
    store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
    store.recordSource("w", "files", out, "2026-01-01T00:00:01Z");
    for (const auto& c : cases) {
        const auto item = store.queueItem(c.id);
        ASSERT_TRUE(item) << c.id;
        EXPECT_EQ(item->state, c.state) << c.id;
        EXPECT_EQ(item->reason, c.reason) << c.id;
    }
}

TEST_F(EntriesTest, RecordSourceStoresRowsContentRefsAndSequenceAcrossSources) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    SourceOutput mail;
    // m1 has no size, no digest and tier T2, and its content ref comes from contentRefs rather
    // than its mail locator. m3's empty locator leaves no content ref at all.
    mail.entries = {storeEntry("m1", EntrySpec().locator("mail://1").size(std::nullopt).sha256(std::nullopt).tier(Tier::T2)),
                    storeEntry("m2", EntrySpec().locator("mail://2")), storeEntry("m3", EntrySpec().locator(""))};
    // The "other" ref names no entry in this output, and no row appears for it: refs only attach
    // to entries recorded in the same call.
    mail.contentRefs = {{"m1", "/state/staging/m1.eml"}, {"other", "/state/staging/x"}};
    // Files is recorded before mail, so the sequence numbers run 0 to 4 across both sources.
    // Numbering continues within the walk rather than restarting for each source.
    store.recordSource("w", "files", outputOf({"f1", "f2"}), "t1");
    store.recordSource("w", "mail", mail, "t2");

    // quote() tells NULL apart from text. The expected rows show the locator used as ref for f1,
    // f2 and m2, contentRefs overriding it for m1, and NULL for m3's empty locator.
    EXPECT_EQ(tool("SELECT entry_id, seq, tier, quote(size), quote(sha256), state, quote(reason), quote(content_ref), "
                   "updated_at FROM entries ORDER BY seq;"),
              "f1|0|T1|10|'" + std::string(64, 'a') + "'|hashed|NULL|'/home/u/Documents/f1'|t1\n"
              "f2|1|T1|10|'" + std::string(64, 'a') + "'|hashed|NULL|'/home/u/Documents/f2'|t1\n"
              "m1|2|T2|NULL|NULL|hashed|NULL|'/state/staging/m1.eml'|t2\n"
              "m2|3|T1|10|'" + std::string(64, 'a') + "'|hashed|NULL|'mail://2'|t2\n"
              "m3|4|T1|10|'" + std::string(64, 'a') + "'|hashed|NULL|NULL|t2\n");
    // sourcesDone lists sources in the order they were recorded.
    EXPECT_EQ(store.walk("w")->sourcesDone, (std::vector<std::string>{"files", "mail"}));
    // The stored text is the entry's canonical JSON, which Python reads back
    // to the same members.
    const auto json = tool("SELECT entry_json FROM entries WHERE entry_id = 'm1';");
    // The tool appends a newline after the cell, hence the extra "\n" after the canonical text.
    EXPECT_EQ(json, JCS::canonicalString(mail.entries[0].toJSON()) + "\n");
    // entry() decodes the stored JSON back to an entry equal to the one recorded.
    EXPECT_EQ(store.entry("m1"), mail.entries[0]);
    EXPECT_EQ(store.walkEntries("w").size(), 5u);
}

TEST_F(EntriesTest, AContentRefThatIsNotUTF8ReadsBackByteForByte) {
    // The raw path of a walked name that is not UTF-8 (Latin-1 "café"): read
    // back as text it would become U+FFFD and name no file.
    const std::string raw = std::string("/home/u/Documents/caf") + char(0xE9) + ".txt";
    store.beginWalk("w", "full", std::nullopt, "t0");
    SourceOutput out;
    // f1's locator is the replaced spelling; the raw bytes reach the store only through
    // contentRefs.
    out.entries = {storeEntry("f1", EntrySpec().locator("/home/u/Documents/caf\xEF\xBF\xBD.txt")),
                   storeEntry("f2", EntrySpec().locator("/home/u/Documents/plain.txt"))};
    out.contentRefs = {{"f1", raw}};
    store.recordSource("w", "files", out, "t1");
    // The ref must come back as the exact bytes given, not as the locator or a re-encoded text.
    EXPECT_EQ(store.queueItem("f1")->contentRef, raw);
    EXPECT_EQ(store.queueItem("f2")->contentRef, "/home/u/Documents/plain.txt");
    // The queue reading path must also keep the bytes; a limit of -1 means no limit.
    EXPECT_EQ(store.queue({Tier::T1}, {EntryState::hashed}, -1).at(0).contentRef, raw);
}

TEST_F(EntriesTest, ASourceIsRecordedOnceAndAFailingSourceLeavesNothing) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    // A second walk lets the cases try an id that an earlier walk already recorded.
    store.beginWalk("w2", "delta", std::nullopt, "t1");
    store.recordSource("w", "files", outputOf({"a", "b"}), "t");
    // Again: nothing written, no error.
    store.recordSource("w", "files", outputOf({"c"}), "t");
    // The repeated recording of "files" changed nothing: still only a and b.
    EXPECT_EQ(store.entryCount(), 2);

    // sqliteCode is the code the thrown SQLiteError must carry. The value -1 means a
    // CollectorStoreError equal to unknownEntry is expected instead.
    struct Case {
        const char* name;
        std::string walk;
        SourceOutput output;
        int sqliteCode;  // -1: unknownEntry
    } cases[] = {
        {"duplicate within the source", "w", outputOf({"n1", "n2", "n1"}), 19},
        {"id recorded by an earlier source", "w", outputOf({"n1", "a"}), 19},
        {"id recorded by an earlier walk", "w2", outputOf({"n1", "b"}), 19},
        {"walk that does not exist", "nope", outputOf({"n1"}), -1},
    };
    // Every case must leave the count at 2 and no n1. In the first case, n1 and n2 go in before
    // the second n1 fails, so this proves the whole source rolls back. The "b" case in w2 shows
    // that ids are unique across walks, not just within one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLiteError is caught before CollectorStoreError, so each error type reaches its own
        // check.
        try {
            store.recordSource(c.walk, "mail", c.output, "t");
            ADD_FAILURE() << "recorded";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.code(), c.sqliteCode);
        } catch (const CollectorStoreError& e) {
            EXPECT_EQ(c.sqliteCode, -1);
            EXPECT_EQ(e, CollectorStoreError::unknownEntry());
        }
        EXPECT_EQ(store.entryCount(), 2);
        EXPECT_FALSE(store.queueItem("n1"));
    }
    // No failed attempt marks a source done in either walk.
    EXPECT_EQ(store.walk("w")->sourcesDone, std::vector<std::string>{"files"});
    EXPECT_TRUE(store.walk("w2")->sourcesDone.empty());
    // The source stays not done, so a later pass records it.
    store.recordSource("w", "mail", outputOf({"n1", "n2"}), "t");
    EXPECT_EQ(store.queueItem("n2")->walkID, "w");
    EXPECT_EQ(tool("SELECT seq FROM entries WHERE walk_id = 'w' ORDER BY seq;"), "0\n1\n2\n3\n");
}

TEST_F(EntriesTest, AnEntryThatCannotBeEncodedRollsTheSourceBack) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    SourceOutput out = outputOf({"ok"});
    // Integers beyond 2^53 have no canonical JSON form.
    out.entries.push_back(storeEntry("huge", EntrySpec().size(std::int64_t{1} << 60)));
    // "ok" is prepared before "huge" fails, and a count of 0 proves it was rolled back with it.
    // The source is also left not done.
    EXPECT_THROW(store.recordSource("w", "files", out, "t"), JCSError);
    EXPECT_EQ(store.entryCount(), 0);
    EXPECT_TRUE(store.walk("w")->sourcesDone.empty());
}

TEST_F(EntriesTest, TransitionsFollowTheTableAndKeepDeclaredIdentity) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    // Both e and x start out hashed.
    store.recordSource("w", "files", outputOf({"e", "x"}), "t0");

    store.transition("e", S::declared, R::refused, "man-1", 4, "t1");  // a reason for another state is dropped
    auto item = store.queueItem("e");
    EXPECT_EQ(item->state, S::declared);
    EXPECT_EQ(item->reason, std::nullopt);
    EXPECT_EQ(item->manifestID, "man-1");
    EXPECT_EQ(item->ordinal, 4);
    // declared→uploaded→declared is allowed, since the table lets an entry go back from uploaded.
    // The move to notFrozen is allowed too. Passing nullopt for manifest and ordinal keeps man-1
    // and 4, and notFrozen with no reason is stored as not_transferable.
    store.transition("e", S::uploaded, std::nullopt, std::nullopt, std::nullopt, "t2");
    store.transition("e", S::declared, std::nullopt, std::nullopt, std::nullopt, "t3");
    store.transition("e", S::notFrozen, std::nullopt, std::nullopt, std::nullopt, "t4");
    EXPECT_EQ(tool("SELECT state, reason, manifest_id, ordinal, updated_at FROM entries WHERE entry_id = 'e';"),
              "not_frozen|not_transferable|man-1|4|t4\n");

    // Refused moves: not_frozen allows no further move, a move to the current state is refused,
    // hashed cannot skip ahead to verified, and an unknown id gives unknownEntry instead of
    // invalidTransition.
    struct Case {
        std::string id;
        S to;
        std::optional<CollectorStoreError> error;
    } refused[] = {
        {"e", S::declared, CollectorStoreError::invalidTransition("not_frozen", "declared")},
        {"e", S::notFrozen, CollectorStoreError::invalidTransition("not_frozen", "not_frozen")},
        {"x", S::hashed, CollectorStoreError::invalidTransition("hashed", "hashed")},
        {"x", S::verified, CollectorStoreError::invalidTransition("hashed", "verified")},
        {"missing", S::declared, CollectorStoreError::unknownEntry()},
    };
    // A full-table snapshot; equality afterwards shows the refusals wrote nothing, not even
    // updated_at.
    const std::string before = tool("SELECT * FROM entries ORDER BY seq;");
    for (const auto& c : refused) {
        try {
            store.transition(c.id, c.to, std::nullopt, "m", 1, "t9");
            ADD_FAILURE() << c.id << " moved";
        } catch (const CollectorStoreError& e) {
            EXPECT_EQ(e, *c.error) << e.what();
        }
    }
    EXPECT_EQ(tool("SELECT * FROM entries ORDER BY seq;"), before);

    // hashed→notFrozen is allowed, and a reason given here is stored as given.
    store.transition("x", S::notFrozen, R::outOfScope, std::nullopt, std::nullopt, "t5");
    EXPECT_EQ(store.queueItem("x")->reason, R::outOfScope);
}

TEST_F(EntriesTest, TransitionStatementRunsUnderTheCallersLock) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.recordSource("w", "files", outputOf({"e"}), "t0");
    // The Lock taken from store.lock() is passed to every *Locked call as proof that the caller
    // holds it.
    CollectorStore::Lock held(store.lock());
    // Runs the store's own transition statement and parameters straight on the database while the
    // lock is held. This moves e to declared with manifest m and ordinal 2, outside transition().
    StoreTestAccess::db(store).execute(CollectorStore::transitionSQL,
                       CollectorStore::transitionParameters("e", S::declared, std::nullopt, "m", 2, "t1"));
    // The locked variant moves declared→verified; its nullopt manifest and ordinal leave m and 2
    // in place.
    store.transitionLocked(held, "e", S::verified, std::nullopt, std::nullopt, std::nullopt, "t2");
    const auto item = store.queueItemLocked(held, "e");
    EXPECT_EQ(item->state, S::verified);
    EXPECT_EQ(item->manifestID, "m");
    EXPECT_EQ(item->ordinal, 2);
}

TEST_F(EntriesTest, TransportMismatchesCountPerEntryAndInTheCounter) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.recordSource("w", "files", outputOf({"e"}), "t0");
    // Returns e's own count, which rises 1, then 2.
    EXPECT_EQ(store.noteTransportMismatch("e"), 1);
    EXPECT_EQ(store.noteTransportMismatch("e"), 2);
    EXPECT_EQ(store.noteTransportMismatch("missing"), 0);  // the counter still rises
    // The shared counter counts every call, including the one for an unknown id: 1 + 1 + 1 = 3.
    EXPECT_EQ(store.counter("transport_mismatch"), 3);
    {
        CollectorStore::Lock held(store.lock());
        // The locked variant returns e's third mismatch, while the shared counter moves on to 4.
        EXPECT_EQ(store.noteTransportMismatchLocked(held, "e"), 3);
    }
    // A counter another program spoilt starts again; the top of the range stays.
    tool("UPDATE meta SET value = 'x7' WHERE key = 'counter.transport_mismatch';");
    // 'x7' is not a whole number, so the counter reads as zero and this call stores 1.
    store.noteTransportMismatch("e");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "counter.transport_mismatch"), "1");
    // At the largest signed 64-bit value, one more note leaves the value there instead of wrapping
    // negative.
    tool("UPDATE meta SET value = '9223372036854775807' WHERE key = 'counter.transport_mismatch';");
    store.noteTransportMismatch("e");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "counter.transport_mismatch"), "9223372036854775807");
}

TEST_F(EntriesTest, QueueSelectsByTierAndStateInWalkThenRecordingOrder) {
    // Walk ids sort by time (UUID version 7); the older walk comes first.
    store.beginWalk("0190-b", "full", std::nullopt, "t0");
    store.beginWalk("0190-a", "full", std::nullopt, "t1");
    store.recordSource("0190-b", "files", outputOf({"b1", "b2"}, Tier::T1), "t");
    store.recordSource("0190-b", "mail", outputOf({"b3"}, Tier::T3), "t");
    store.recordSource("0190-a", "files", outputOf({"a1", "a2"}, Tier::T2), "t");
    // Afterwards b2 is declared and a2 is uploaded; every other entry stays hashed.
    store.transition("b2", S::declared, std::nullopt, "m", 1, "t");
    store.transition("a2", S::declared, std::nullopt, "m", 1, "t");
    store.transition("a2", S::uploaded, std::nullopt, std::nullopt, std::nullopt, "t");

    auto ids = [&](const std::set<Tier>& tiers, const std::set<S>& states, std::int64_t limit) {
        std::vector<std::string> out;
        for (const auto& item : store.queue(tiers, states, limit)) out.push_back(item.entryID);
        return out;
    };
    using V = std::vector<std::string>;
    const std::set<Tier> all{Tier::T1, Tier::T2, Tier::T3};
    // Walk order first, then sequence within the walk: a1, a2, then b1, b2, b3.
    EXPECT_EQ(ids(all, {S::hashed, S::declared, S::uploaded}, 100), (V{"a1", "a2", "b1", "b2", "b3"}));
    EXPECT_EQ(ids(all, {S::declared, S::uploaded}, 100), (V{"a2", "b2"}));
    EXPECT_EQ(ids({Tier::T1, Tier::T3}, {S::hashed}, 100), (V{"b1", "b3"}));
    // The limit cuts that same order: the first two hashed entries are a1 (walk a) and b1.
    EXPECT_EQ(ids(all, {S::hashed}, 2), (V{"a1", "b1"}));
    EXPECT_EQ(ids(all, {S::hashed}, -1), (V{"a1", "b1", "b3"}));  // negative: no limit
    // A limit of zero returns nothing.
    EXPECT_TRUE(ids(all, {S::hashed}, 0).empty());
    // An empty tier set or state set selects nothing rather than everything.
    EXPECT_TRUE(ids({}, {S::hashed}, 10).empty());
    EXPECT_TRUE(ids(all, {}, 10).empty());

    const auto a2 = store.queue({Tier::T2}, {S::uploaded}, 1);
    ASSERT_EQ(a2.size(), 1u);
    // A queue row is equal to what queueItem returns for the same id.
    EXPECT_EQ(a2[0], store.queueItem("a2"));
    EXPECT_EQ(a2[0].walkID, "0190-a");
    EXPECT_EQ(a2[0].contentRef, "/home/u/Documents/a2");
}

TEST_F(EntriesTest, ContentStillNeededByQueuedEntriesAndOpenWalks) {
    store.beginWalk("done", "full", std::nullopt, "t0");
    store.beginWalk("open", "full", std::nullopt, "t1");
    // Each done-walk entry is moved to a different state below; d-noref has an empty locator and
    // so no content ref.
    SourceOutput doneOut = outputOf({"d-hashed", "d-declared", "d-uploaded", "d-verified", "d-notfrozen"});
    doneOut.entries.push_back(storeEntry("d-noref", EntrySpec().locator("")));
    store.recordSource("done", "files", doneOut, "t");
    store.recordSource("open", "files", outputOf({"o-hashed"}), "t");
    store.transition("d-declared", S::declared, std::nullopt, "m", 0, "t");
    store.transition("d-uploaded", S::declared, std::nullopt, "m", 1, "t");
    store.transition("d-uploaded", S::uploaded, std::nullopt, std::nullopt, std::nullopt, "t");
    store.transition("d-verified", S::declared, std::nullopt, "m", 2, "t");
    store.transition("d-verified", S::verified, std::nullopt, std::nullopt, std::nullopt, "t");
    store.transition("d-notfrozen", S::notFrozen, R::outOfScope, std::nullopt, std::nullopt, "t");
    store.transition("d-noref", S::declared, std::nullopt, "m", 3, "t");
    // Completing "done" leaves only "open" as an open walk.
    store.completeWalk("done", "t2");

    // Expected: the declared and uploaded entries of the completed walk, plus every entry of the
    // open walk. Hashed, verified and not_frozen entries of the completed walk drop out, and
    // d-noref has no ref to give. The order is not fixed, hence the sort.
    auto refs = store.contentRefsInUse();
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"/home/u/Documents/d-declared", "/home/u/Documents/d-uploaded",
                                              "/home/u/Documents/o-hashed"}));
}

TEST_F(EntriesTest, CountsBacklogAndStatusOfTheQueue) {
    // On an empty store stateCounts is empty, but tierBacklog and tierStatus list all three tiers
    // with zeros.
    EXPECT_TRUE(store.stateCounts().empty());
    const CollectorStore::TierBacklog zero{};
    EXPECT_EQ(store.tierBacklog(), (std::map<Tier, CollectorStore::TierBacklog>{
                                       {Tier::T1, zero}, {Tier::T2, zero}, {Tier::T3, zero}}));
    EXPECT_EQ(store.tierStatus().size(), 3u);

    store.beginWalk("w", "full", std::nullopt, "t0");
    SourceOutput out;
    // T1 holds a (size 100), b (no size) and e (refused, so not_frozen). T3 holds c (7) and d (5).
    out.entries = {storeEntry("a", EntrySpec().size(100).tier(Tier::T1)), storeEntry("b", EntrySpec().size(std::nullopt).tier(Tier::T1)),
                   storeEntry("c", EntrySpec().size(7).tier(Tier::T3)), storeEntry("d", EntrySpec().size(5).tier(Tier::T3)),
                   storeEntry("e", EntrySpec().size(9).tier(Tier::T1).flags({EntryFlag::refused}))};
    store.recordSource("w", "files", out, "t");
    store.transition("c", S::declared, std::nullopt, "m", 0, "t");
    store.transition("d", S::declared, std::nullopt, "m", 1, "t");
    store.transition("d", S::verified, std::nullopt, std::nullopt, std::nullopt, "t");

    using B = CollectorStore::TierBacklog;
    // The backlog counts hashed and declared entries but not verified or not_frozen ones. T1
    // counts a and b, with size 100 because b's missing size adds nothing. T3 counts only the
    // declared c, with size 7.
    EXPECT_EQ(store.tierBacklog(), (std::map<Tier, B>{{Tier::T1, {2, 100}}, {Tier::T2, {0, 0}}, {Tier::T3, {1, 7}}}));
    using TS = CollectorStore::TierStatus;
    // With these rows T1 reads 0, 2, 1 (two hashed, one refused) and T3 reads 1, 1, 0 (d verified,
    // c declared).
    EXPECT_EQ(store.tierStatus(), (std::map<Tier, TS>{{Tier::T1, {0, 2, 1}}, {Tier::T2, {0, 0, 0}}, {Tier::T3, {1, 1, 0}}}));
    // Keys are state names, and not_frozen is joined with its reason by a slash.
    EXPECT_EQ(store.stateCounts(), (std::map<std::string, std::int64_t>{
                                       {"hashed", 2}, {"declared", 1}, {"verified", 1}, {"not_frozen/refused", 1}}));
    EXPECT_EQ(store.entryCount(), 5);
    // The locked variants give the same numbers under the caller's lock.
    CollectorStore::Lock held(store.lock());
    EXPECT_EQ(store.entryCountLocked(held), 5);
    EXPECT_EQ(store.tierBacklogLocked(held).at(Tier::T1), (B{2, 100}));
}

// A move without reading the row first: made exactly when the table allows it
// (and from the named state only, when one is named), else nothing changes.
TEST_F(EntriesTest, AMoveIsMadeExactlyWhenTheTableAndTheNamedStartAllowIt) {
    struct Case {
        S start;
        S to;
        std::optional<S> from;
        bool moved;
    };
    // For example, hashed→declared named from declared is refused because the row is hashed, and
    // uploaded→uploaded is refused as a move to the same state. Neither verified nor not_frozen
    // accepts any move in these cases.
    const Case cases[] = {
        {S::hashed, S::declared, std::nullopt, true},    {S::hashed, S::uploaded, std::nullopt, false},
        {S::hashed, S::declared, S::declared, false},    {S::declared, S::uploaded, S::declared, true},
        {S::uploaded, S::uploaded, S::declared, false},  {S::uploaded, S::declared, S::uploaded, true},
        {S::declared, S::declared, S::uploaded, false},  {S::declared, S::verified, std::nullopt, true},
        {S::uploaded, S::notFrozen, std::nullopt, true}, {S::verified, S::declared, std::nullopt, false},
        {S::notFrozen, S::verified, std::nullopt, false}, {S::verified, S::notFrozen, std::nullopt, false},
    };
    std::vector<std::string> ids;
    // One entry per case, so each case starts from its own row.
    for (std::size_t i = 0; i < std::size(cases); ++i) ids.push_back("m" + std::to_string(i));
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.recordSource("w", "files", outputOf(ids), "t0");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        tool("UPDATE entries SET state = '" + std::string(text(cases[i].start)) + "' WHERE entry_id = '" + ids[i] + "';");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(text(c.start)) + " -> " + std::string(text(c.to)));
        const auto before = store.queueItem(ids[i]);
        bool moved = false;
        {
            CollectorStore::Lock held(store.lock());
            // Returns whether the row changed. Every case passes the same reason, manifest m9 and
            // ordinal 5, so a move shows in all three.
            moved = store.moveLocked(held, ids[i], c.to, NotFrozenReason::transferFailed, "m9", 5, "t1", c.from);
        }
        EXPECT_EQ(moved, c.moved);
        const auto after = store.queueItem(ids[i]);
        ASSERT_TRUE(after);
        if (c.moved) {
            EXPECT_EQ(after->state, c.to);
            EXPECT_EQ(after->manifestID, "m9");
            EXPECT_EQ(after->ordinal, 5);
            // The reason is kept only when the target state is notFrozen.
            EXPECT_EQ(after->reason, c.to == S::notFrozen ? std::optional(NotFrozenReason::transferFailed) : std::nullopt);
        } else {
            // An unmade move leaves the whole item exactly as before.
            EXPECT_EQ(after, before);
        }
    }
    CollectorStore::Lock held(store.lock());
    // An unknown id returns false rather than throwing.
    EXPECT_FALSE(store.moveLocked(held, "absent", S::declared, std::nullopt, std::nullopt, std::nullopt, "t1"));
}

TEST_F(EntriesTest, HostileRowsReadAsThePartSaysAndLoseNothing) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.recordSource("w", "files", outputOf({"good"}), "t");
    // Rows written by another program: unknown tier and state, text that is
    // not an entry, invalid UTF-8, and cells of the wrong type.
    tool("INSERT INTO entries(entry_id, walk_id, seq, tier, size, sha256, state, reason, entry_json, updated_at) VALUES"
         "('t9', 'w', 1, 'T9', 5, NULL, 'hashed', NULL, 'not json', 't'),"
         "('bogus', 'w', 2, 'T1', 'big', NULL, 'bogus', 'whatever', '{}', 't'),"
         "('badutf', 'w', 3, 'T2', 1, NULL, 'declared', NULL, CAST(X'7B22FF' AS TEXT), 't'),"
         "('blob', 'w', 4, X'5431', 1.9, X'00', 'hashed', NULL, X'7B7D', 't'),"
         "(CAST(X'62FF' AS TEXT), 'w', 5, 'T1', NULL, NULL, 'hashed', X'37', '[]', 't');");
    // A raw snapshot, compared after the only write this test makes.
    const std::string before = tool("SELECT * FROM entries ORDER BY seq;");

    auto t9 = store.queueItem("t9");
    ASSERT_TRUE(t9);
    // A tier text the store does not know reads as T3.
    EXPECT_EQ(t9->tier, Tier::T3);
    auto bogus = store.queueItem("bogus");
    // An unknown state reads as hashed with no reason.
    EXPECT_EQ(bogus->state, S::hashed);
    EXPECT_EQ(bogus->reason, std::nullopt);
    EXPECT_EQ(bogus->size, std::nullopt);  // text is never parsed
    auto blob = store.queueItem("blob");
    EXPECT_EQ(blob->tier, Tier::T3);
    EXPECT_EQ(blob->size, 1);  // a real number truncated
    // A blob digest reads as none.
    EXPECT_EQ(blob->sha256, std::nullopt);

    // Rows whose JSON does not decode to an entry read as none, whatever else the row holds.
    for (const char* id : {"t9", "bogus", "badutf", "blob"}) EXPECT_EQ(store.entry(id), std::nullopt) << id;
    // walkEntries skips every undecodable row, leaving only "good".
    const auto entries = store.walkEntries("w");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entryId, "good");
    // Only rows whose tier and state are among the raw names are selected.
    std::vector<std::string> queued;
    for (const auto& item : store.queue({Tier::T1, Tier::T2, Tier::T3}, {S::hashed, S::declared}, 100))
        queued.push_back(item.entryID);
    // Selection compares the stored tier and state text. This excludes t9, the blob-tier row and
    // bogus, and keeps badutf and the last row, which has text tier T1.
    EXPECT_EQ(queued, (std::vector<std::string>{"good", "badutf", "b\xEF\xBF\xBD"}));
    EXPECT_EQ(store.tierBacklog().at(Tier::T3), (CollectorStore::TierBacklog{0, 0}));  // T9 and a blob tier skipped
    EXPECT_EQ(store.tierStatus().at(Tier::T1), (CollectorStore::TierStatus{0, 2, 0}));  // 'bogus' state skipped
    // Counts group the raw text, so an unknown state and reason form their own key.
    EXPECT_EQ(store.stateCounts().at("bogus/whatever"), 1);
    EXPECT_EQ(store.stateCounts().at("hashed"), 4);  // a blob reason is not text
    // An unknown stored state reads as hashed, so the table decides from there.
    store.transition("bogus", S::declared, std::nullopt, "m", 0, "t");
    // All six rows survive; the only change to the table is that one transition.
    EXPECT_EQ(store.entryCount(), 6);
    EXPECT_NE(tool("SELECT * FROM entries ORDER BY seq;"), before);
    EXPECT_EQ(tool("SELECT COUNT(*) FROM entries;"), "6\n");
}

TEST_F(EntriesTest, SequenceAtTheTopOfTheRangeFailsInsteadOfWrapping) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    // Seeds a row at the largest signed 64-bit sequence, so the next number cannot be formed.
    tool("INSERT INTO entries(entry_id, walk_id, seq, tier, state, entry_json, updated_at) "
         "VALUES('top', 'w', 9223372036854775807, 'T1', 'hashed', '{}', 't');");
    try {
        // Recording must throw rather than wrap. Afterwards nothing is added and the source stays
        // not done.
        store.recordSource("w", "files", outputOf({"next"}), "t");
        ADD_FAILURE() << "recorded past the largest sequence number";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 13);
    }
    EXPECT_EQ(store.entryCount(), 1);
    EXPECT_TRUE(store.walk("w")->sourcesDone.empty());
}

// A child records source "a", then is killed with SIGKILL while it records
// source "b". Afterwards "b" is either complete and done, or absent and not
// done; the walk then resumes source by source.
TEST(EntriesCrashTest, KillDuringRecordSourceLeavesAllOrNothingAndTheWalkResumes) {
    // Source b is large enough that recording it takes time and spills uncommitted pages into the
    // -wal file, giving the kill points room to land.
    constexpr int bigCount = 12000;
    // Kill points: right after the child reports a, 20 ms later, once the -wal file passes 1 MiB,
    // and after the child reports b finished.
    enum class When { atOnce, after20ms, whenTheLogGrows, afterItsCommit };
    for (When when : {When::atOnce, When::after20ms, When::whenTheLogGrows, When::afterItsCommit}) {
        SCOPED_TRACE(static_cast<int>(when));
        TempDir dir;
        const auto path = (dir / "queue.sqlite").string();
        {
            CollectorStore store(path);
            store.beginWalk("w", "full", std::nullopt, "t0");
        }
        // The child writes 'A' before recording b and 'B' after it returns.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, any exception exits with code 3, and _exit skips the parent's destructors
        // and atexit handlers.
        if (child == 0) {
            ::close(ready[0]);
            try {
                CollectorStore store(path);
                SourceOutput a;
                for (int i = 0; i < 10; ++i) a.entries.push_back(storeEntry("a" + std::to_string(i)));
                store.recordSource("w", "a", a, "t");
                SourceOutput b;
                for (int i = 0; i < bigCount; ++i) b.entries.push_back(storeEntry("b" + std::to_string(i)));
                (void)!::write(ready[1], "A", 1);
                store.recordSource("w", "b", b, "t");
                (void)!::write(ready[1], "B", 1);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        // Blocking for 'A' guarantees source a is committed before any kill.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'A');
        if (when == When::after20ms) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (when == When::whenTheLogGrows) {
            // Uncommitted pages spill into the log while the transaction runs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Polls every millisecond for up to 60 seconds; if the log never grows, the kill still
            // happens at the deadline.
            struct stat st {};
            while (std::chrono::steady_clock::now() < deadline &&
                   !(::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 1024 * 1024))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool finished = false;
        if (when == When::afterItsCommit) {
            // In the last mode the kill waits until the child reports b finished.
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
            finished = c == 'B';
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The parent closed its write end and the child is dead, so read returns 1 only if 'B' was
        // written, else 0 at end of file.
        if (!finished) finished = ::read(ready[0], &c, 1) == 1;  // "B": the child got to the end
        ::close(ready[0]);

        // Reopening the file lets the store recover from the killed connection before anything is
        // read.
        CollectorStore store(path);
        const auto walk = store.walk("w");
        ASSERT_TRUE(walk);
        const std::int64_t bRows =
            std::stoll(sqliteTool(path, "SELECT COUNT(*) FROM entries WHERE entry_id LIKE 'b%';"));
        const bool bDone = std::find(walk->sourcesDone.begin(), walk->sourcesDone.end(), "b") != walk->sourcesDone.end();
        // Source b is all or nothing, never partly present.
        EXPECT_TRUE(bRows == 0 || bRows == bigCount) << bRows;
        // The done mark is committed together with b's rows.
        EXPECT_EQ(bDone, bRows == bigCount);
        EXPECT_EQ(walk->sourcesDone.front(), "a");
        if (when == When::whenTheLogGrows && !finished) {
            EXPECT_EQ(bRows, 0);  // killed inside the transaction
        }
        if (when == When::afterItsCommit) {
            EXPECT_EQ(bRows, bigCount);  // a committed source survives the kill
        }

        // Resume: only the sources not done run again.
        for (const std::string source : {"a", "b", "c"}) {
            if (std::find(walk->sourcesDone.begin(), walk->sourcesDone.end(), source) != walk->sourcesDone.end())
                continue;
            SourceOutput out;
            const int n = source == "b" ? bigCount : 3;
            for (int i = 0; i < n; ++i) out.entries.push_back(storeEntry(source + std::to_string(i)));
            store.recordSource("w", source, out, "t");
        }
        EXPECT_EQ(store.walk("w")->sourcesDone, (std::vector<std::string>{"a", "b", "c"}));
        // 10 + 12000 + 3 rows = 13 + bigCount, and sequence numbers run 0 to 12012 with no
        // duplicate or gap, even after a rolled-back b.
        EXPECT_EQ(sqliteTool(path, "SELECT COUNT(*), COUNT(DISTINCT seq), MIN(seq), MAX(seq) FROM entries;"),
                  std::to_string(13 + bigCount) + "|" + std::to_string(13 + bigCount) + "|0|" +
                      std::to_string(12 + bigCount) + "\n");
        EXPECT_EQ(sqliteTool(path, "PRAGMA integrity_check;"), "ok\n");
    }
}

// A source recorded piecemeal counts as not done until it is finished; the
// next run's attempt (here a store opened afresh on the same file, as after a
// kill) drops what the cut-short attempt wrote, and so does a source recorded
// whole; a finished source is never begun again.
TEST_F(EntriesTest, ASourceRecordedPiecemealIsDoneOnlyWhenFinishedAndACutShortOneIsDropped) {
    // Lists the walk's decodable entry ids in recording order.
    const auto ids = [](CollectorStore& s) {
        std::vector<std::string> out;
        for (const auto& e : s.walkEntries("w")) out.push_back(e.entryId);
        return out;
    };
    store.beginWalk("w", "full", std::nullopt, "t0");
    // Mail is recorded whole first, taking sequence 0.
    store.recordSource("w", "mail", outputOf({"m1"}), "t");
    // beginSource returns true when the source is not yet done.
    ASSERT_TRUE(store.beginSource("w", "files"));
    store.appendSourceEntries("w", outputOf({"a1", "a2"}).entries, {}, "t");
    store.appendSourceEntries("w", outputOf({"a3"}).entries, {{"a3", "/raw/\xff"}}, "t");
    // Appending rows does not mark files done; only finishing would.
    EXPECT_EQ(store.walk("w")->sourcesDone, std::vector<std::string>{"mail"});
    EXPECT_EQ(ids(store), (std::vector<std::string>{"m1", "a1", "a2", "a3"}));
    // The store is closed first, so the dump holds the cut-short state.
    store.close();

    struct Next {
        const char* name;
        std::function<void(CollectorStore&)> run;
        std::vector<std::string> entries;
        std::vector<std::string> done;
    };
    // Each case below restores this dump into a fresh file, with the main, -wal and -shm files
    // removed, as a new run would find it.
    const std::string kept = tool(".dump");
    const std::vector<Next> nexts = {
        {"the source walked again",
         [](CollectorStore& s) {
             // Beginning again drops a1 to a3. After finishSource, beginSource returns false, and
             // a second finishSource is harmless.
             ASSERT_TRUE(s.beginSource("w", "files"));
             s.appendSourceEntries("w", outputOf({"b1"}).entries, {}, "t");
             s.finishSource("w", "files");
             EXPECT_FALSE(s.beginSource("w", "files"));
             s.finishSource("w", "files");
         },
         {"m1", "b1"},
         {"mail", "files"}},
        {"another source recorded whole",
         [](CollectorStore& s) { s.recordSource("w", "notes", outputOf({"n1"}), "t"); },
         {"m1", "n1"},
         {"mail", "notes"}},
    };
    for (const Next& next : nexts) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
        tool(kept);
        CollectorStore reopened(path.string());
        next.run(reopened);
        EXPECT_EQ(ids(reopened), next.entries) << next.name;
        EXPECT_EQ(reopened.walk("w")->sourcesDone, next.done) << next.name;
        // Recording numbers stay consecutive, so a walk reads back in order.
        EXPECT_EQ(tool("SELECT group_concat(seq) FROM (SELECT seq FROM entries ORDER BY seq);"), "0,1\n") << next.name;
        reopened.completeWalk("w", "t1");
        // Completing the walk removes its recorded-mark meta key.
        EXPECT_EQ(StoreTestAccess::metaValue(reopened, CollectorStore::recordedMarkKey("w")), std::nullopt) << next.name;
    }
    CollectorStore reopened(path.string());
    // Both calls refuse a walk that does not exist.
    EXPECT_THROW(reopened.beginSource("nowalk", "files"), CollectorStoreError);
    EXPECT_THROW(reopened.appendSourceEntries("nowalk", outputOf({"x"}).entries, {}, "t"), CollectorStoreError);
}

// A walk reads back a batch at a time in recording order: every row with its
// number, a row that does not decode as none; a range of numbers gives the
// entries that decode.
TEST_F(EntriesTest, AWalkReadsBackInBatchesInRecordingOrder) {
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.beginWalk("other", "full", std::nullopt, "t0");
    store.recordSource("w", "files", outputOf({"e0", "e1", "e2", "e3", "e4"}), "t");
    store.recordSource("other", "files", outputOf({"o0"}), "t");
    // A row whose JSON cannot decode takes sequence 5, so mail's e6 gets 6 after it.
    tool("INSERT INTO entries(entry_id, walk_id, seq, tier, state, entry_json, updated_at) "
         "VALUES('junk', 'w', 5, 'T1', 'hashed', 'not json', 't');");
    store.recordSource("w", "mail", outputOf({"e6"}), "t");

    std::vector<std::vector<std::string>> batches;
    // Starting before 0 makes the first batch begin at sequence 0.
    std::int64_t after = -1;
    for (;;) {
        // Returns up to three rows with a sequence above `after`. Undecodable rows come back with
        // no entry, so `after` still moves past them; an empty batch ends the loop.
        const auto rows = store.walkEntriesAfter("w", after, 3);
        if (rows.empty()) break;
        auto& batch = batches.emplace_back();
        for (const auto& row : rows) {
            batch.push_back(std::to_string(row.seq) + ":" + (row.entry ? row.entry->entryId : "-"));
            after = row.seq;
        }
    }
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                           {"0:e0", "1:e1", "2:e2"}, {"3:e3", "4:e4", "5:-"}, {"6:e6"}}));
    std::vector<std::string> between;
    // The range includes both ends: 4 to 6 covers e4, the junk row and e6, and the junk row gives
    // nothing.
    for (const auto& e : store.walkEntriesBetween("w", 4, 6)) between.push_back(e.entryId);
    EXPECT_EQ(between, (std::vector<std::string>{"e4", "e6"}));
    // The count includes the undecodable row (7) and excludes other walks; an unknown walk counts
    // 0.
    EXPECT_EQ(store.walkEntryCount("w"), 7);
    EXPECT_EQ(store.walkEntryCount("none"), 0);
}

}  // namespace
}  // namespace orvo
