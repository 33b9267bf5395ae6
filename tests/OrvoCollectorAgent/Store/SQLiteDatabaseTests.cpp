#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::codeOf;
using test::TempDir;

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "t.sqlite").string();
    SQLiteDatabase db{path, false};
};

// A link planted at a database's path is refused, dangling or not: SQLite
// would otherwise make the database wherever it points.
TEST(SQLiteDatabaseLinks, ALinkAtTheDatabasePathIsNeverFollowed) {
    TempDir dir;
    const std::filesystem::path target = dir / "elsewhere.sqlite";
    const std::filesystem::path link = dir / "index.sqlite";
    std::filesystem::create_symlink(target, link);
    EXPECT_NE(codeOf([&] { SQLiteDatabase db(link.string(), false); }), -1);
    EXPECT_FALSE(std::filesystem::exists(target));
    { SQLiteDatabase real(target.string(), false); }
    EXPECT_NE(codeOf([&] { SQLiteDatabase db(link.string(), false); }), -1);
    EXPECT_NE(codeOf([&] { SQLiteDatabase db(link.string(), true); }), -1);
}

TEST_F(SQLiteDatabaseTest, BoundValuesComeBackAsTheSameCaseAndPayload) {
    struct Case {
        SQLiteValue value;
        std::string type;  // as SQLite's typeof() sees it
    } cases[] = {
        {SQLiteValue(std::int64_t{0}), "integer"},
        {SQLiteValue(std::numeric_limits<std::int64_t>::min()), "integer"},
        {SQLiteValue(std::numeric_limits<std::int64_t>::max()), "integer"},
        {SQLiteValue(-2.5), "real"},
        {SQLiteValue(std::string("caf\xC3\xA9 \xF0\x9F\x93\x81")), "text"},
        {SQLiteValue(std::string("a\0b", 3)), "text"},  // embedded NUL survives: exact byte length
        {SQLiteValue(std::string()), "text"},           // empty text, not NULL
        {SQLiteValue(Bytes{0, 1, 255}), "blob"},
        {SQLiteValue(Bytes{}), "blob"},  // zero-length blob, not NULL
        {SQLiteValue::null(), "null"},
    };
    for (const auto& c : cases) {
        const auto rows = db.query("SELECT typeof(?1), ?1", {c.value});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], SQLiteValue(c.type));
        EXPECT_EQ(rows[0][1], c.value) << c.type;
    }
}

TEST_F(SQLiteDatabaseTest, StoredEmptyTextAndBlobStayNonNullInTheFile) {
    db.execute("CREATE TABLE t (a, b)");
    db.execute("INSERT INTO t VALUES(?, ?)", {SQLiteValue(std::string()), SQLiteValue(Bytes{})});
    EXPECT_EQ(test::sqliteTool(path, "SELECT typeof(a), length(a), typeof(b), length(b) FROM t;"),
              "text|0|blob|0\n");
}

TEST_F(SQLiteDatabaseTest, StatementsRunAsTheLayerPromises) {
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    // First step already done: empty, no error.
    EXPECT_TRUE(db.query("SELECT x FROM t").empty());
    // Only the first statement of a text runs.
    db.execute("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
    EXPECT_EQ(db.query("SELECT x FROM t"), (std::vector<SQLiteRow>{{SQLiteValue(1)}}));
    // execute of a SELECT steps through its rows and succeeds.
    db.execute("INSERT INTO t VALUES(5)");
    EXPECT_NO_THROW(db.execute("SELECT x FROM t"));
    // Rows come back in stepping order, one cell per column.
    EXPECT_EQ(db.query("SELECT x, x * 2 FROM t ORDER BY x DESC"),
              (std::vector<SQLiteRow>{{SQLiteValue(5), SQLiteValue(10)}, {SQLiteValue(1), SQLiteValue(2)}}));
}

TEST_F(SQLiteDatabaseTest, FailuresCarrySQLitesPrimaryCode) {
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    db.execute("INSERT INTO t VALUES(1)");
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"blank text", [&] { db.query("   \n\t "); }, 0},
        {"comment only", [&] { db.execute("-- nothing here"); }, 0},
        {"syntax", [&] { db.query("SELEKT 1"); }, 1},
        {"primary key", [&] { db.execute("INSERT INTO t VALUES(1)"); }, 19},
        {"too many parameters", [&] { db.query("SELECT ?", {SQLiteValue(1), SQLiteValue(2)}); }, 25},
        {"step fails mid-result", [&] { db.query("SELECT CASE WHEN x = 1 THEN 1 ELSE abs(-9223372036854775807 - 1) END FROM t UNION ALL SELECT abs(-9223372036854775807 - 1)"); }, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf(c.call), c.code) << c.what;
    // A failed statement outside a transaction changed nothing.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM t")[0][0], SQLiteValue(1));
}

