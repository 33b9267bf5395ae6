// Opening the queue store, its schema and version, meta values and counters,
// the lock, and behaviour after close.
#include "OrvoCollectorAgent/Store/CollectorStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"

#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::sqliteTool;
using test::TempDir;

// These tests run CollectorStore against real SQLite files in temporary folders and check its work
// through outside readers: the sqlite command-line tool, python3 and forked or child processes.
// The opening tests cover creating the schema, the schema_version rule, file and folder modes, and
// moving a schema 2 queue to version 3, including an open that waits on a move in progress and
// moves killed partway through. The fixture tests share one open store per test and cover meta
// values, counters, the lock checks, transaction durability, waiting on in-process and
// cross-process locks, and misuse after close. expectedSchema is the exact `.schema` text a
// current file must print, so any schema change must also change it.
const std::string expectedSchema = std::string(
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE walks (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  command_id TEXT,\n"
    "  started_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  sources_done TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE entries (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  walk_id TEXT NOT NULL REFERENCES walks(walk_id),\n"
    "  seq INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL,\n"
    "  size INTEGER,\n"
    "  sha256 TEXT,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT,\n"
    "  manifest_id TEXT,\n"
    "  ordinal INTEGER,\n"
    "  transport_mismatches INTEGER NOT NULL DEFAULT 0,\n"
    "  content_ref TEXT,\n"
    "  entry_json TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  item_key TEXT\n"
    ");\n"
    "CREATE INDEX entries_state ON entries(state, tier);\n"
    "CREATE INDEX entries_walk ON entries(walk_id, seq);\n"
    "CREATE TABLE command_acks (\n"
    "  command_id TEXT PRIMARY KEY,\n"
    "  result TEXT NOT NULL,\n"
    "  detail TEXT,\n"
    "  sent INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE walk_parts (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  part INTEGER NOT NULL,\n"
    "  of_parts INTEGER NOT NULL,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  command_id TEXT,\n"
    "  PRIMARY KEY (walk_id, part)\n"
    ");\n"
    "CREATE TABLE walk_freezes (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  requested_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE pending_actions (\n"
    "  command_id TEXT PRIMARY KEY,\n"
    "  type TEXT NOT NULL,\n"
    "  params TEXT,\n"
    "  received_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE pending_parts (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  part INTEGER NOT NULL,\n"
    "  of_parts INTEGER NOT NULL,\n"
    "  sequence INTEGER NOT NULL,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  signed_text TEXT NOT NULL,\n"
    "  command_id TEXT\n"
    ");\n"
    "CREATE TABLE pending_freezes (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  signed_text TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE upload_sessions (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  session TEXT NOT NULL,\n"
    "  tus_location TEXT,\n"
    "  parts_sent TEXT NOT NULL DEFAULT '[]',\n"
    "  completion_key TEXT\n"
    ");\n"
    "CREATE TABLE pruned_entries (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  tier TEXT NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (walk_id, tier, state, reason)\n"
    ");\n"
    "CREATE TABLE items (\n"
    "  item_key TEXT PRIMARY KEY,\n"
    "  provider TEXT NOT NULL,\n"
    "  locator TEXT NOT NULL,\n"
    "  entry_id TEXT NOT NULL,\n"
    "  walk_rank INTEGER NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT,\n"
    "  sha256 TEXT,\n"
    "  size INTEGER,\n"
    "  whole_store INTEGER NOT NULL DEFAULT 0,\n"
    "  absent INTEGER NOT NULL DEFAULT 0,\n"
    "  held_sha256 TEXT,\n"
    "  held_rank INTEGER,\n"
    "  place TEXT,\n"
    "  unseen TEXT,\n"
    "  unseen_where TEXT\n"
    ");\n"
    "CREATE TABLE entry_places (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  place TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE places_read_whole (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  place TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, place)\n"
    ");\n"
    "CREATE TABLE items_seen_not_listed (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  locator TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, provider, locator)\n"
    ");\n"
    "CREATE TABLE unlisted_items (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  prefix TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, provider, prefix)\n"
    ");\n"
    "CREATE TABLE walk_reach (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  part TEXT NOT NULL,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX walk_reach_walk ON walk_reach(walk_id);\n"
    "CREATE VIEW entry_tally AS\n"
    "  SELECT tier, state, reason, COUNT(*) AS n FROM entries GROUP BY tier, state, reason\n"
    "  UNION ALL SELECT tier, state, NULLIF(reason, ''), n FROM pruned_entries\n"
    "/* entry_tally(tier,state,reason,n) */;\n"
    "CREATE TRIGGER items_follow_entries AFTER UPDATE OF state, reason ON entries\n"
    "WHEN NEW.item_key IS NOT NULL BEGIN\n"
    "  UPDATE items SET state = NEW.state, reason = NEW.reason\n"
    "    WHERE item_key = NEW.item_key AND entry_id = NEW.entry_id;\n"
    "  UPDATE items SET held_sha256 = NEW.sha256,\n"
    "      held_rank = COALESCE((SELECT rowid FROM walks WHERE walk_id = NEW.walk_id), 0)\n"
    "    WHERE NEW.state = 'verified' AND OLD.state IS NOT 'verified' AND item_key = NEW.item_key\n"
    "      AND COALESCE(held_rank, -1) <= COALESCE((SELECT rowid FROM walks WHERE walk_id = NEW.walk_id), 0);\n"
    "END;\n");

// Runs a python3 one-liner with one argument and returns its stdout. A nonzero exit is recorded as
// a non-fatal failure that carries stderr, and the caller still compares whatever output came
// back.
std::string python(const std::string& script, const std::string& arg) {
    const auto r = test::runProcess({"python3", "-c", script, arg});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The store sits in its own scope so it is closed before the outside tools read the file.
TEST(CollectorStoreOpenTest, NewFileHasTheSchemaInWALModeAndTheCurrentVersion) {
    TempDir dir;
    const auto path = dir / "queue.sqlite";
    {
        CollectorStore store(path.string());
        EXPECT_EQ(store.path(), path.string());
    }
    EXPECT_EQ(sqliteTool(path, ".schema"), expectedSchema);
    // A fresh file holds exactly one meta row.
    EXPECT_EQ(sqliteTool(path, "SELECT key, value FROM meta;"), "schema_version|3\n");
    // A second driver reads the journal mode. The result shows WAL is recorded in the file itself,
    // not just set on the store's connection.
    EXPECT_EQ(python("import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA journal_mode').fetchone()[0])",
                     path.string()),
              "wal\n");
    // Opening again changes nothing.
    const std::string before = sqliteTool(path, ".dump");
    { CollectorStore again(path.string()); }
    // Matching full dumps before and after the second open show that reopening a current file
    // writes neither rows nor schema.
    EXPECT_EQ(sqliteTool(path, ".dump"), before);
}

TEST(CollectorStoreOpenTest, AFileMadeByTheToolKeepsItsRowsAndGetsTheMissingTables) {
    TempDir dir;
    const auto path = dir / "queue.sqlite";
    // The file starts with only a meta table and one pause row, as an outside tool might leave it.
    sqliteTool(path,
               "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "INSERT INTO meta VALUES('custodian_paused', '1');");
    CollectorStore store(path.string());
    // The stored '1' is read back through the pause flag, which shows existing rows survive the
    // schema being added.
    EXPECT_TRUE(store.pauseFlag(CollectorStore::PauseFlag::custodianPaused));
    EXPECT_EQ(StoreTestAccess::metaValue(store, "schema_version"), "3");
    EXPECT_EQ(sqliteTool(path, ".schema"), expectedSchema);
}

// The table encodes the version rule. A stored integer above 3 refuses the open with schemaTooNew
// carrying that number. '1' and '2' are brought up to 3. '3' and '+3' are left as written. Every
// other value, whether out of int64 range, zero, negative, empty, not a number, led by a blank,
// invalid UTF-8 or missing, is rewritten to 3.
TEST(CollectorStoreOpenTest, SchemaVersionRule) {
    struct Case {
        const char* name;
        const char* valueSQL;  // SQL of the stored value; nullptr: key absent
        std::optional<std::string> after;  // value after opening; nullopt: schemaTooNew
        // Only read when `after` is nullopt. It is the number the refusal must carry.
        std::int64_t tooNew = 0;
    } cases[] = {
        {"one (brought up)", "'1'", "3"},
        {"two (brought up)", "'2'", "3"},
        {"three", "'3'", "3"},
        {"plus three", "'+3'", "+3"},
        {"four", "'4'", std::nullopt, 4},
        {"largest", "'9223372036854775807'", std::nullopt, INT64_MAX},
        {"beyond the range", "'9223372036854775808'", "3"},
        {"zero", "'0'", "3"},
        {"negative", "'-3'", "3"},
        {"empty", "''", "3"},
        {"not a number", "'abc'", "3"},
        {"blanks", "' 1'", "3"},
        {"invalid UTF-8", "CAST(X'FF32' AS TEXT)", "3"},
        {"missing", nullptr, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "queue.sqlite";
        { CollectorStore store(path.string()); }
        // Either rewrites or deletes schema_version, then adds a marker meta row and a walk.
        // Together these show an accepted open keeps the other data.
        sqliteTool(path, std::string(c.valueSQL ? std::string("UPDATE meta SET value = ") + c.valueSQL +
                                                      " WHERE key = 'schema_version';"
                                                : "DELETE FROM meta WHERE key = 'schema_version';") +
                             "INSERT INTO meta VALUES('keep', 'me');"
                             "INSERT INTO walks(walk_id, kind, started_at) VALUES('w', 'full', 't');");
        // The dump is taken so the refusal branch can prove nothing was written.
        const std::string before = sqliteTool(path, ".dump");
        if (c.after) {
            CollectorStore store(path.string());
            EXPECT_EQ(StoreTestAccess::metaValue(store, "schema_version"), *c.after);
            EXPECT_EQ(StoreTestAccess::metaValue(store, "keep"), "me");
            // Finding walk "w" shows the walks rows outlived the version rewrite.
            EXPECT_TRUE(store.walk("w").has_value());
        } else {
            try {
                CollectorStore store(path.string());
                ADD_FAILURE() << "opened a newer file";
            } catch (const CollectorStoreError& e) {
                // The thrown error must equal one built from the stored number, for example
                // schemaTooNew(4) for '4' and schemaTooNew(INT64_MAX) for the largest value.
                EXPECT_EQ(e, CollectorStoreError::schemaTooNew(c.tooNew));
            }
            EXPECT_EQ(sqliteTool(path, ".dump"), before);  // left untouched
        }
    }
}

// With the umask at 0, any mode other than the one the store sets would show up wide open.
TEST(CollectorStoreOpenTest, FilesArePrivateFromTheirFirstByteAndNewFoldersAre0700) {
    TempDir dir;
    const auto existing = dir / "existing";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms(0755));
    // Two folder levels are missing beneath an existing folder, so both must be created.
    const auto path = existing / "state" / "deeper" / "queue.sqlite";
    const mode_t oldMask = ::umask(0);  // the most permissive a caller could leave behind
    {
        CollectorStore store(path.string());
        StoreTestAccess::setMeta(store, "k", "v");  // the write-ahead log and shared memory exist now
        // 0600 even under umask 0, so the store sets the mode itself rather than relying on the
        // caller's umask.
        EXPECT_EQ(test::modeOf(path), 0600);
        EXPECT_EQ(test::modeOf(path.string() + "-wal"), 0600);
        EXPECT_EQ(test::modeOf(path.string() + "-shm"), 0600);
    }
    ::umask(oldMask);
    // Each folder the store created is 0700.
    EXPECT_EQ(test::modeOf(existing / "state"), 0700);
    EXPECT_EQ(test::modeOf(existing / "state" / "deeper"), 0700);
    EXPECT_EQ(test::modeOf(existing), 0755);  // an existing folder keeps its mode
}

TEST(CollectorStoreOpenTest, AnExistingWiderFileIsNarrowedAndAFolderInTheWayFails) {
    TempDir dir;
    const auto path = dir / "queue.sqlite";
    sqliteTool(path, "CREATE TABLE x (y);");
    // The file is widened to 0644 after creation, so the store must narrow an existing file, not
    // only set the mode on new ones.
    fs::permissions(path, fs::perms(0644));
    { CollectorStore store(path.string()); }
    EXPECT_EQ(test::modeOf(path), 0600);

    test::writeFile(dir / "file", "not a folder");
    // A regular file stands where a parent folder should be. The failure shows up as
    // std::filesystem::filesystem_error, not as a store or SQLite error.
    EXPECT_THROW(CollectorStore((dir / "file" / "queue.sqlite").string()), fs::filesystem_error);
}

// Members are initialised in declaration order, so dir exists before path is built and the store
// opens at it. Reordering these fields would open the store on an empty path.
class CollectorStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    CollectorStore store{path.string()};
};

// Meta reads and writes go through StoreTestAccess, which takes the store lock itself.
TEST_F(CollectorStoreTest, MetaValuesAreSetReplacedAndDeleted) {
    EXPECT_EQ(StoreTestAccess::metaValue(store, "absent"), std::nullopt);
    // Deleting a key that is not there is a no-op rather than an error.
    EXPECT_NO_THROW(StoreTestAccess::setMeta(store, "absent", std::nullopt));
    StoreTestAccess::setMeta(store, "k", "one");
    StoreTestAccess::setMeta(store, "k", "two");
    // An empty string is a stored value, distinct from nullopt, which means no row.
    StoreTestAccess::setMeta(store, "empty", "");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "k"), "two");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "empty"), "");
    EXPECT_EQ(sqliteTool(path, "SELECT value FROM meta WHERE key = 'k';"), "two\n");  // another reader sees it
    // Passing nullopt deletes the row.
    StoreTestAccess::setMeta(store, "k", std::nullopt);
    EXPECT_EQ(StoreTestAccess::metaValue(store, "k"), std::nullopt);
    // A value that is not text (written by another program) reads as none.
    sqliteTool(path, "INSERT INTO meta VALUES('blob', X'00');");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "blob"), std::nullopt);
}

