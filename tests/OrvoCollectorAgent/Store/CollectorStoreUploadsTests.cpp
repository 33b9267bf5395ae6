// Upload sessions in their table, the transfer's steps for one entry, and the
// move of sessions an earlier version kept as JSON in `meta` into the table.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::codeOf;
using test::sqliteTool;
using test::storeEntry;
using test::TempDir;
using Row = CollectorStore::UploadSessionRow;
using S = EntryState;

Row sessionRow(const std::string& entryID) {
    return {entryID, "m1", 3, "{\"protocol\":\"tus\",\"upload_session_id\":\"s-" + entryID + "\"}",
            "http://127.0.0.1:1/tus/" + entryID, "[]", std::nullopt};
}

class CollectorStoreUploadsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    CollectorStore store{path.string()};

    // Walks "w" as a full walk, records the entries with no content refs, then moves each to
    // declared under manifest "m1" with ordinals 0, 1, 2… in list order. The transfer steps below
    // need this, since markUploadStarted only moves an entry out of declared.
    void declare(const std::vector<std::string>& ids) {
        std::vector<ManifestEntry> entries;
        for (const auto& id : ids) entries.push_back(storeEntry(id));
        store.beginWalk("w", "full", std::nullopt, "t0");
        store.recordSource("w", "files", SourceOutput{entries, {}}, "t1");
        std::int64_t ordinal = 0;
        for (const auto& id : ids) store.transition(id, S::declared, std::nullopt, "m1", ordinal++, "t2");
    }
};

// One entry has at most one session: keeping again for the same entry replaces the whole row, and
// dropping removes only that entry's row.
TEST_F(CollectorStoreUploadsTest, SessionsAreKeptReplacedAndDropped) {
    EXPECT_EQ(store.uploadSession("a"), std::nullopt);
    store.keepUploadSession(sessionRow("b"));
    // A grouped commit must read back just like the default durability.
    store.keepUploadSession(sessionRow("a"), CollectorStore::Durability::grouped);
    Row later = sessionRow("a");
    // The replacing row clears the location and adds a part and a completion key, so the read-back
    // shows that each field is overwritten and not merged.
    later.tusLocation.reset();
    later.partsSent = "[{\"etag\":\"e1\",\"part_number\":1}]";
    later.completionKey = "k";
    store.keepUploadSession(later);
    EXPECT_EQ(store.uploadSession("a"), later);
    // "a" is listed before "b" although "b" was kept first, so the listing does not follow the
    // order of keeping.
    EXPECT_EQ(store.uploadSessions(), (std::vector<Row>{later, sessionRow("b")}));
    store.dropUploadSession("a");
    // Dropping a session that was never kept must not throw.
    EXPECT_NO_THROW(store.dropUploadSession("absent"));
    EXPECT_EQ(store.uploadSessions(), std::vector<Row>{sessionRow("b")});
}