// Each text's statement is prepared once and kept; every later call starts
// from a clean statement: no value bound by the call before, no read left
// open, also after a call that failed.
TEST_F(SQLiteDatabaseTest, KeptStatementsStartCleanAtEveryCall) {
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    for (int i = 1; i <= 3; ++i) db.execute("INSERT INTO t VALUES(?)", {SQLiteValue(i)});
    const std::size_t kept = db.cachedStatements();
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM t"), (std::vector<SQLiteRow>{{SQLiteValue(3)}}));
    db.execute("INSERT INTO t VALUES(?)", {SQLiteValue(4)});
    EXPECT_EQ(db.cachedStatements(), kept + 1);  // the count's text; the insert was kept already

    const std::string pair = "SELECT ?1, ?2";
    const std::string upTo = "SELECT CASE WHEN x < ? THEN x ELSE abs(-9223372036854775807 - 1) END FROM t ORDER BY x";
    struct Step {
        const char* what;
        std::string sql;
        std::vector<SQLiteValue> params;
        int code;  // -1: succeeds with `rows`
        std::vector<SQLiteRow> rows;
    };
    const Step steps[] = {
        {"both bound", pair, {SQLiteValue(1), SQLiteValue(2)}, -1, {{SQLiteValue(1), SQLiteValue(2)}}},
        {"the second is not bound again", pair, {SQLiteValue(7)}, -1, {{SQLiteValue(7), SQLiteValue()}}},
        {"a bind past the parameters", pair, {SQLiteValue(1), SQLiteValue(2), SQLiteValue(3)}, 25, {}},
        {"after the failed bind", pair, {SQLiteValue(8)}, -1, {{SQLiteValue(8), SQLiteValue()}}},
        {"a step failing on the third row", upTo, {SQLiteValue(3)}, 1, {}},
        {"after the failed step", upTo, {SQLiteValue(9)}, -1,
         {{SQLiteValue(1)}, {SQLiteValue(2)}, {SQLiteValue(3)}, {SQLiteValue(4)}}},
    };
    for (const auto& s : steps) {
        if (s.code == -1) {
            EXPECT_EQ(db.query(s.sql, s.params), s.rows) << s.what;
        } else {
            EXPECT_EQ(codeOf([&] { db.query(s.sql, s.params); }), s.code) << s.what;
        }
        // No kept statement is left mid-way (holding a read of the database).
        for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st))
            EXPECT_FALSE(sqlite3_stmt_busy(st)) << s.what << ": " << sqlite3_sql(st);
    }
    // A writer on another connection is not held up by a kept statement.
    SQLiteDatabase other(path, false);
    EXPECT_NO_THROW(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(other.query("PRAGMA wal_checkpoint(TRUNCATE)")[0][0], SQLiteValue(0));

    // Closing finalizes them: a kept text then fails as misuse.
    db.close();
    EXPECT_EQ(db.cachedStatements(), 0u);
    EXPECT_EQ(codeOf([&] { db.query(pair, {SQLiteValue(1)}); }), 21);
}

// Some pragmas act when prepared: each run of one must act again.
TEST_F(SQLiteDatabaseTest, APragmaActsEveryTimeItRuns) {
    const std::pair<const char*, int> levels[] = {{"NORMAL", 1}, {"FULL", 2}, {"NORMAL", 1}, {"OFF", 0}, {"FULL", 2}};
    for (const auto& [name, level] : levels) {
        db.execute(std::string("PRAGMA synchronous = ") + name);
        EXPECT_EQ(db.query("PRAGMA synchronous"), (std::vector<SQLiteRow>{{SQLiteValue(level)}})) << name;
    }
}