// counter("c") reads the meta key "counter.c". As the cases show, only a whole signed decimal with
// an optional '+' counts. A missing row, empty text, inner blanks, letters, values past int64 and
// blobs all read as 0.
TEST_F(CollectorStoreTest, CountersReadAsIntegersOrZero) {
    struct Case {
        const char* valueSQL;
        std::int64_t expected;
    } cases[] = {
        {nullptr, 0}, {"''", 0}, {"'abc'", 0}, {"'4 1'", 0}, {"'41'", 41},
        {"'+41'", 41}, {"'-2'", -2}, {"'99999999999999999999'", 0}, {"X'3431'", 0},  // a blob is not text
    };
    for (const auto& c : cases) {
        // INSERT OR REPLACE lets each case overwrite the previous one on the same key.
        sqliteTool(path, c.valueSQL ? std::string("INSERT OR REPLACE INTO meta VALUES('counter.c', ") + c.valueSQL + ");"
                                    : "DELETE FROM meta WHERE key = 'counter.c';");
        // Each case is read through the already-open store, so counter reads the current row every
        // time and keeps no cached value.
        EXPECT_EQ(store.counter("c"), c.expected) << (c.valueSQL ? c.valueSQL : "absent");
    }
}

// The locked helpers check that the lock passed is on this store's mutex and is held. Either
// mismatch throws logic_error.
TEST_F(CollectorStoreTest, LockedWorkersWantThisStoresHeldLock) {
    std::mutex other;
    CollectorStore::Lock foreign(other);
    EXPECT_THROW(StoreTestAccess::metaValueLocked(store, foreign, "k"), std::logic_error);
    // std::defer_lock builds a lock on the right mutex without taking it, so only the held check
    // can reject it.
    CollectorStore::Lock notHeld(store.lock(), std::defer_lock);
    EXPECT_THROW(StoreTestAccess::setMetaLocked(store, notHeld, "k", "v"), std::logic_error);

    CollectorStore::Lock held(store.lock());
    StoreTestAccess::setMetaLocked(store, held, "k", "v");
    // Writes through the raw connection with the store's upsert SQL, binding key then value. The
    // locked read below must see it like any other write.
    StoreTestAccess::db(store).execute(CollectorStore::metaUpsertSQL, {SQLiteValue("k2"), SQLiteValue("w")});
    EXPECT_EQ(StoreTestAccess::metaValueLocked(store, held, "k"), "v");
    EXPECT_EQ(StoreTestAccess::metaValueLocked(store, held, "k2"), "w");
}

