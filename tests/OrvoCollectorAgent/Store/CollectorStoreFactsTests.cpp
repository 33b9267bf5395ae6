// The named facts behind the store's typed methods: each is written as the
// text earlier versions wrote under the same name, so a state folder of an
// earlier version reads the same, and damaged values read as documented.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::sqliteTool;
using test::TempDir;
using Flag = CollectorStore::PauseFlag;
using Text = CollectorStore::PauseText;

// Each test gets a fresh temporary folder and a store opened on queue.sqlite inside it. The
// helpers reach the same file through the sqlite tool as a second reader, so they see only what
// the store has committed.
class CollectorStoreFactsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    // Declared after dir and path, so member initialisation order ensures the folder and path
    // exist before the store opens the file.
    CollectorStore store{path.string()};

    // The meta rows besides the schema version, as another reader sees them.
    std::string rows() {
        // Gives one "key=value" line per row, sorted by key and each ending in a newline, or the
        // empty string when no rows remain. That is why the cleared cases expect "". Leaving out
        // schema_version keeps the comparison to the facts alone.
        return sqliteTool(path, "SELECT key || '=' || value FROM meta WHERE key <> 'schema_version' ORDER BY key;");
    }
    // Keeps schema_version so the store can still read its schema between cases, while every fact
    // row is removed.
    void clear() { sqliteTool(path, "DELETE FROM meta WHERE key <> 'schema_version';"); }
};

TEST_F(CollectorStoreFactsTest, EachWriteLeavesTheTextEarlierVersionsWrote) {
    // Each case pairs the calls made through the store with the whole text the meta table must
    // hold afterwards.
    struct Case {
        const char* name;
        std::function<void(CollectorStore&)> write;
        const char* rows;
    };
    const std::vector<Case> cases = {
        {"custodian pause", [](CollectorStore& s) { s.setPauseFlag(Flag::custodianPaused, true); }, "custodian_paused=1\n"},
        {"firm pause lifted", [](CollectorStore& s) { s.setPauseFlag(Flag::firmPaused, false); }, "firm_paused=0\n"},
        {"revoked", [](CollectorStore& s) { s.markRevoked(); }, "revoked=1\n"},
        {"portal pause",
         [](CollectorStore& s) {
             s.setPauseText(Text::portalPauseID, "p-7");
             s.setPauseFlag(Flag::portalPaused, true);
         },
         "portal_pause_id=p-7\nportal_paused=1\n"},
        {"reported state", [](CollectorStore& s) { s.setPauseFlag(Flag::reportedCustodianPaused, false); },
         "reported_custodian_paused=0\n"},
        {"firm reason", [](CollectorStore& s) { s.setPauseText(Text::firmPauseReason, "audit"); },
         "firm_pause_reason=audit\n"},
        {"pending change", [](CollectorStore& s) { s.setPauseText(Text::pendingStateChange, "{}"); },
         "pending_state_change={}\n"},
        {"policy", [](CollectorStore& s) { s.setPolicyText("{\"max_parallel\":2}"); }, "policy={\"max_parallel\":2}\n"},
        {"clock offset", [](CollectorStore& s) { s.setServerClockOffset(-3); }, "server_clock_offset_s=-3\n"},
        {"scope awaiting", [](CollectorStore& s) { s.recordScopeAwaiting({2, "d2"}); },
         "scope_awaiting.digest=d2\nscope_awaiting.version=2\nscope_version_of.d2=2\n"},
        {"scope awaiting cleared",
         [](CollectorStore& s) {
             // Recording and then clearing shows that clearing removes only the scope_awaiting
             // pair, since scope_version_of.d2 remains.
             s.recordScopeAwaiting({2, "d2"});
             s.clearScopeAwaiting();
         },
         // The version of a digest met waiting outlives the wait: an
         // acceptance of a replaced scope's digest names its version.
         "scope_version_of.d2=2\n"},
        {"agent start failure", [](CollectorStore& s) { s.recordAgentStartFailure("no server"); },
         "agent.start_failure=no server\n"},
        {"agent start failure cleared",
         [](CollectorStore& s) {
             s.recordAgentStartFailure("no server");
             s.clearAgentStartFailure();
         },
         ""},
        {"live prioritised", [](CollectorStore& s) { s.setLivePrioritised("/home/u/a"); }, "live.prioritised=/home/u/a\n"},
        {"sleep and wake",
         [](CollectorStore& s) {
             s.recordSleep("2026-01-01T00:00:00.000Z");
             s.recordWake("2026-01-01T01:00:00.000Z");
         },
         "counter.sleeps=1\npower.slept_at=2026-01-01T00:00:00.000Z\npower.woke_at=2026-01-01T01:00:00.000Z\n"},
        {"journal, whole scope",
         [](CollectorStore& s) {
             // The journal record is written and read only under the store's lock, and the held
             // Lock is passed in to show the caller has it.
             CollectorStore::Lock held(s.lock());
             // Passes the whole-scope flag, no pending folders and event id 42, so the rows hold
             // full=1 and no pending row.
             s.writeFileEventRecordLocked(held, true, std::nullopt, 42);
         },
         "fsevents.full=1\nfsevents.last_event_id=42\n"},
        {"journal, folders, event id kept",
         [](CollectorStore& s) {
             CollectorStore::Lock held(s.lock());
             s.writeFileEventRecordLocked(held, true, std::nullopt, 42);
             // This write passes no event id, yet 42 stays. The false flag removes the
             // fsevents.full row rather than writing 0.
             s.writeFileEventRecordLocked(held, false, "[\"/a\"]", std::nullopt);
         },
         "fsevents.last_event_id=42\nfsevents.pending=[\"/a\"]\n"},
    };
    // All cases share one store and file. clear() before each case keeps earlier rows out, and
    // SCOPED_TRACE names the case that fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        c.write(store);
        EXPECT_EQ(rows(), c.rows);
    }
}

