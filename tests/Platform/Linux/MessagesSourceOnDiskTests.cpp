// The Messages source over real files: databases made by Python's sqlite3
// (tests/support/make_sources_home.py), snapshots by the Linux cloner, files
// read by the Linux file-system source; row documents compared with what
// Python derives from the same rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/MessagesSource.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

struct MessagesHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path staging = dir / "state" / "staging" / "walk-1";
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    SourceContext context() const {
        // The shared counter is captured by value, so every context made from one home draws from
        // one sequence: the first id ends in 100000000001, the next in 100000000002, always twelve
        // digits.
        return test::diskSourceContext(home, staging, [n = counter] { return "00000000-0000-7000-8000-" + std::to_string(100000000000 + ++*n); });
    }
    std::string chatDB() const { return (home / "Library/Messages/chat.db").string(); }
};

// Returns pointers into out.entries in manifest order, so the result is only valid while out
// lives.
std::vector<const ManifestEntry*> ofKind(const SourceOutput& out, const std::string& kind) {
    std::vector<const ManifestEntry*> found;
    for (const ManifestEntry& e : out.entries)
        if (e.source.kind == kind) found.push_back(&e);
    return found;
}

// Row documents by row id, read back from the staged files.
std::map<std::string, std::string> stagedDocuments(const SourceOutput& out) {
    std::map<std::string, std::string> docs;
    for (const ManifestEntry* e : ofKind(out, "message")) {
        const std::string text = test::readFile(out.contentRefs.at(e->entryId));
        EXPECT_EQ(e->sha256, CollectorDigest::sha256Hex(text));
        EXPECT_EQ(e->size, static_cast<std::int64_t>(text.size()));
        // std::map orders keys as strings, so "10" would sort before "2"; the comparison with
        // Python's map does not depend on order.
        docs[e->providerIds->at("row_id")] = text;
    }
    return docs;
}