// A grouped transaction commits without waiting for the disk and puts the
// connection back to commits that wait, whatever way it ends; a durable one
// waits. Another reader sees a transaction's writes once it commits, never
// those of one dropped without commit.
TEST_F(CollectorStoreTest, TransactionsCommitAsTheirDurabilitySaysAndRollBackWhenDropped) {
    using D = CollectorStore::Durability;
    // Calls a locked helper first so a wrong lock would throw, then reads the connection's
    // synchronous level.
    const auto level = [&](const CollectorStore::Lock& held) {
        StoreTestAccess::metaValueLocked(store, held, "k");  // proves the lock; the level is the connection's
        return StoreTestAccess::db(store).query("PRAGMA synchronous")[0][0];
    };
    const SQLiteValue normal(1), full(2);
    struct Case {
        const char* name;
        D durability;
        bool commit;
        SQLiteValue inside;
    };
    const Case cases[] = {{"grouped, committed", D::grouped, true, normal},
                          {"grouped, dropped", D::grouped, false, normal},
                          {"durable, committed", D::durable, true, full},
                          {"durable, dropped", D::durable, false, full}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh value for each case, so a leftover from an earlier case cannot match.
        const std::string value = std::to_string(++n);
        {
            CollectorStore::Lock held(store.lock());
            CollectorStore::Transaction transaction(store, held, c.durability);
            EXPECT_EQ(level(held), c.inside);
            StoreTestAccess::setMetaLocked(store, held, "k", value);
            // While the transaction is open, the outside tool must not see the new value.
            EXPECT_EQ(sqliteTool(path, "SELECT value FROM meta WHERE key = 'k';").find(value + "\n"), std::string::npos);
            // Without commit, destroying the transaction at the end of the scope rolls it back.
            if (c.commit) transaction.commit();
        }
        CollectorStore::Lock held(store.lock());
        // Whichever way the transaction ended, the connection is back to FULL afterwards.
        EXPECT_EQ(level(held), full);
        // The value is visible exactly when the case committed.
        EXPECT_EQ(sqliteTool(path, "SELECT value FROM meta WHERE key = 'k';") == value + "\n", c.commit);
        // Clears the key so the next case starts without it.
        StoreTestAccess::setMetaLocked(store, held, "k", std::nullopt);
    }
    // A grouped public operation that fails also leaves commits durable.
    EXPECT_THROW(store.transition("absent", EntryState::declared, std::nullopt, "m", 0, "t"), CollectorStoreError);
    {
        CollectorStore::Lock held(store.lock());
        EXPECT_EQ(level(held), full);
    }
    // A transaction wants this store's held lock, and does not nest.
    std::mutex other;
    CollectorStore::Lock foreign(other);
    // A lock on another mutex is refused with logic_error before any SQL runs.
    EXPECT_THROW(CollectorStore::Transaction(store, foreign, D::grouped), std::logic_error);
    CollectorStore::Lock held(store.lock());
    CollectorStore::Transaction outer(store, held, D::grouped);
    // A second BEGIN on the same connection fails inside SQLite, so nesting shows up as
    // SQLiteError, and the outer transaction stays usable.
    EXPECT_THROW(CollectorStore::Transaction(store, held, D::durable), SQLiteError);
    outer.commit();
    // Committing the outer transaction restores FULL as well.
    EXPECT_EQ(level(held), full);
}