TEST_F(CollectorStoreFactsTest, ValuesOfAnEarlierVersionOrDamagedOnesReadAsDocumented) {
    // Rows are written straight into meta, bypassing the store, so the reads below must parse raw
    // text such as 'yes' for a flag and 'x' for a count.
    sqliteTool(path, "INSERT INTO meta VALUES('manifest_sequence', '7'), ('manifest_previous_digest', 'd7'),"
                     "('last_walk_id', 'w1'), ('last_walk_completed_at', 't1'), ('firm_paused', '1'),"
                     "('custodian_paused', 'yes'), ('revoked', '0'), ('server_clock_offset_s', '12'),"
                     "('counter.transport_mismatch', '3'), ('counter.sleeps', 'x'),"
                     "('fsevents.full', '1'), ('fsevents.last_event_id', '9'), ('policy', '{}');");
    // The sequence '7' and the previous digest 'd7' read back together as one chain head.
    EXPECT_EQ(store.chainHead(), (CollectorStore::ChainHead{7, "d7"}));
    EXPECT_EQ(store.lastWalk(), (CollectorStore::LastWalk{"w1", "t1"}));
    EXPECT_TRUE(store.pauseFlag(Flag::firmPaused));
    EXPECT_FALSE(store.pauseFlag(Flag::custodianPaused));  // only "1" sets a flag
    EXPECT_FALSE(store.revoked());
    EXPECT_EQ(store.serverClockOffset(), 12);
    EXPECT_EQ(store.transportMismatchCount(), 3);
    // No row was inserted for this counter, so it reads as zero.
    EXPECT_EQ(store.outOfScopeDiscrepancyCount(), 0);
    EXPECT_EQ(store.policyText(), "{}");
    // Neither a sleep nor a wake time was stored, and the 'x' count reads as 0.
    EXPECT_EQ(store.sleepMarks(), (CollectorStore::SleepMarks{std::nullopt, std::nullopt, 0}));
    store.recordSleep("s");
    // The 'x' count reads as 0, so one recorded sleep gives 1.
    EXPECT_EQ(store.sleepMarks().sleeps, 1);  // a count that is not an integer starts again
    {
        CollectorStore::Lock held(store.lock());
        // The event id comes back as the text "9", with no pending folders and full true from '1'.
        EXPECT_EQ(store.fileEventRecordLocked(held), (CollectorStore::FileEventRecord{true, std::nullopt, "9"}));
    }

    // Neither 'seven' nor '1e3' is a plain integer, so each reads as 0, while the digest beside
    // the sequence still reads d7.
    sqliteTool(path, "UPDATE meta SET value = 'seven' WHERE key = 'manifest_sequence';"
                     "UPDATE meta SET value = '1e3' WHERE key = 'server_clock_offset_s';");
    EXPECT_EQ(store.chainHead(), (CollectorStore::ChainHead{0, "d7"}));
    EXPECT_EQ(store.serverClockOffset(), 0);
    // With every fact row gone, each read falls back to its empty value: a default chain head and
    // last walk, no policy text and no start failure.
    clear();
    EXPECT_EQ(store.chainHead(), CollectorStore::ChainHead{});
    EXPECT_EQ(store.lastWalk(), CollectorStore::LastWalk{});
    EXPECT_EQ(store.policyText(), std::nullopt);
    EXPECT_EQ(store.agentStartFailure(), std::nullopt);
    // Text with an apostrophe and spaces reads back unchanged.
    store.recordAgentStartFailure("The collector's settings name no server.");
    EXPECT_EQ(store.agentStartFailure(), "The collector's settings name no server.");
}