TEST(MessagesSourceOnDisk, RowsAttachmentsAndSnapshotAsPythonSeesThem) {
    MessagesHome h;
    const auto expected = test::makeSourcesHome(h.home);
    const SourceContext context = h.context();
    // No source inputs are passed: the Messages kind reads only the files under the context's
    // home.
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::messages, context, {});

    // The snapshot first: the database alone (no write-ahead log is left).
    ASSERT_FALSE(out.entries.empty());
    const ManifestEntry& cache = out.entries[0];
    EXPECT_EQ(cache.source, (EntrySource{"cache", "imessage"}));
    EXPECT_EQ(cache.locator, h.chatDB());
    EXPECT_EQ(cache.mime, std::optional<std::string>("application/vnd.sqlite3"));
    const std::string staged = (h.staging / "messages" / "chat.db").string();
    EXPECT_EQ(out.contentRefs.at(cache.entryId), staged);
    // With no write-ahead log, the staged copy's digest equals the live database's.
    EXPECT_EQ(cache.sha256, test::sha256sumOf(h.chatDB()));
    EXPECT_EQ(ofKind(out, "cache").size(), 1u);
    // Whatever the source stages under messages/query for its own reads is gone once collect
    // returns.
    EXPECT_FALSE(fs::exists(h.staging / "messages" / "query"));

    // Each staged row document is compared byte for byte with what Python derives from the same
    // rows.
    EXPECT_EQ(stagedDocuments(out), expected);

    // Order: each message followed by its attachments; message 2 from me with
    // its received time and the chat of the lower id.
    std::vector<std::string> order;
    for (const ManifestEntry& e : out.entries) order.push_back(e.locator);
    EXPECT_EQ(order, (std::vector<std::string>{h.chatDB(), "chat.db:message:1", "chat.db:attachment:14",
                                               "chat.db:message:2", "chat.db:attachment:11", "chat.db:attachment:12",
                                               "chat.db:message:3", "chat.db:message:4", "chat.db:message:5"}));
    // Index 3 is message 2 in the order above: messages 1, attachment 14, then message 2.
    const ManifestEntry& m2 = out.entries[3];
    EXPECT_EQ(m2.flags, std::vector<EntryFlag>{EntryFlag::derived});
    EXPECT_EQ(m2.tier, Tier::T1);
    EXPECT_EQ(m2.mime, std::optional<std::string>("application/json"));
    // The sent time keeps its nanoseconds while the received time is whole seconds.
    EXPECT_EQ(m2.times, (EntryTimes{"provider",
                                    {{"sent", "2023-03-08T20:26:40.000000005Z"}, {"received", "2023-03-08T20:28:20Z"}}}));
    EXPECT_EQ(m2.providerIds, (ManifestEntry::ProviderIds{{"row_id", "2"}, {"guid", "m-2"}}));
    const JSONValue& record = *m2.record;
    EXPECT_EQ(*record.member("chat_guid"), JSONValue("chat-guid-1"));
    EXPECT_EQ(*record.member("handle"), JSONValue("alice@example.com"));
    EXPECT_EQ(*record.member("derivation"), JSONValue("quintar-imessage-row/1"));
    // Each derived row names the snapshot entry it was read from.
    EXPECT_EQ(*record.member("source_cache_entry_id"), JSONValue(cache.entryId));
    EXPECT_EQ(*record.member("attributed_body_decoder"), JSONValue("nsunarchiver"));
    // Index 2 is attachment 14 of message 1: no file on disk and no transfer name give an empty
    // record and the dataless flag.
    EXPECT_EQ(out.entries[2].record, JSONValue(JSONObject{}));  // missing file, no transfer name
    EXPECT_EQ(out.entries[2].flags, std::vector<EntryFlag>{EntryFlag::dataless});
    // Message 5 has no service, handle or chat: those members are left out.
    EXPECT_EQ(out.entries[8].record->member("service"), nullptr);
    EXPECT_EQ(out.entries[8].record->member("handle"), nullptr);
    // Index 7 is message 4; index 6 is message 3, whose times object is present but empty.
    EXPECT_EQ(out.entries[7].times, (EntryTimes{"provider", {{"sent", "2000-12-31T23:59:59Z"}}}));
    EXPECT_EQ(out.entries[6].times, (EntryTimes{"provider", {}}));

    // Index 4 is attachment 11, the first attachment of message 2.
    const ManifestEntry& photo = out.entries[4];
    EXPECT_EQ(photo.source, (EntrySource{"file", "imessage"}));
    EXPECT_EQ(photo.parentEntryId, m2.entryId);
    const std::string photoPath = (h.home / "Library/Messages/Attachments/11/photo.jpg").string();
    // An attachment is referenced at its place in the home, not copied into staging.
    EXPECT_EQ(out.contentRefs.at(photo.entryId), photoPath);
    EXPECT_EQ(photo.sha256, test::sha256sumOf(photoPath));
    EXPECT_EQ(photo.mime, std::optional<std::string>("image/jpeg"));
    EXPECT_EQ(photo.record, JSONValue(JSONObject{{"transfer_name", JSONValue("photo.jpg")}}));
    // Index 5 is attachment 12: its file is missing, so it has a MIME type but no times and no
    // content reference.
    const ManifestEntry& lost = out.entries[5];
    EXPECT_EQ(lost.flags, std::vector<EntryFlag>{EntryFlag::dataless});
    EXPECT_EQ(lost.mime, std::optional<std::string>("image/heic"));
    EXPECT_EQ(lost.tier, Tier::T1);
    EXPECT_FALSE(lost.times);
    EXPECT_EQ(out.contentRefs.count(lost.entryId), 0u);

    // Staged files are private.
    for (const auto& item : fs::recursive_directory_iterator(h.staging)) {
        // lstat does not follow links, and the 07777 mask makes setuid, setgid and sticky bits
        // count as a mismatch too.
        struct stat st {};
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, item.is_directory() ? 0700u : 0600u) << item.path();
    }
}