TEST_F(CollectorStoreTest, PublicOperationsWaitForAHolderOfTheLock) {
    std::atomic<bool> done{false};
    std::thread reader;
    {
        CollectorStore::Lock held(store.lock());
        // The thread calls the public setMeta, which must take the store lock this thread already
        // holds.
        reader = std::thread([&] {
            StoreTestAccess::setMeta(store, "from", "thread");
            done = true;
        });
        // If the thread were not blocked, 200 ms would be ample for it to finish and set done.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done.load());
        // This thread, holding the lock, still sees no value from the blocked thread.
        EXPECT_EQ(StoreTestAccess::metaValueLocked(store, held, "from"), std::nullopt);
    }
    // The lock is released at the end of the scope above, so the thread can finish and join
    // returns.
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(StoreTestAccess::metaValue(store, "from"), "thread");
}

TEST_F(CollectorStoreTest, AnotherProcessHoldingTheWriteLockPastTheTimeoutGivesBusy) {
    // The child takes SQLite's write lock with BEGIN IMMEDIATE, leaves an insert uncommitted and
    // prints "locked". It then sleeps 8 seconds, longer than the store's busy wait, before
    // committing and printing "committed".
    test::ChildProcess holder({"python3", "-c",
                               "import sqlite3, sys, time\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
                               "c.execute('BEGIN IMMEDIATE')\n"
                               "c.execute(\"INSERT INTO meta VALUES('py', 'held')\")\n"
                               "print('locked', flush=True)\n"
                               "time.sleep(8)\n"
                               "c.execute('COMMIT')\n"
                               "print('committed', flush=True)\n",
                               path.string()});
    // Waiting for the line makes sure the child holds the lock before the store tries to write.
    ASSERT_EQ(holder.readLine(), "locked");
    // Readers go on under write-ahead logging and do not see the open transaction.
    EXPECT_EQ(StoreTestAccess::metaValue(store, "py"), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    try {
        StoreTestAccess::setMeta(store, "mine", "1");
        ADD_FAILURE() << "wrote while another process held the write lock";
    } catch (const SQLiteError& e) {
        // Code 5 is SQLITE_BUSY.
        EXPECT_EQ(e.code(), 5);
    }
    // It waited for the busy time-out before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    ASSERT_EQ(holder.readLine(), "committed");
    // Once the child has committed, the same write succeeds, and the child's row becomes visible.
    StoreTestAccess::setMeta(store, "mine", "1");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "py"), "held");
    EXPECT_EQ(StoreTestAccess::metaValue(store, "mine"), "1");
}

