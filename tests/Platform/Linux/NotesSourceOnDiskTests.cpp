// The Notes source over a Notes database made by the sqlite3 tool and a fake
// Notes application: the snapshot first, then one staged HTML body per note
// naming the snapshot as its parent; locked notes, refused automation, the
// date window and failures to stage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/NotesSource.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/PersonalDataFakes.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds a time point from seconds plus nanoseconds: at(1717545600, 250000000) is
// 2024-06-05T00:00:00.25Z.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

struct NotesHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path staging = dir / "staging";
    // The database path under the temporary home that NotesSource snapshots.
    fs::path store = home / "Library/Group Containers/group.com.apple.notes/NoteStore.sqlite";
    // Tests fill app->list and app->refused to control what the Notes adapter returns.
    std::shared_ptr<test::FakeNotes> app = std::make_shared<test::FakeNotes>();
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    SourceContext context() const {
        // Ids run id-1, id-2, ... and keep rising across contexts made from one home, since the
        // counter is shared.
        return test::diskSourceContext(home, staging, [n = counter] { return "id-" + std::to_string(++*n); });
    }
    // A Notes database in write-ahead-log mode, left with its side files.
    void makeStore() {
        fs::create_directories(store.parent_path());
        // The sqlite3 tool leaves the -wal and -shm files beside the database after it exits.
        const auto r = test::runProcess(
            {"sqlite3", store.string(),
             "PRAGMA journal_mode=WAL; CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZDATA BLOB);"
             "INSERT INTO ZICNOTEDATA VALUES (1, x'1f8b');"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // A fresh context per call shares the counter, so a second collect mints new entry ids.
    SourceOutput collect() const {
        CollectorSourceInputs inputs;
        inputs.notes = app;
        return CollectorSources::collect(CollectorSourceKind::notes, context(), inputs);
    }
};

NoteRecord note(std::string id, std::optional<std::string> body) {
    NoteRecord n;
    n.identifier = std::move(id);
    n.name = "Shopping";
    n.bodyHTML = std::move(body);
    n.created = at(1700000000);
    n.modified = at(1717545600, 250000000);  // 2024-06-05
    n.folder = "Notes";
    return n;
}

TEST(NotesSourceOnDisk, SnapshotThenOneStagedBodyPerNote) {
    ORVO_REQUIRE_PEER(test::commandExists("sqlite3"), "sqlite3 missing");
    NotesHome h;
    h.makeStore();
    // Non-ASCII text, a CRLF and an entity check that the body is staged without re-encoding.
    const std::string body = "<div><h1>Grüße</h1>\r\n<p>milk &amp; 🍞</p></div>";
    NoteRecord locked = note("x-coredata://S/ICNote/p9", std::nullopt);
    locked.passwordProtected = true;
    // Not password protected but without a body, name, folder or dates.
    NoteRecord unreadable = note("x-coredata://S/ICNote/p10", std::nullopt);
    unreadable.name = "";
    unreadable.folder.reset();
    unreadable.created.reset();
    unreadable.modified.reset();
    h.app->list = {note("x-coredata://S/ICNote/p1", body), locked, unreadable};

    const SourceOutput out = h.collect();
    ASSERT_GE(out.entries.size(), 4u);
    // The snapshot count is not fixed: everything before the three notes is snapshot, the database
    // first and any side files after it.
    const std::size_t snapshots = out.entries.size() - 3;
    const ManifestEntry& db = out.entries[0];
    EXPECT_EQ(db.source, (EntrySource{"cache", "notes"}));
    EXPECT_EQ(db.locator, h.store.string());
    EXPECT_EQ(db.mime, std::optional<std::string>("application/vnd.sqlite3"));
    EXPECT_EQ(test::readFile(out.contentRefs.at(db.entryId)), test::readFile(h.store));
    EXPECT_EQ(out.contentRefs.at(db.entryId), (h.staging / "notes/NoteStore.sqlite").string());
    // Each snapshot entry after the database names it as its parent.
    for (std::size_t i = 1; i < snapshots; ++i) EXPECT_EQ(out.entries[i].parentEntryId, db.entryId);

    const ManifestEntry& first = out.entries[snapshots];
    EXPECT_EQ(first.source, (EntrySource{"note", "notes"}));
    EXPECT_EQ(first.locator, "notes:x-coredata://S/ICNote/p1");
    // Notes carry no provider ids; the identifier lives in the locator.
    EXPECT_FALSE(first.providerIds);
    EXPECT_EQ(first.mime, std::optional<std::string>("text/html"));
    EXPECT_EQ(first.tier, Tier::T1);
    EXPECT_EQ(first.parentEntryId, db.entryId);
    EXPECT_EQ(first.flags, std::vector<EntryFlag>{EntryFlag::derived});
    // birthtime comes from created and mtime from modified, with fractions kept only where
    // present.
    EXPECT_EQ(first.times, (EntryTimes{"provider",
                                       {{"birthtime", "2023-11-14T22:13:20Z"}, {"mtime", "2024-06-05T00:00:00.25Z"}}}));
    EXPECT_EQ(first.record, JSONValue(JSONObject{{"serializer", JSONValue("quintar-notes-html/1")},
                                                 {"name", JSONValue("Shopping")},
                                                 {"password_protected", JSONValue(false)},
                                                 {"folder", JSONValue("Notes")},
                                                 {"source_cache_entry_id", JSONValue(db.entryId)}}));
    const std::string staged = out.contentRefs.at(first.entryId);
    // Each body is staged as notes/derived/<entry id>.html, so ids from a later pass never
    // overwrite earlier files.
    EXPECT_EQ(staged, (h.staging / "notes/derived" / (first.entryId + ".html")).string());
    EXPECT_EQ(test::readFile(staged), body);  // byte for byte, nothing around it
    EXPECT_EQ(first.size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(first.sha256, CollectorDigest::sha256Hex(body));
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((h.staging / "notes/derived").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A locked note is still listed, but with no body, size, digest or content reference.
    const ManifestEntry& lockedEntry = out.entries[snapshots + 1];
    EXPECT_EQ(lockedEntry.flags, (std::vector<EntryFlag>{EntryFlag::derived, EntryFlag::refused}));
    EXPECT_FALSE(lockedEntry.size);
    EXPECT_FALSE(lockedEntry.sha256);
    EXPECT_EQ(lockedEntry.mime, std::optional<std::string>("text/html"));
    EXPECT_EQ(lockedEntry.parentEntryId, db.entryId);
    EXPECT_FALSE(out.contentRefs.contains(lockedEntry.entryId));
    EXPECT_EQ(*lockedEntry.record->member("password_protected"), JSONValue(true));
    EXPECT_EQ(*lockedEntry.record->member("error"), JSONValue("ELOCKED"));

    // A note without a body is refused with ELOCKED even though it is not password protected;
    // absent folder and dates leave out their members and times.
    const ManifestEntry& bare = out.entries[snapshots + 2];
    EXPECT_FALSE(bare.times);
    EXPECT_EQ(bare.flags, (std::vector<EntryFlag>{EntryFlag::derived, EntryFlag::refused}));
    EXPECT_EQ(bare.record, JSONValue(JSONObject{{"serializer", JSONValue("quintar-notes-html/1")},
                                                {"name", JSONValue("")},
                                                {"password_protected", JSONValue(false)},
                                                {"source_cache_entry_id", JSONValue(db.entryId)},
                                                {"error", JSONValue("ELOCKED")}}));
    // Every snapshot entry has a content reference, plus the one staged body.
    EXPECT_EQ(out.contentRefs.size(), snapshots + 1);

    // A second pass mints new ids and stages new files; locators stay.
    const SourceOutput again = h.collect();
    EXPECT_EQ(again.entries[snapshots].locator, first.locator);
    EXPECT_NE(again.entries[snapshots].entryId, first.entryId);
    // The first pass's staged body is left in place by the second.
    EXPECT_TRUE(fs::exists(staged));
}

TEST(NotesSourceOnDisk, WithoutADatabaseOrWithOneThatCannotBeCopied) {
    NotesHome h;
    h.app->list = {note("n1", "<p>a</p>")};
    // With no database, the one entry is the note, with no parent and no source_cache_entry_id
    // member.
    const SourceOutput bare = h.collect();
    ASSERT_EQ(bare.entries.size(), 1u);
    EXPECT_FALSE(bare.entries[0].parentEntryId);
    EXPECT_FALSE(bare.entries[0].record->member("source_cache_entry_id"));

    // A folder where the database should be: the copy is refused, the notes
    // still follow and name the refused entry as their parent.
    fs::create_directories(h.store);
    const SourceOutput out = h.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    const ManifestEntry& refused = out.entries[0];
    EXPECT_EQ(refused.source, (EntrySource{"cache", "notes"}));
    EXPECT_EQ(refused.locator, h.store.string());
    EXPECT_EQ(refused.tier, Tier::T3);
    EXPECT_EQ(refused.flags, std::vector<EntryFlag>{EntryFlag::refused});
    ASSERT_TRUE(refused.record->member("error"));
    // The error code depends on the copy failure, so only a non-empty string is required.
    EXPECT_FALSE(refused.record->member("error")->asString().empty());
    EXPECT_FALSE(out.contentRefs.contains(refused.entryId));
    EXPECT_EQ(out.entries[1].parentEntryId, refused.entryId);
    EXPECT_EQ(*out.entries[1].record->member("source_cache_entry_id"), JSONValue(refused.entryId));
}

TEST(NotesSourceOnDisk, RefusedAutomationLeavesTheSnapshotAlone) {
    ORVO_REQUIRE_PEER(test::commandExists("sqlite3"), "sqlite3 missing");
    // Either refusal from the adapter drops every note entry but keeps the cache entries.
    for (const char* payload : {"automation", "unavailable"}) {
        NotesHome h;
        h.makeStore();
        h.app->list = {note("n1", "<p>a</p>")};
        h.app->refused = payload;
        const SourceOutput out = h.collect();
        ASSERT_FALSE(out.entries.empty()) << payload;
        for (const ManifestEntry& e : out.entries) EXPECT_EQ(e.source.kind, "cache") << payload;
    }
    // No adapter at all: the kind gives nothing.
    NotesHome h;
    h.makeStore();
    // An empty CollectorSourceInputs has no Notes adapter, so even an existing database yields
    // nothing.
    EXPECT_EQ(CollectorSources::collect(CollectorSourceKind::notes, h.context(), {}), SourceOutput{});
}

TEST(NotesSourceOnDisk, DateWindowByTheModificationDay) {
    struct Case {
        std::optional<std::string> start, end;
        bool kept;
    };
    // The note was modified at 2024-06-05T23:59:59Z (2024-06-06 east of UTC).
    for (const Case& c : std::vector<Case>{{"2024-06-05", "2024-06-05", true},
                                           {"2024-06-06", std::nullopt, false},
                                           {std::nullopt, "2024-06-04", false},
                                           {std::nullopt, std::nullopt, true}}) {
        // No store is made here, so the output holds only note entries.
        NotesHome h;
        NoteRecord n = note("n1", "<p>a</p>");
        // 1717631999 is 2024-06-05T23:59:59Z: kept by a window ending 2024-06-05, dropped by one
        // starting 2024-06-06.
        n.modified = at(1717631999);
        // A note without a modification time is kept in every window and comes last.
        NoteRecord undated = note("n2", "<p>b</p>");
        undated.modified.reset();
        h.app->list = {n, undated};
        SourceContext context = h.context();
        context.dateStart = c.start;
        context.dateEnd = c.end;
        const SourceOutput out = NotesSource{context, h.app}.collect();
        ASSERT_EQ(out.entries.size(), c.kept ? 2u : 1u) << c.start.value_or("-") << " " << c.end.value_or("-");
        EXPECT_EQ(out.entries.back().locator, "notes:n2");
    }
}

TEST(NotesSourceOnDisk, AFailureToStageIsThrown) {
    NotesHome h;
    h.app->list = {note("n1", "<p>a</p>")};
    fs::create_directories(h.staging / "notes");
    // A regular file where the derived folder must go makes staging the body fail.
    test::writeFile(h.staging / "notes/derived", "in the way");
    EXPECT_THROW(h.collect(), StagingError);

    // An adapter failure other than a refusal is not swallowed.
    struct Broken : NotesAdapter {
        // Any exception other than a refusal propagates out of collect.
        std::vector<NoteRecord> notes() const override { throw std::runtime_error("scripting failed"); }
    };
    NotesHome b;
    EXPECT_THROW(NotesSource(b.context(), std::make_shared<Broken>()).collect(), std::runtime_error);
}

}  // namespace
}  // namespace orvo
