/*
 * Tests StagedSQLiteStore::stage, which copies a live SQLite database and its -wal and -shm side
 * files into a staging folder through a FileCloner. TestCloner copies with std::filesystem. For
 * names in refuse it throws a FileSystemError. For a name in movesFor, copy returns false on that
 * many of its first copies. The tests cover the order of staged files, removal of stale side
 * copies, one retry for a moved file, and which failures throw and which only leave a side file
 * out.
 */
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Copies with the standard library; reports a move of the source for as
// many copies of a file as it is told, and can refuse files.
class TestCloner : public FileCloner {
public:
    // Counts copies per file name across every stage call on this cloner; it is mutable because
    // copy is const.
    mutable std::map<std::string, int> copies;
    std::map<std::string, int> movesFor;     // file name -> copies that see it move
    std::map<std::string, std::string> refuse;  // file name -> errno name

    bool copy(const std::string& from, const std::string& to) const override {
        const std::string name = fs::path(from).filename().string();
        // Refusal is checked before existence, so a refused file throws its own errno name even
        // when it exists.
        if (auto it = refuse.find(name); it != refuse.end()) throw FileSystemError(it->second);
        if (!fs::exists(from)) throw FileSystemError("ENOENT");
        fs::copy_file(from, to);
        const int n = ++copies[name];
        const auto moves = movesFor.find(name);
        // True once this name has been copied more times than movesFor allows. With movesFor 1,
        // the first copy returns false and the second returns true.
        return moves == movesFor.end() || n > moves->second;
    }
};

// A live chat.db holding "main" under live/. The staging path is only named here and is not
// created.
struct Live {
    test::TempDir dir;
    fs::path db = dir / "live" / "chat.db";
    fs::path stage = dir / "staging" / "messages";
    Live() {
        fs::create_directories(db.parent_path());
        test::writeFile(db, "main");
    }
};

TEST(StagedSQLiteStore, MainFileAloneOrWithBothSideFilesInOrder) {
    Live live;
    TestCloner cloner;
    auto store = StagedSQLiteStore::stage(live.db.string(), live.stage.string(), cloner);
    ASSERT_EQ(store.files.size(), 1u);
    // The main file has an empty suffix, and database() is the path of its staged copy.
    EXPECT_EQ(store.files[0], (StagedSQLiteStore::File{live.db.string(), (live.stage / "chat.db").string(), ""}));
    EXPECT_EQ(store.database(), (live.stage / "chat.db").string());
    struct stat st {};
    ASSERT_EQ(::stat(live.stage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    test::writeFile(live.dir / "live" / "chat.db-shm", "shm");
    test::writeFile(live.dir / "live" / "chat.db-wal", "wal");
    test::writeFile(live.db, "main, newer");
    store = StagedSQLiteStore::stage(live.db.string(), live.stage.string(), cloner);
    ASSERT_EQ(store.files.size(), 3u);
    // The WAL file is staged before the shared-memory file.
    EXPECT_EQ(store.files[1].suffix, "-wal");
    EXPECT_EQ(store.files[2].suffix, "-shm");
    EXPECT_EQ(store.files[2].original, live.db.string() + "-shm");
    EXPECT_EQ(test::readFile(live.stage / "chat.db"), "main, newer");  // replaced, not appended to
    EXPECT_EQ(test::readFile(live.stage / "chat.db-wal"), "wal");
}

TEST(StagedSQLiteStore, StaleSideCopiesGoEvenWhenTheLiveOnesAreGone) {
    Live live;
    fs::create_directories(live.stage);
    test::writeFile(live.stage / "chat.db-wal", "stale");
    test::writeFile(live.stage / "chat.db-shm", "stale");
    const auto store = StagedSQLiteStore::stage(live.db.string(), live.stage.string(), TestCloner{});
    EXPECT_EQ(store.files.size(), 1u);
    EXPECT_FALSE(fs::exists(live.stage / "chat.db-wal"));
    EXPECT_FALSE(fs::exists(live.stage / "chat.db-shm"));
}

TEST(StagedSQLiteStore, AFileThatMovedIsCopiedOnceMore) {
    Live live;
    test::writeFile(live.dir / "live" / "chat.db-wal", "wal");
    TestCloner cloner;
    cloner.movesFor = {{"chat.db", 1}, {"chat.db-wal", 5}};
    const auto store = StagedSQLiteStore::stage(live.db.string(), live.stage.string(), cloner);
    // chat.db-wal is set to move for five copies, yet it is copied only twice. A moved file is
    // retried once, and it is still staged after that.
    EXPECT_EQ(cloner.copies["chat.db"], 2);
    EXPECT_EQ(cloner.copies["chat.db-wal"], 2);  // once more, not forever
    EXPECT_EQ(store.files.size(), 2u);
}

TEST(StagedSQLiteStore, FailuresOfTheMainFileThrowSideFilesAreLeftOut) {
    Live live;
    test::writeFile(live.dir / "live" / "chat.db-wal", "wal");
    test::writeFile(live.dir / "live" / "chat.db-shm", "shm");
    TestCloner cloner;
    cloner.refuse = {{"chat.db-wal", "EACCES"}};
    // A refused side file is left out rather than thrown, and the shm file after it is still
    // staged.
    const auto store = StagedSQLiteStore::stage(live.db.string(), live.stage.string(), cloner);
    ASSERT_EQ(store.files.size(), 2u);
    EXPECT_EQ(store.files[1].suffix, "-shm");

    try {
        StagedSQLiteStore::stage((live.dir / "live" / "missing.db").string(), live.stage.string(), cloner);
        ADD_FAILURE() << "staged";
    } catch (const FileSystemError& e) {
        // A missing main file throws the cloner's own ENOENT error.
        EXPECT_EQ(e.code(), "ENOENT");
    }
    test::writeFile(live.dir / "blocker", "x");
    // A staging folder below a regular file cannot be created, so staging throws StagingError.
    EXPECT_THROW(StagedSQLiteStore::stage(live.db.string(), (live.dir / "blocker" / "sub").string(), cloner),
                 StagingError);
}

}  // namespace
}  // namespace orvo