TEST_F(CollectorStoreTest, OpeningASecondStoreInTheProcessKeepsTheFirstOnesLocks) {
    // The first store holds the write lock; opening the file again in this
    // process must not release it (closing any descriptor of the file would).
    CollectorStore::Lock held(store.lock());
    // BEGIN IMMEDIATE on the raw connection makes this process hold SQLite's write lock.
    StoreTestAccess::db(store).exec("BEGIN IMMEDIATE");
    StoreTestAccess::setMetaLocked(store, held, "first", "1");
    { CollectorStore second(path.string()); }
    // A separate process with no busy wait tries for the write lock and prints either success or
    // the error text.
    const auto r = test::runProcess({"python3", "-c",
                                     "import sqlite3, sys\n"
                                     "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
                                     "try:\n"
                                     "    c.execute('BEGIN IMMEDIATE')\n"
                                     "    print('got the lock')\n"
                                     "except sqlite3.OperationalError as e:\n"
                                     "    print(e)\n",
                                     path.string()});
    // "database is locked" is Python's message for SQLITE_BUSY, so the first store's lock survived
    // the second store's close.
    EXPECT_EQ(r.out, "database is locked\n") << r.err;
    // The first store's uncommitted write still commits afterwards and is visible to the tool.
    StoreTestAccess::db(store).exec("COMMIT");
    EXPECT_EQ(sqliteTool(path, "SELECT value FROM meta WHERE key = 'first';"), "1\n");
}