TEST(MessagesSourceOnDisk, TablesAndColumnsMissingReadAsNull) {
    // Each variant gets a fresh home, since makeSourcesHome builds the tables for one variant
    // only.
    for (const char* variant : {"no-attributed-body", "no-handle", "no-chat", "no-attachments"}) {
        SCOPED_TRACE(variant);
        MessagesHome h;
        test::SourcesHomeOptions options;
        options.variant = variant;
        const auto expected = test::makeSourcesHome(h.home, options);
        // MessagesSource is used directly here, with the same result the Messages kind gives
        // through CollectorSources.
        const SourceOutput out = MessagesSource{h.context()}.collect();
        EXPECT_EQ(stagedDocuments(out), expected);
    }
}

TEST(MessagesSourceOnDisk, DateWindowByUTCDay) {
    struct Case {
        std::optional<std::string> start, end;
        std::vector<std::string> rows;
    };
    // Row 3 has no time and is kept in every case; row 4 was sent 2000-12-31, so an end of
    // 2023-03-07 keeps it.
    const Case cases[] = {
        {"2023-03-08", "2023-03-08", {"1", "2", "3"}},
        {std::nullopt, "2023-03-07", {"3", "4", "5"}},
        {"2023-03-09", std::nullopt, {"3"}},
        {"2000-12-31", "2001-01-01", {"3", "4", "5"}},
    };
    for (const Case& c : cases) {
        MessagesHome h;
        test::makeSourcesHome(h.home);
        SourceContext context = h.context();
        context.dateStart = c.start;
        context.dateEnd = c.end;
        const SourceOutput out = MessagesSource{context}.collect();
        std::vector<std::string> rows;
        for (const ManifestEntry* e : ofKind(out, "message")) rows.push_back(e->providerIds->at("row_id"));
        EXPECT_EQ(rows, c.rows);
        // A skipped message takes its attachments with it.
        const bool has2 = std::find(rows.begin(), rows.end(), "2") != rows.end();
        // Message 2 has two attachments and message 1 has one; the bool adds 0 or 1. Rows 1, 2, 3
        // give 2 + 1 = 3 files.
        EXPECT_EQ(ofKind(out, "file").size(), (has2 ? 2u : 0u) + (std::find(rows.begin(), rows.end(), "1") != rows.end()));
    }
}

TEST(MessagesSourceOnDisk, SnapshotOfALiveWriteAheadLogHeldOpenByAnotherProcess) {
    MessagesHome h;
    test::SourcesHomeOptions options;
    options.wal = true;
    test::makeSourcesHome(h.home, options);
    // A writer that keeps its connection open with a row only in the log.
    const std::string script =
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute('PRAGMA journal_mode=WAL')\n"
        "db.execute('PRAGMA wal_autocheckpoint=0')\n"
        "db.execute(\"INSERT INTO message (ROWID, guid, text, date, is_from_me) VALUES (6, 'm-6', 'fresh', 1, 0)\")\n"
        "db.commit()\n"
        "print('ready', flush=True)\n"
        "time.sleep(3600)\n";
    // The child keeps its connection open and turns off automatic checkpoints, so row 6 lives only
    // in chat.db-wal.
    test::ChildProcess writer({test::python3(), "-c", script, h.chatDB()});
    // Waiting for "ready" guarantees the insert is committed before the snapshot is taken.
    ASSERT_EQ(writer.readLine(), std::optional<std::string>("ready"));
    ASSERT_TRUE(fs::exists(h.chatDB() + "-wal"));

    // A stale log from an earlier walk must not sit beside the new copy.
    fs::create_directories(h.staging / "messages");
    // Planted before collect so the copy would pick it up if the source did not replace it.
    test::writeFile(h.staging / "messages" / "chat.db-wal", "stale");

    const SourceOutput out = MessagesSource{h.context()}.collect();
    // One copy of the database, its log written into it; the side files
    // are no items of their own.
    const auto caches = ofKind(out, "cache");
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_EQ(caches[0]->locator, h.chatDB());
    // The log is folded into the one copy, so there is no side-file entry for the snapshot to be
    // the parent of.
    EXPECT_FALSE(caches[0]->parentEntryId);
    // The declared digest is still the staged file's after the query ran.
    EXPECT_EQ(caches[0]->sha256, test::sha256sumOf(out.contentRefs.at(caches[0]->entryId)));
    {
        SQLiteDatabase copy(out.contentRefs.at(caches[0]->entryId), true);
        EXPECT_EQ(copy.query("SELECT text FROM message WHERE ROWID = 6").size(), 1u);
    }
    std::vector<std::string> rows;
    for (const ManifestEntry* e : ofKind(out, "message")) rows.push_back(e->providerIds->at("row_id"));
    // Row 6 being present proves the log's contents reached the copy.
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    // The child sleeps for an hour otherwise, so it must be stopped explicitly.
    writer.stop();
}

