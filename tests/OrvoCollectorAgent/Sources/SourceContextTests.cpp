#include "OrvoCollectorAgent/Sources/SourceContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/support/FakeFileSystemSource.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::FakeFileSystemSource;

struct ContextFixture {
    std::shared_ptr<FakeFileSystemSource> fake = std::make_shared<FakeFileSystemSource>("apfs");
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
    SourceContext context;

    ContextFixture() {
        context.home = "/Users/alice";
        context.accountID = "501";
        context.stagingDirectory = "/tmp/unused";
        context.limits.maxObjectBytes = 10;
        context.limits.t1MaxBytes = 100;
        context.limits.t2MaxBytes = 1000;
        context.fs = fake;
        context.mintID = [c = counter] { return "id-" + std::to_string(++*c); };
        fake->addDirectory("/Users/alice/Library/Messages/Attachments");
        fake->setTimes("/Users/alice", FileTime{1, 0}, FileTime{2, 0}, std::nullopt);
    }
};

JSONValue obj(std::initializer_list<JSONObject::Member> members) { return JSONValue(JSONObject(members)); }

TEST(SourceContextFileEntry, RowsOfTheTable) {
    ContextFixture f;
    const std::string dir = "/Users/alice/Library/Messages/Attachments/";
    f.fake->addFile(dir + "ok.txt", std::string_view("0123456789"));
    f.fake->addFile(dir + "big.bin", std::string_view("0123456789A"));
    f.fake->addFile(dir + "cloud.jpg", std::string_view("x"));
    f.fake->setDataless(dir + "cloud.jpg");
    f.fake->addSymlink(dir + "link", "/elsewhere");
    f.fake->addDirectory(dir + "folder");
    f.fake->addFile(dir + "unreadable", std::string_view("abc"));
    f.fake->failOn(FakeFileSystemSource::Operation::readFile, dir + "unreadable", "EACCES");
    f.fake->addFile(dir + "hashfail", std::string_view("abc"));
    f.fake->failOn(FakeFileSystemSource::Operation::hash, dir + "hashfail", "EIO");
    f.fake->addFile(dir + "moving", std::string_view("0123456789AB"));
    f.fake->setAlwaysUnstable(dir + "moving");
    f.fake->addFile(dir + "denied", std::string_view("abc"));
    f.fake->failOn(FakeFileSystemSource::Operation::stat, dir + "denied", "EPERM");

    struct Row {
        std::string name;
        std::optional<std::int64_t> size;
        bool hashed;
        JSONValue record;
        std::vector<EntryFlag> flags;
        bool times;
    };
    const std::vector<Row> rows{
        {"missing", std::nullopt, false, obj({}), {EntryFlag::dataless}, false},
        {"denied", std::nullopt, false, obj({{"error", "EPERM"}}), {EntryFlag::refused}, false},
        {"link", std::nullopt, false, obj({{"target", "/elsewhere"}}), {EntryFlag::symlink}, true},
        {"folder", std::nullopt, false, obj({{"error", "ENOTREG"}}), {EntryFlag::refused}, true},
        {"cloud.jpg", std::nullopt, false, obj({}), {EntryFlag::dataless}, true},
        {"unreadable", std::nullopt, false, obj({{"error", "EACCES"}}), {EntryFlag::refused}, true},
        {"hashfail", std::nullopt, false, obj({{"error", "EIO"}}), {EntryFlag::refused}, true},
        {"moving", 12, false, obj({}), {EntryFlag::oversize, EntryFlag::unstable}, true},
        {"ok.txt", 10, true, obj({}), {}, true},
        {"big.bin", 11, true, obj({}), {EntryFlag::oversize}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto entry = f.context.fileEntry(dir + row.name, "loc:" + row.name, "imessage", std::nullopt,
                                               std::nullopt, std::string("parent"), {});
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->observation, "present");
        EXPECT_EQ(entry->source, (EntrySource{"file", "imessage"}));
        EXPECT_EQ(entry->locator, "loc:" + row.name);
        EXPECT_EQ(entry->size, row.size);
        EXPECT_EQ(entry->sha256.has_value(), row.hashed);
        EXPECT_EQ(entry->record, row.record);
        EXPECT_EQ(entry->flags, row.flags);
        EXPECT_EQ(entry->times.has_value(), row.times);
        if (entry->times) {
            EXPECT_EQ(entry->times->source, "apfs");
        }
        EXPECT_EQ(entry->parentEntryId, std::optional<std::string>("parent"));
        EXPECT_TRUE(entry->xattrs.empty());
    }
    const auto ok = f.context.fileEntry(dir + "ok.txt", "l", "p", std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_EQ(ok->sha256, CollectorDigest::sha256Hex(std::string_view("0123456789")));
    EXPECT_EQ(ok->mime, std::optional<std::string>("text/plain"));
    EXPECT_EQ(ok->tier, Tier::T1);
}

TEST(SourceContextFileEntry, ExclusionsAndKeysLeaveNoEntry) {
    ContextFixture f;
    f.fake->addDirectory("/Users/alice/.ssh");
    f.fake->addFile("/Users/alice/.ssh/id_rsa", std::string_view("anything"));
    f.fake->addFile("/Users/alice/Documents/key.txt",
                    std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"));
    f.fake->addFile("/Users/bob/notes.txt", std::string_view("other user"));
    for (const std::string path : {"/Users/alice/.ssh/id_rsa", "/Users/alice/Documents/key.txt", "/Users/bob/notes.txt",
                                   "relative/path"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(f.context.fileEntry(path, "l", "p", std::nullopt, std::nullopt, std::nullopt, {}));
    }
}

TEST(SourceContextFileEntry, CallerMembersWinAndTheGivenMimeStays) {
    ContextFixture f;
    const std::string path = "/Users/alice/Library/Messages/Attachments/x.pdf";
    f.fake->addFile(path, std::string_view("abc"));
    f.fake->failOn(FakeFileSystemSource::Operation::readFile, path, "EACCES");
    const auto entry = f.context.fileEntry(path, "l", "p", ManifestEntry::ProviderIds{{"row_id", "4"}},
                                           std::string("application/x-given"), std::nullopt,
                                           {{"error", JSONValue("caller")}, {"transfer_name", JSONValue("x.pdf")}});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->record, obj({{"error", "caller"}, {"transfer_name", "x.pdf"}}));
    EXPECT_EQ(entry->mime, std::optional<std::string>("application/x-given"));
    EXPECT_EQ(entry->providerIds, (ManifestEntry::ProviderIds{{"row_id", "4"}}));
    EXPECT_EQ(entry->flags, std::vector<EntryFlag>{EntryFlag::refused});
}

TEST(SourceContextFileEntry, ARealPathUnderAnExclusionLeavesNoEntry) {
    // The path as written looks harmless; a link on the way leads into ~/.ssh.
    test::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".ssh");
    test::writeFile(home / ".ssh" / "config", "Host x\n");
    std::filesystem::create_directory_symlink(home / ".ssh", home / "innocent");
    ContextFixture f;
    f.context.home = home.string();
    const std::string path = (home / "innocent" / "config").string();
    f.fake->addFile(path, std::string_view("Host x\n"));
    EXPECT_FALSE(f.context.fileEntry(path, "l", "p", std::nullopt, std::nullopt, std::nullopt, {}));
}

// The side files are part of the database's copy, never items of their own
// (a real log written into its database is shown in
// ThunderbirdCalendarsOnDisk.ClosingThunderbirdWhichRemovesItsLogChangesNoItem).
// A log SQLite cannot write into its database leaves the database's copy as
// its file holds it.
TEST(SourceContextCacheEntry, OneEntryForTheDatabaseItsSideFilesPartOfIt) {
    test::TempDir dir;
    test::writeFile(dir / "chat.db", "database bytes");
    test::writeFile(dir / "chat.db-wal", "0123456789ABCDEF");
    ContextFixture f;
    const std::string live = "/Users/alice/Library/Messages/chat.db";
    f.fake->addFile(live, std::string_view("x"));
    f.fake->setTimes(live, FileTime{5, 0}, FileTime{6, 500}, FileTime{4, 0});
    StagedSQLiteStore store;
    store.files = {{live, (dir / "chat.db").string(), ""},
                   {live + "-wal", (dir / "chat.db-wal").string(), "-wal"},
                   {live + "-shm", (dir / "chat.db-shm").string(), "-shm"}};  // staged copy missing

    const SourceOutput out = f.context.cacheEntry("imessage", std::string("application/vnd.sqlite3"), store);
    ASSERT_EQ(out.entries.size(), 1u);
    const ManifestEntry& main = out.entries[0];
    EXPECT_EQ(main.source, (EntrySource{"cache", "imessage"}));
    EXPECT_EQ(main.locator, live);
    EXPECT_EQ(main.mime, std::optional<std::string>("application/vnd.sqlite3"));
    EXPECT_FALSE(main.parentEntryId);
    EXPECT_EQ(main.sha256, CollectorDigest::sha256Hex(std::string_view("database bytes")));
    EXPECT_EQ(main.size, 14);
    EXPECT_EQ(main.tier, Tier::T3);
    EXPECT_EQ(main.flags, std::vector<EntryFlag>{EntryFlag::oversize});
    EXPECT_EQ(main.record, obj({{"staged_as_set", true}}));
    ASSERT_TRUE(main.times);
    EXPECT_EQ(main.times->values, (std::map<std::string, std::string>{{"birthtime", "1970-01-01T00:00:04Z"},
                                                                      {"ctime", "1970-01-01T00:00:06.0000005Z"},
                                                                      {"mtime", "1970-01-01T00:00:05Z"}}));
    EXPECT_EQ(out.contentRefs, (std::map<std::string, std::string>{{main.entryId, (dir / "chat.db").string()}}));
    // The copy's place is its database: the copy is gone once that file is.
    EXPECT_EQ(out.places, (std::map<std::string, std::string>{{main.entryId, "copy:imessage:" + live}}));
    EXPECT_EQ(out.placePaths, (std::map<std::string, std::string>{{"copy:imessage:" + live, live}}));
}

}  // namespace
}  // namespace orvo