TEST_F(CollectorStoreTest, EveryOperationAfterCloseFailsWithMisuse) {
    // A walk exists before close, so each failure below comes from the closed store and not from
    // missing data.
    store.beginWalk("w", "full", std::nullopt, "t");
    store.close();
    store.close();  // harmless
    // Covers every public operation plus a raw query. Each must throw SQLiteError with code 21,
    // SQLITE_MISUSE. Any other exception escapes the loop and fails the test as uncaught.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"metaValue", [&] { StoreTestAccess::metaValue(store, "k"); }},
        {"setMeta", [&] { StoreTestAccess::setMeta(store, "k", "v"); }},
        {"counter", [&] { store.counter("c"); }},
        {"recordSource", [&] { store.recordSource("w", "files", SourceOutput{{test::storeEntry("e")}, {}}, "t"); }},
        {"queueItem", [&] { store.queueItem("e"); }},
        {"transition", [&] { store.transition("e", EntryState::declared, std::nullopt, "m", 0, "t"); }},
        {"noteTransportMismatch", [&] { store.noteTransportMismatch("e"); }},
        {"queue", [&] { store.queue({Tier::T1}, {EntryState::hashed}, 10); }},
        {"contentRefsInUse", [&] { store.contentRefsInUse(); }},
        {"tierBacklog", [&] { store.tierBacklog(); }},
        {"stateCounts", [&] { store.stateCounts(); }},
        {"tierStatus", [&] { store.tierStatus(); }},
        {"entryCount", [&] { store.entryCount(); }},
        {"beginWalk", [&] { store.beginWalk("w2", "full", std::nullopt, "t"); }},
        {"openWalk", [&] { store.openWalk(); }},
        {"walk", [&] { store.walk("w"); }},
        {"completeWalk", [&] { store.completeWalk("w", "t"); }},
        {"walkEntries", [&] { store.walkEntries("w"); }},
        {"entry", [&] { store.entry("e"); }},
        {"linkWalkToAction", [&] { store.linkWalkToAction("w", "c"); }},
        {"walkForAction", [&] { store.walkForAction("c"); }},
        {"actionForWalk", [&] { store.actionForWalk("w"); }},
        {"recordWalkPart", [&] { store.recordWalkPart("w", 0, 1, "m", std::nullopt); }},
        {"walksReadyToFreeze", [&] { store.walksReadyToFreeze(); }},
        {"requestFreeze", [&] { store.requestFreeze("w", "t"); }},
        {"walkManifestRows", [&] { store.walkManifestRows("w"); }},
        {"recordAck", [&] { store.recordAck(CommandAck("c", "done")); }},
        {"ack", [&] { store.ack("c"); }},
        {"unsentAcks", [&] { store.unsentAcks(); }},
        {"markAckSent", [&] { store.markAckSent({"c"}); }},
        {"enqueueAction", [&] { store.enqueueAction("c", "walk", std::nullopt, "t"); }},
        {"pendingActions", [&] { store.pendingActions(); }},
        {"removeAction", [&] { store.removeAction("c"); }},
        {"db().query", [&] { StoreTestAccess::db(store).query("SELECT 1"); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " succeeded after close";
        } catch (const SQLiteError& e) {
            // The operation's name is attached so a wrong code points at the call.
            EXPECT_EQ(e.code(), 21) << name;
        }
    }
}