TEST(MessagesSourceOnDisk, NoDatabaseGivesNothing) {
    MessagesHome h;
    fs::create_directories(h.home);
    // An output equal to a default SourceOutput: no entries and no content references.
    EXPECT_EQ(MessagesSource{h.context()}.collect(), SourceOutput{});
}

TEST(MessagesSourceOnDisk, ADatabaseThatCannotBeCopiedIsOneRefusedEntry) {
    // The collect must run as a user who cannot read chat.db, which needs root to arrange.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the pass as another user";
    MessagesHome h;
    test::makeSourcesHome(h.home);
    fs::create_directories(h.staging);
    // Traversal rights on each folder down to Messages, and a world-writable staging folder, leave
    // only the read of the database itself to fail.
    for (const fs::path& p : {h.dir.path(), h.home, h.home / "Library", h.home / "Library/Messages"})
        ::chmod(p.c_str(), 0755);
    ::chmod(h.staging.c_str(), 0777);
    const SourceContext context = h.context();
    // The child's output comes back as text, so entries are serialised as canonical JSON and
    // parsed again in the parent.
    const std::string seen = test::runInChild(true, [&] {
        try {
            const SourceOutput out = MessagesSource{context}.collect();
            std::string text = std::to_string(out.entries.size()) + " " + std::to_string(out.contentRefs.size());
            for (const ManifestEntry& e : out.entries) text += " " + JCS::canonicalString(e.toJSON());
            return text;
        } catch (const std::exception& e) {
            return std::string("threw ") + e.what();
        }
    });
    // The text must start with "1 0 ": one entry and no content references.
    ASSERT_EQ(seen.rfind("1 0 ", 0), 0u) << seen;
    // Skips the four characters "1 0 " to reach the entry's JSON.
    const ManifestEntry entry = ManifestEntry::fromJSON(JCS::parse(std::string_view(seen).substr(4)));
    EXPECT_EQ(entry.source, (EntrySource{"cache", "imessage"}));
    EXPECT_EQ(entry.locator, h.chatDB());
    EXPECT_EQ(entry.record, JSONValue(JSONObject{{"error", JSONValue("EACCES")}}));
    EXPECT_EQ(entry.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(entry.tier, Tier::T3);
    EXPECT_FALSE(entry.sha256);
}

TEST(MessagesSourceOnDisk, WithoutAClonerTheSnapshotIsRefused) {
    MessagesHome h;
    test::makeSourcesHome(h.home);
    SourceContext context = h.context();
    // With no cloner there is no snapshot, and the source yields no message rows either: a single
    // refused entry.
    context.cloner.reset();
    const SourceOutput out = MessagesSource{context}.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].record, JSONValue(JSONObject{{"error", JSONValue("ENOTSUP")}}));
}

TEST(MessagesSourceOnDisk, ADatabaseWithoutAMessageTableThrows) {
    MessagesHome h;
    fs::create_directories(h.home / "Library/Messages");
    // A database with only an unrelated table; sqlite3 must exit 0 for the test to mean anything.
    ASSERT_EQ(test::runProcess({"sqlite3", h.chatDB(), "CREATE TABLE other (x);"}).exitCode, 0);
    EXPECT_THROW(MessagesSource{h.context()}.collect(), SQLiteError);
    // The query staging is removed even when collect throws.
    EXPECT_FALSE(fs::exists(h.staging / "messages" / "query"));
}

}  // namespace
}  // namespace orvo