TEST_F(CollectorStoreUploadsTest, TheTransfersStepsMoveTheEntryAndSettlingDropsItsSession) {
    declare({"e"});
    store.keepUploadSession(sessionRow("e"));
    // Returns true only when it moves the entry from declared to uploaded, so a second call on the
    // now uploaded entry returns false.
    EXPECT_TRUE(store.markUploadStarted("e", "t3"));
    EXPECT_FALSE(store.markUploadStarted("e", "t3"));  // only from declared
    EXPECT_EQ(store.queueItem("e")->state, S::uploaded);
    // Returns 1 here; it puts the entry back to declared, counts one transport mismatch and leaves
    // the session in place.
    EXPECT_EQ(store.requeueAfterMismatch("e", "t4"), 1);
    EXPECT_EQ(store.queueItem("e")->state, S::declared);
    EXPECT_EQ(store.transportMismatchCount(), 1);
    EXPECT_TRUE(store.uploadSession("e"));

    // A settling the database refuses leaves the entry and its session as they were.
    sqliteTool(path, "CREATE TRIGGER refuse BEFORE UPDATE OF state ON entries "
                     "WHEN NEW.state = 'verified' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    // The trigger makes only the move to verified fail. The state change and the session drop must
    // then both stay undone, so they happen or fail together.
    EXPECT_THROW(store.settleTransfer("e", S::verified, std::nullopt, "t5"), SQLiteError);
    EXPECT_EQ(store.queueItem("e")->state, S::declared);
    EXPECT_TRUE(store.uploadSession("e"));
    sqliteTool(path, "DROP TRIGGER refuse;");
    // Settling works from declared as well, and a settled entry loses its session.
    EXPECT_TRUE(store.settleTransfer("e", S::verified, std::nullopt, "t5"));
    EXPECT_EQ(store.queueItem("e")->state, S::verified);
    EXPECT_EQ(store.uploadSession("e"), std::nullopt);
}

// What a transfer starts from comes in one read, and the kept statement
// behind it stays right when another process changes the table under it and
// on a connection opened again.
TEST_F(CollectorStoreUploadsTest, TheTransferStartReadsTheRowWithItsSession) {
    declare({"with", "without"});
    store.keepUploadSession(sessionRow("with"));
    // transferStart gives a session only together with its entry's row, so an id with no entry
    // yields neither.
    store.keepUploadSession(sessionRow("orphan"));  // a session of no entry opens nothing
    const auto check = [](CollectorStore& s, const std::string& what) {
        const auto with = s.transferStart("with");
        ASSERT_TRUE(with.item) << what;
        EXPECT_EQ(*with.item, *s.queueItem("with")) << what;
        EXPECT_EQ(with.upload, sessionRow("with")) << what;
        const auto without = s.transferStart("without");
        ASSERT_TRUE(without.item) << what;
        EXPECT_EQ(without.item->state, S::declared) << what;
        EXPECT_EQ(without.upload, std::nullopt) << what;
        const auto orphan = s.transferStart("orphan");
        EXPECT_EQ(orphan.item, std::nullopt) << what;
        EXPECT_EQ(orphan.upload, std::nullopt) << what;
    };
    check(store, "first read");
    check(store, "the kept statement again");
    // Changing the table's schema from outside invalidates statements already prepared on the
    // store's connection; the same results must still come back.
    sqliteTool(path, "ALTER TABLE upload_sessions ADD COLUMN later TEXT;");
    check(store, "after another process changed the table");
    store.close();
    // On a closed store the call must fail, and codeOf of that failure must be 21.
    EXPECT_EQ(codeOf([&] { store.transferStart("with"); }), 21);
    // A second store on the same file must see the same rows and session, so the data lives in the
    // file and not in the first connection.
    CollectorStore reopened(path.string());
    check(reopened, "on a new connection");
}

// Two uploads' steps on two threads, with a third writing and reading the
// flags (commits that wait for the disk) between their grouped commits: no
// step fails, and every entry and flag ends as its thread left it.
TEST_F(CollectorStoreUploadsTest, ThreadsSharingTheStoreInterleaveGroupedAndDurableCommits) {
    // 40 ids per thread, "t0-0" through "t1-39", 80 entries in all, every one declared before the
    // threads start.
    constexpr int perThread = 40;
    std::vector<std::string> ids;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < perThread; ++i) ids.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    declare(ids);
    // Atomic, because both worker threads count their misses into it.
    std::atomic<int> failures{0};
    const auto upload = [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            try {
                const auto start = store.transferStart(id);
                // Each entry must start with its row and no session, and must move from declared;
                // any miss or exception is counted and never rethrown, so one failure does not
                // stop the remaining steps.
                if (!start.item || start.upload || !store.markUploadStarted(id, "t3")) ++failures;
                store.keepUploadSession(sessionRow(id), CollectorStore::Durability::grouped);
                // Settling drops the session kept just before it, so the table must be empty once
                // both threads finish.
                if (!store.settleTransfer(id, S::verified, std::nullopt, "t4")) ++failures;
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread first(upload, 0), second(upload, 1);
    for (int i = 0; i < perThread; ++i) {
        store.setPauseFlag(CollectorStore::PauseFlag::firmPaused, i % 2 == 0);
        EXPECT_EQ(store.pauseFlag(CollectorStore::PauseFlag::firmPaused), i % 2 == 0);
    }
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& id : ids) EXPECT_EQ(store.queueItem(id)->state, S::verified) << id;
    EXPECT_TRUE(store.uploadSessions().empty());
    EXPECT_FALSE(store.pauseFlag(CollectorStore::PauseFlag::firmPaused));
}

// The content refs a release may delete: those of final entries only, read
// a batch of ids at a time, whatever the count.
TEST_F(CollectorStoreUploadsTest, FinalContentRefsListOnlyFinalEntriesAcrossBatches) {
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> refs;
    std::vector<std::string> ids;
    // 1203 ids, and 1204 once "absent" is added, so the lookup has to span more than one batch.
    for (int i = 0; i < 1203; ++i) {
        const std::string id = "e" + std::to_string(i);
        entries.push_back(storeEntry(id));
        refs[id] = "/staging/" + id;
        ids.push_back(id);
    }
    store.beginWalk("w", "full", std::nullopt, "t0");
    store.recordSource("w", "files", SourceOutput{entries, refs}, "t1");
    std::set<std::string> expected;
    for (int i = 0; i < 1203; ++i) {
        const std::string& id = ids[static_cast<std::size_t>(i)];
        store.transition(id, S::declared, std::nullopt, "m1", i, "t2");
        // Every third entry is verified and the next one is not frozen; the third stays declared
        // and is not final. That leaves 401 + 401 = 802 expected refs out of 1203.
        if (i % 3 == 0) {
            store.transition(id, S::verified, std::nullopt, std::nullopt, std::nullopt, "t3");
            expected.insert(refs[id]);
        } else if (i % 3 == 1) {
            store.transition(id, S::notFrozen, NotFrozenReason::unstable, std::nullopt, std::nullopt, "t3");
            expected.insert(refs[id]);
        }
    }
    // An id with no entry contributes no ref and must not break the batch it falls in.
    ids.push_back("absent");
    const auto found = store.finalContentRefs(ids);
    // Comparing the list's size with the set's size also shows that no ref is returned twice.
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
    // An empty list of ids returns an empty result.
    EXPECT_TRUE(store.finalContentRefs({}).empty());
}

// A file of schema 1, made by the tool as that version made it: sessions as
// StoredUpload JSON under "upload_session.<entry>" and the tus location again
// under "upload.<entry>".
TEST(CollectorStoreUploadsMigrationTest, SessionsKeptInMetaMoveIntoTheTableOnOpening) {
    TempDir dir;
    const fs::path path = dir / "queue.sqlite";
    // "kept" fills every field. "bare" has no location, parts or key, so its row must take the
    // defaults "[]" and no value.
    const std::string kept =
        "{\"completion_key\":\"k-1\",\"manifest_id\":\"m1\",\"ordinal\":4,\"parts_sent\":[{\"etag\":\"x\",\"part_number\":1}],"
        "\"session\":{\"protocol\":\"s3_multipart\",\"upload_session_id\":\"s-a\"},\"tus_location\":\"http://h/tus/a\"}";
    const std::string bare = "{\"manifest_id\":\"m2\",\"ordinal\":0,\"session\":{\"protocol\":\"tus\"}}";
    // Beside the two good sessions there are a malformed JSON value, a session with no ordinal and
    // a location with no session. All three are removed and none becomes a row. "uploadXsession.c"
    // differs from the prefix only where '_' stands, so it staying shows the prefix is matched as
    // written.
    sqliteTool(path, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "INSERT INTO meta VALUES('schema_version', '1');"
                     "INSERT INTO meta VALUES('upload_session.a', '" + kept + "');"
                     "INSERT INTO meta VALUES('upload.a', 'http://h/tus/a');"
                     "INSERT INTO meta VALUES('upload_session.b', '" + bare + "');"
                     "INSERT INTO meta VALUES('upload_session.broken', '{\"manifest_id\":');"
                     "INSERT INTO meta VALUES('upload_session.no-ordinal', '{\"manifest_id\":\"m\",\"session\":{}}');"
                     "INSERT INTO meta VALUES('upload.location-only', 'http://h/tus/old');"
                     "INSERT INTO meta VALUES('uploadXsession.c', 'not a session');"
                     "INSERT INTO meta VALUES('revoked', '1');");
    {
        CollectorStore store(path.string());
        // The session object and parts array are stored as their JSON text, and the completion key
        // and location move into their own columns.
        EXPECT_EQ(store.uploadSessions(),
                  (std::vector<Row>{
                      {"a", "m1", 4, "{\"protocol\":\"s3_multipart\",\"upload_session_id\":\"s-a\"}", "http://h/tus/a",
                       "[{\"etag\":\"x\",\"part_number\":1}]", "k-1"},
                      {"b", "m2", 0, "{\"protocol\":\"tus\"}", std::nullopt, "[]", std::nullopt}}));
        // Keys other than session keys are still read after the migration.
        EXPECT_TRUE(store.revoked());
    }
    // The moved keys are gone, every other one stays, and the file is of the current schema.
    EXPECT_EQ(sqliteTool(path, "SELECT key || '=' || value FROM meta ORDER BY key;"),
              "revoked=1\nschema_version=3\nuploadXsession.c=not a session\n");
    // Opening again changes nothing.
    const std::string before = sqliteTool(path, ".dump");
    { CollectorStore again(path.string()); }
    // A second opening must leave the file byte for byte as the first left it, so the migration
    // only runs on a schema-1 file.
    EXPECT_EQ(sqliteTool(path, ".dump"), before);
}

// A migration that fails leaves the file as it was, to be tried again on the next opening.
TEST(CollectorStoreUploadsMigrationTest, AMigrationTheDatabaseRefusesLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path path = dir / "queue.sqlite";
    // An upload_sessions table already exists with a trigger that refuses every insert, so moving
    // session "a" fails partway through the migration.
    sqliteTool(path, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "INSERT INTO meta VALUES('schema_version', '1');"
                     "INSERT INTO meta VALUES('upload_session.a', "
                     "'{\"manifest_id\":\"m1\",\"ordinal\":4,\"session\":{\"protocol\":\"tus\"}}');"
                     "CREATE TABLE upload_sessions (entry_id TEXT PRIMARY KEY, manifest_id TEXT NOT NULL,"
                     " ordinal INTEGER NOT NULL, session TEXT NOT NULL, tus_location TEXT,"
                     " parts_sent TEXT NOT NULL DEFAULT '[]', completion_key TEXT);"
                     "CREATE TRIGGER refuse BEFORE INSERT ON upload_sessions BEGIN SELECT RAISE(ABORT, 'full'); END;");
    const std::string before = sqliteTool(path, "SELECT key || '=' || value FROM meta ORDER BY key;");
    // Opening throws, and the meta table, including schema_version 1 and the session key, must be
    // exactly as before.
    EXPECT_THROW(CollectorStore(path.string()), SQLiteError);
    EXPECT_EQ(sqliteTool(path, "SELECT key || '=' || value FROM meta ORDER BY key;"), before);
    sqliteTool(path, "DROP TRIGGER refuse;");
    // With the trigger gone, the next opening moves the one session and raises the schema to 3.
    CollectorStore store(path.string());
    EXPECT_EQ(store.uploadSessions().size(), 1u);
    EXPECT_EQ(StoreTestAccess::metaValue(store, "schema_version"), "3");
}

}  // namespace
}  // namespace orvo