// A queue of the earlier schema (2) at `path`, with `n` entries of one
// completed walk, half of them verified.
void earlierQueue(const fs::path& path, int n) {
    {
        // Builds the queue with the current store, then the SQL below takes it back to schema 2.
        CollectorStore store(path.string());
        store.beginWalk("w1", "full", std::nullopt, "t");
        SourceOutput out;
        // Puts 100 files in each folder: i = 250 gives "/h/folder 2/file-250". The sha256 is 64
        // copies of the hex digit at i % 16, and the size is 10 + i.
        for (int i = 0; i < n; ++i)
            out.entries.push_back(test::storeEntry(
                "e" + std::to_string(i),
                test::EntrySpec().locator("/h/folder " + std::to_string(i / 100) + "/file-" + std::to_string(i))
                    .sha256(std::string(64, "0123456789abcdef"[i % 16]))
                    .size(10 + i)));
        store.recordSource("w1", "files", out, "t");
        store.completeWalk("w1", "t-done");
    }
    // Verifies even seq values, which is half of the n consecutive entries. The trigger is dropped
    // before the items table and the item_key column because SQLite refuses to drop a column that
    // a trigger uses.
    sqliteTool(path, "UPDATE entries SET state = 'verified' WHERE seq % 2 = 0;"
                     "DROP TRIGGER items_follow_entries; DROP TABLE items; ALTER TABLE entries DROP COLUMN item_key;"
                     "UPDATE meta SET value = '2' WHERE key = 'schema_version';");
}