// The pause state read at once says what each flag and text read alone
// says, whatever the stored text (only "1" sets a flag).
TEST_F(CollectorStoreFactsTest, ThePauseStateReadAtOnceMatchesEachReadAlone) {
    // Each string is spliced after VALUES as (key, value) rows. The empty one inserts nothing, so
    // the first pass checks a state with every fact absent. The last set uses 'true', '01' and an
    // empty reason to show that only "1" sets a flag.
    const std::vector<std::string> stored{
        "",
        "('firm_paused', '1'), ('firm_pause_reason', 'audit'), ('revoked', '0')",
        "('custodian_paused', '1'), ('portal_paused', 'yes'), ('portal_pause_id', 'p1'), ('revoked', '1')",
        "('custodian_paused', 'true'), ('firm_paused', '01'), ('portal_paused', '1'), ('firm_pause_reason', '')",
    };
    for (const auto& values : stored) {
        clear();
        // An INSERT with no rows after VALUES would be invalid SQL, hence the guard.
        if (!values.empty()) sqliteTool(path, "INSERT INTO meta VALUES" + values + ";");
        const CollectorStore::PauseState alone{store.pauseFlag(Flag::custodianPaused), store.pauseFlag(Flag::firmPaused),
                                               store.revoked(), store.pauseFlag(Flag::portalPaused),
                                               store.pauseText(Text::firmPauseReason),
                                               store.pauseText(Text::portalPauseID)};
        // The combined read is compared with the six single reads in the order custodian, firm,
        // revoked, portal, firm reason and portal id.
        EXPECT_EQ(store.pauseState(), alone) << values;
    }
    // After the loop the last row set is still stored, and its portal_paused is '1'.
    EXPECT_TRUE(store.pauseState().portalPaused);
}

// A pending custodian change is dropped only while it is the one read:
// another task's newer record stays.
TEST_F(CollectorStoreFactsTest, APendingChangeIsDroppedOnlyWhileItIsTheOneRead) {
    store.setPauseText(Text::pendingStateChange, "first");
    // The stored text is "first", so the condition "older" does not match and the record stays.
    EXPECT_FALSE(store.dropPendingStateChangeIf("older"));
    EXPECT_EQ(store.pauseText(Text::pendingStateChange), "first");
    // Matching text drops the record, and the next read finds none.
    EXPECT_TRUE(store.dropPendingStateChangeIf("first"));
    EXPECT_EQ(store.pauseText(Text::pendingStateChange), std::nullopt);
}

}  // namespace
}  // namespace orvo