// A kept statement stays right when another connection changes the schema
// under it (SQLite prepares it again), fails with a clear code while its
// table is gone, and works again once the table is back.
TEST_F(SQLiteDatabaseTest, KeptStatementsFollowSchemaChangesMadeElsewhere) {
    db.exec("PRAGMA journal_mode = WAL");
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    const std::string insert = "INSERT INTO t(x) VALUES(?)";
    const std::string all = "SELECT * FROM t ORDER BY x";
    db.execute(insert, {SQLiteValue(1)});
    EXPECT_EQ(db.query(all), (std::vector<SQLiteRow>{{SQLiteValue(1)}}));

    SQLiteDatabase other(path, false);
    other.exec("ALTER TABLE t ADD COLUMN y TEXT NOT NULL DEFAULT 'new'");
    db.execute(insert, {SQLiteValue(2)});
    EXPECT_EQ(db.query(all), (std::vector<SQLiteRow>{{SQLiteValue(1), SQLiteValue("new")},
                                                     {SQLiteValue(2), SQLiteValue("new")}}));

    other.exec("DROP TABLE t");
    EXPECT_EQ(codeOf([&] { db.query(all); }), SQLITE_ERROR);
    EXPECT_EQ(codeOf([&] { db.execute(insert, {SQLiteValue(3)}); }), SQLITE_ERROR);
    other.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, z INTEGER)");
    db.execute(insert, {SQLiteValue(3)});
    EXPECT_EQ(db.query(all), (std::vector<SQLiteRow>{{SQLiteValue(3), SQLiteValue()}}));
}

// Counts the syncs of write-ahead logs opened while it is the default VFS:
// a commit that waits for the disk syncs the log, one that does not leaves
// it to the next checkpoint.
class WALSyncCounter {
public:
    WALSyncCounter() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "wal_sync_counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        methods_ = {};
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~WALSyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    WALSyncCounter(const WALSyncCounter&) = delete;
    WALSyncCounter& operator=(const WALSyncCounter&) = delete;

    int syncs() const { return syncs_.load(); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        WALSyncCounter* owner;
        bool wal;
    };
    static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<WALSyncCounter*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->owner = self;
        f->wal = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = self->real_->xOpen(self->real_, name, f->real, flags, outFlags);
        if (!f->real->pMethods) {
            file->pMethods = nullptr;
            return rc;
        }
        self->wrap(f->real->pMethods);
        file->pMethods = &self->methods_;
        return rc;
    }
    void wrap(const sqlite3_io_methods* real) {
        if (methods_.iVersion) return;
        methods_ = *real;
        methods_.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xWrite(inner(f), b, n, o); };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return inner(f)->pMethods->xTruncate(inner(f), n); };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            auto* file = reinterpret_cast<File*>(f);
            if (file->wal) ++file->owner->syncs_;
            return inner(f)->pMethods->xSync(inner(f), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); };
        methods_.xLock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
        methods_.xUnlock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); };
        methods_.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
        methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) { return inner(f)->pMethods->xShmMap(inner(f), i, n, e, p); };
        methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); };
        methods_.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return inner(f)->pMethods->xFetch(inner(f), o, n, p); };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); };
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::atomic<int> syncs_{0};
};