// What a moved queue holds, as the tool reads it.
std::string movedCounts(const fs::path& path) {
    // The output lines are: the integrity check, the version, how many schema_move rows remain,
    // entries with their item_key and verified counts, items with their verified count, and the
    // number of triggers. For 20 entries a finished move prints "ok\n3\n0\n20|20|10\n20|10\n1\n".
    return sqliteTool(path, "PRAGMA integrity_check; SELECT value FROM meta WHERE key = 'schema_version';"
                            "SELECT COUNT(*) FROM meta WHERE key = 'schema_move';"
                            "SELECT COUNT(*), COUNT(item_key), SUM(state = 'verified') FROM entries;"
                            "SELECT COUNT(*), SUM(state = 'verified') FROM items;"
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger';");
}

// Whoever opens the queue while another process moves it to the current
// schema waits for the move however long it takes (beyond the busy wait of
// any other write), says so once, and then finds it moved.
TEST(CollectorStoreOpenTest, OpeningDuringAMoveWaitsForItAndSaysSo) {
    TempDir dir;
    const auto path = dir / "queue.sqlite";
    earlierQueue(path, 20);
    // The test requires holder.holding() before opening, and lets the move go on only through
    // letGo().
    test::MoveHolder holder(path);
    ASSERT_TRUE(holder.holding());
    std::atomic<int> said{0};
    auto opened = std::async(std::launch::async, [&] {
        // The second argument is the notice callback. Counting its calls checks that it is said
        // exactly once.
        CollectorStore store(path.string(), [&] { ++said; });
        return StoreTestAccess::metaValue(store, "schema_version");
    });
    // Past the busy wait of a write: still waiting, and said once.
    ASSERT_TRUE(test::eventually([&] { return said.load() > 0 || opened.wait_for(std::chrono::seconds(0)) ==
                                                                      std::future_status::ready; },
                                 std::chrono::seconds(60)));
    // If the open finished without calling back, the count is still 0 here.
    ASSERT_EQ(said.load(), 1) << "the opener gave up rather than wait";
    // Still pending busyTimeoutMs plus one second after the notice, so the wait goes beyond a
    // write's busy time-out.
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(SQLiteDatabase::busyTimeoutMs + 1000)),
              std::future_status::timeout);
    holder.letGo();
    EXPECT_EQ(opened.get(), "3");
    EXPECT_EQ(said.load(), 1);
    // With 20 entries, all gain an item_key, 10 are verified, 20 items hold 10 verified, and the
    // trigger is back.
    EXPECT_EQ(movedCounts(path), "ok\n3\n0\n20|20|10\n20|10\n1\n");
}

// A move killed at ten points along its way leaves the queue as it was: the
// next opening moves it whole, to the very counts of a move never killed.
TEST(CollectorStoreOpenTest, AMoveKilledAtAnyPointIsMovedWholeAtTheNextOpening) {
    TempDir dir;
    const auto original = dir / "original.sqlite";
    // 3000 entries make the move write enough log to kill it at ten distinct sizes.
    earlierQueue(original, 3000);
    const auto copy = [&](const std::string& name) {
        const auto path = dir / name;
        fs::copy_file(original, path);
        return path;
    };
    // Unkilled: its counts, and how far its log grows (the points to kill at).
    const auto whole = copy("whole.sqlite");
    std::uint64_t walBytes = 0;
    {
        int sizes[2];
        ASSERT_EQ(::pipe(sizes), 0);
        // The move runs in a forked child so its log size can be measured while the store is still
        // open, before any close could shrink or remove the log.
        const pid_t child = ::fork();
        if (child == 0) {
            CollectorStore store(whole.string());
            std::error_code error;
            const std::uint64_t size = fs::file_size(whole.string() + "-wal", error);
            ::_exit(!error && ::write(sizes[1], &size, sizeof size) == static_cast<ssize_t>(sizeof size) ? 0 : 1);
        }
        ::close(sizes[1]);
        const bool read = ::read(sizes[0], &walBytes, sizeof walBytes) == static_cast<ssize_t>(sizeof walBytes);
        ::close(sizes[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The pipe read, a normal exit and status 0 together prove the measurement is real.
        ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The unkilled copy's counts become the target for every killed copy, and are pinned to fixed
    // numbers first.
    const std::string expected = movedCounts(whole);
    ASSERT_EQ(expected, "ok\n3\n0\n3000|3000|1500\n3000|1500\n1\n");
    for (int point = 1; point <= 10; ++point) {
        SCOPED_TRACE(point);
        const auto path = copy("killed-" + std::to_string(point) + ".sqlite");
        const pid_t child = ::fork();
        // Each child starts the move and then waits in pause() until it is killed.
        if (child == 0) {
            CollectorStore store(path.string());
            ::pause();
            ::_exit(0);
        }
        // Killed once its log has grown to this point's share (or, past the
        // end of the move, while it holds the moved file open).
        const std::uint64_t at = walBytes * static_cast<std::uint64_t>(point) / 11;
        // Polls the log size until it reaches the point's share, or until the child has already
        // exited.
        for (;;) {
            std::error_code error;
            const auto size = fs::file_size(path.string() + "-wal", error);
            if (!error && size >= at) break;
            if (::waitpid(child, nullptr, WNOHANG) == child) break;
            std::this_thread::yield();
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        { CollectorStore reopened(path.string()); }
        // Every killed copy must end with exactly the unkilled counts.
        EXPECT_EQ(movedCounts(path), expected);
    }
}

}  // namespace
}  // namespace orvo