// A grouped transaction's commit does not wait for the disk; every commit
// of any other kind after it does, as at synchronous = FULL: a write outside
// a transaction, a transaction begun by text or by a kept statement, a
// statement prepared by its caller. Reads between grouped transactions
// leave the level as it is.
TEST(SQLiteDatabaseDurability, OnlyGroupedTransactionsCommitWithoutWaitingForTheDisk) {
    TempDir dir;
    const WALSyncCounter counter;
    SQLiteDatabase db((dir / "t.sqlite").string(), false);
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = FULL");
    db.exec("CREATE TABLE t (x INTEGER)");
    const auto grouped = [&db] {
        db.beginGrouped("BEGIN IMMEDIATE");
        db.execute("INSERT INTO t VALUES(1)");
        db.execute("COMMIT");
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        bool waits;  // the log was synced
    };
    const Step steps[] = {
        {"a write outside a transaction", [&] { db.execute("INSERT INTO t VALUES(0)"); }, true},
        {"a grouped transaction", grouped, false},
        {"a read between two grouped ones", [&] { db.query("SELECT COUNT(*) FROM t"); }, false},
        {"the next grouped transaction", grouped, false},
        {"a write outside a transaction", [&] { db.execute("UPDATE t SET x = 2"); }, true},
        {"a grouped transaction again", grouped, false},
        {"a transaction begun by a kept statement",
         [&] {
             db.execute("BEGIN IMMEDIATE");
             db.execute("INSERT INTO t VALUES(3)");
             db.execute("COMMIT");
         },
         true},
        {"a grouped transaction again", grouped, false},
        {"a transaction begun by text", [&] { db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(4); COMMIT;"); }, true},
        {"a grouped transaction again", grouped, false},
        {"a statement its caller prepared",
         [&] {
             Statement insert = db.prepare("INSERT INTO t VALUES(5)");
             SQLiteDatabase::run(insert);
         },
         true},
        {"a grouped transaction rolled back", [&] {
             db.beginGrouped("BEGIN IMMEDIATE");
             db.execute("INSERT INTO t VALUES(6)");
             db.exec("ROLLBACK");
         }, false},
        {"a write after the rollback", [&] { db.execute("DELETE FROM t WHERE x = 2"); }, true},
    };
    for (const auto& step : steps) {
        const int before = counter.syncs();
        step.run();
        EXPECT_EQ(counter.syncs() > before, step.waits) << step.what;
        EXPECT_EQ(db.waitsForDisk(), step.waits) << step.what;
    }
    // A connection opened again starts at its own level.
    db.close();
    EXPECT_TRUE(db.waitsForDisk());
}

// Texts made with values in them would grow the kept statements without end.
TEST_F(SQLiteDatabaseTest, KeptStatementsStayWithinTheirLimit) {
    for (std::size_t i = 0; i < SQLiteDatabase::maxCachedStatements * 2 + 3; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        ASSERT_EQ(db.query("SELECT " + std::to_string(n)), (std::vector<SQLiteRow>{{SQLiteValue(n)}}));
        ASSERT_LE(db.cachedStatements(), SQLiteDatabase::maxCachedStatements);
    }
    EXPECT_GT(db.cachedStatements(), 0u);
}

TEST_F(SQLiteDatabaseTest, InvalidUTF8TextReadsWithReplacementCharacters) {
    // Written by the sqlite3 tool, not through us.
    test::sqliteTool(path, "CREATE TABLE u (v TEXT); INSERT INTO u VALUES(CAST(X'61FF62C3' AS TEXT));");
    const auto rows = db.query("SELECT v FROM u");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], SQLiteValue(std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")));
}

// Columns named to be read as stored give a text cell's bytes as the file
// holds them (an identifier that differs from another in one ill-formed
// byte), the others as ever; cells of other kinds are the same either way.
TEST_F(SQLiteDatabaseTest, NamedColumnsReadTextAsStored) {
    test::sqliteTool(path, "CREATE TABLE u (v, w); INSERT INTO u VALUES(CAST(X'61FF62C3' AS TEXT), CAST(X'61FF' AS TEXT));"
                           "INSERT INTO u VALUES(CAST(X'61FE62C3' AS TEXT), 'gew\xC3\xB6hnlich');"
                           "INSERT INTO u VALUES('gew\xC3\xB6hnlich', 7);"
                           "INSERT INTO u VALUES(X'61FF', NULL);"
                           "INSERT INTO u VALUES(2.5, '');");
    struct Case {
        std::set<int> stored;
        std::vector<SQLiteRow> rows;
    };
    const SQLiteValue ff = SQLiteValue(std::string("a\xEF\xBF\xBD"));
    const SQLiteValue ffb = SQLiteValue(std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"));
    const SQLiteValue word = SQLiteValue(std::string("gew\xC3\xB6hnlich"));
    const SQLiteValue blob = SQLiteValue(Bytes{0x61, 0xFF});
    const std::vector<Case> cases = {
        {{}, {{ffb, ff}, {ffb, word}, {word, SQLiteValue(7)}, {blob, SQLiteValue()}, {SQLiteValue(2.5), SQLiteValue("")}}},
        {{0},
         {{SQLiteValue(std::string("a\xFF" "b\xC3")), ff},
          {SQLiteValue(std::string("a\xFE" "b\xC3")), word},
          {word, SQLiteValue(7)},
          {blob, SQLiteValue()},
          {SQLiteValue(2.5), SQLiteValue("")}}},
        {{1, 5},
         {{ffb, SQLiteValue(std::string("a\xFF"))}, {ffb, word}, {word, SQLiteValue(7)}, {blob, SQLiteValue()},
          {SQLiteValue(2.5), SQLiteValue("")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored));
        EXPECT_EQ(db.query("SELECT v, w FROM u ORDER BY rowid", {}, c.stored), c.rows);
    }
    // The reading without named columns is the reading as ever.
    EXPECT_EQ(db.query("SELECT v, w FROM u ORDER BY rowid"), cases[0].rows);
}

TEST_F(SQLiteDatabaseTest, ColumnsListTheTableAndNothingForAMissingOne) {
    test::sqliteTool(path, "CREATE TABLE m (id INTEGER, \"odd name\" TEXT, data BLOB);");
    EXPECT_EQ(db.columns("m"), (std::set<std::string>{"id", "odd name", "data"}));
    EXPECT_TRUE(db.columns("missing").empty());
    EXPECT_TRUE(db.columns("m'; DROP TABLE m; --").empty());  // a name, never SQL
    EXPECT_EQ(db.columns("m").size(), 3u);
}

TEST(SQLiteDatabaseOpenTest, ReadOnlyNeedsTheFileReadWriteCreatesIt) {
    TempDir dir;
    const auto path = (dir / "new.sqlite").string();
    EXPECT_EQ(codeOf([&] { SQLiteDatabase ro(path, true); }), 14);  // SQLITE_CANTOPEN
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        SQLiteDatabase rw(path, false);
        rw.execute("CREATE TABLE t (x)");
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    SQLiteDatabase ro(path, true);
    EXPECT_EQ(ro.columns("t"), (std::set<std::string>{"x"}));
    EXPECT_EQ(codeOf([&] { ro.execute("INSERT INTO t VALUES(1)"); }), 8);  // SQLITE_READONLY
}

TEST(SQLiteDatabaseOpenTest, AnyCallAfterCloseIsMisuseNotACrash) {
    TempDir dir;
    SQLiteDatabase db((dir / "c.sqlite").string(), false);
    db.execute("CREATE TABLE t (x)");
    db.close();
    EXPECT_EQ(db.handle(), nullptr);
    db.close();  // twice is harmless
    EXPECT_EQ(codeOf([&] { db.query("SELECT 1"); }), 21);
    EXPECT_EQ(codeOf([&] { db.execute("INSERT INTO t VALUES(1)"); }), 21);
    EXPECT_EQ(codeOf([&] { db.exec("BEGIN"); }), 21);
    EXPECT_EQ(codeOf([&] { db.columns("t"); }), 21);
}

TEST(SQLiteValueTest, Int64ValueTruncatesDoublesAndNeverParsesText) {
    struct Case {
        SQLiteValue value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {SQLiteValue(std::int64_t{-7}), -7},
        {SQLiteValue(2.9), 2},
        {SQLiteValue(-2.9), -2},
        {SQLiteValue(-0.5), 0},
        {SQLiteValue(std::string("7")), std::nullopt},
        {SQLiteValue(Bytes{7}), std::nullopt},
        {SQLiteValue::null(), std::nullopt},
        {SQLiteValue(std::nan("")), std::nullopt},
        {SQLiteValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {SQLiteValue(9.3e18), std::nullopt},   // beyond the 64-bit range
        {SQLiteValue(-9.3e18), std::nullopt},
        {SQLiteValue(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.int64Value(), c.expected);
}

TEST(SQLiteValueTest, EqualityNeedsTheSameCase) {
    EXPECT_EQ(SQLiteValue(1), SQLiteValue(std::int64_t{1}));
    EXPECT_NE(SQLiteValue(1), SQLiteValue(1.0));
    EXPECT_NE(SQLiteValue(std::string("1")), SQLiteValue(1));
    EXPECT_NE(SQLiteValue(std::string()), SQLiteValue::null());
    EXPECT_NE(SQLiteValue(Bytes{}), SQLiteValue(std::string()));
    EXPECT_EQ(SQLiteError(5), SQLiteError(5));
    EXPECT_NE(SQLiteError(5), SQLiteError(19));
}

}  // namespace
}  // namespace orvo
