// What the collector keeps in its state folder is looked at without following
// links, of its kind, this user's and private; and databases open below a
// state folder whose parents are links.
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Check = StateFolderEntries::Check;

// Another account's id for chown; the account need not exist.
constexpr uid_t strangerID = 54321;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class StateFolderEntriesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path state = base / "quintar-collector";
    fs::path victim = base / "Documents";  // the custodian's own folder
    FileDescriptor stateFD;

    StateFolderEntriesTest() {
        fs::create_directories(state);
        fs::permissions(state, fs::perms::owner_all);
        fs::create_directories(victim / "sub");
        test::writeFile(victim / "letter.txt", "the custodian's letter");
        test::writeFile(victim / "sub" / "notes.txt", "notes");
        stateFD.reset(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
};

// Every kind of plant, for a folder and for a file: refused and left as it
// is, or (this user's, only too open) tightened.
TEST_F(StateFolderEntriesTest, PlantsAreRefusedOrTightened) {
    enum class Plant { link, fifo, stranger, openMode, readableMode, wrongKind };
    struct Row {
        Plant plant;
        bool folder;
        Check expected;
        unsigned modeAfter;  // 0: not looked at
    };
    const Row rows[] = {
        {Plant::link, true, Check::notPrivate, 0},          {Plant::link, false, Check::notPrivate, 0},
        {Plant::fifo, true, Check::notPrivate, 0},          {Plant::fifo, false, Check::notPrivate, 0},
        {Plant::stranger, true, Check::notPrivate, 0777},   {Plant::stranger, false, Check::notPrivate, 0600},
        {Plant::openMode, true, Check::privateEntry, 0700}, {Plant::openMode, false, Check::notPrivate, 0666},
        {Plant::readableMode, true, Check::privateEntry, 0700},
        {Plant::readableMode, false, Check::privateEntry, 0600},
        {Plant::wrongKind, true, Check::notPrivate, 0},     {Plant::wrongKind, false, Check::notPrivate, 0},
    };
    const unsigned victimMode = modeOf(victim);
    int n = 0;
    for (const Row& row : rows) {
        const std::string name = "entry-" + std::to_string(n++);
        const fs::path at = state / name;
        SCOPED_TRACE(name + (row.folder ? " (folder)" : " (file)"));
        switch (row.plant) {
            case Plant::link:
                if (row.folder) fs::create_directory_symlink(victim, at);
                else fs::create_symlink(victim / "letter.txt", at);
                break;
            case Plant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
            case Plant::stranger:
                if (::geteuid() != 0) continue;  // said once, below
                if (row.folder) fs::create_directory(at);
                else test::writeFile(at, "forged");
                ::chmod(at.c_str(), row.modeAfter);
                ASSERT_EQ(::chown(at.c_str(), strangerID, strangerID), 0);
                break;
            case Plant::openMode:
            case Plant::readableMode:
                if (row.folder) fs::create_directory(at);
                else test::writeFile(at, "ours");
                ::chmod(at.c_str(), row.plant == Plant::openMode ? (row.folder ? 0777 : 0666) : (row.folder ? 0755 : 0644));
                break;
            case Plant::wrongKind:
                if (row.folder) test::writeFile(at, "a file where a folder belongs");
                else fs::create_directory(at);
                break;
        }
        const Check got = row.folder ? StateFolderEntries::checkFolder(stateFD.get(), name)
                                     : StateFolderEntries::checkFile(stateFD.get(), name);
        EXPECT_EQ(got, row.expected);
        if (row.modeAfter != 0) {
            EXPECT_EQ(modeOf(at), row.modeAfter);
        }
        if (row.plant == Plant::link) {
            EXPECT_TRUE(fs::is_symlink(at));
        }
    }
    EXPECT_EQ(modeOf(victim), victimMode);
    EXPECT_EQ(test::readFile(victim / "letter.txt"), "the custodian's letter");
    EXPECT_EQ(test::readFile(victim / "sub" / "notes.txt"), "notes");
    EXPECT_EQ(StateFolderEntries::checkFile(stateFD.get(), "missing"), Check::absent);
    EXPECT_EQ(StateFolderEntries::checkFolder(stateFD.get(), "missing"), Check::absent);
    if (::geteuid() != 0) GTEST_SKIP() << "the plants owned by another account need root to make";
}

// The folder of a held queue is opened only when it is this user's own folder
// below a state folder that is no link; what it points at is never opened.
TEST_F(StateFolderEntriesTest, APrivateFolderIsNeverReachedThroughALink) {
    FileDescriptor made = StateFolderEntries::openPrivateFolder((state / "index-pending").string(), true);
    ASSERT_TRUE(made.isOpen());
    EXPECT_EQ(modeOf(state / "index-pending"), 0700u);

    fs::create_directory_symlink(victim, state / "staging");
    errno = 0;
    EXPECT_FALSE(StateFolderEntries::openPrivateFolder((state / "staging").string(), true).isOpen());
    EXPECT_TRUE(fs::is_symlink(state / "staging"));

    // The state folder itself a link: nothing below it is opened.
    fs::create_directory_symlink(state, base / "state-link");
    EXPECT_FALSE(StateFolderEntries::openPrivateFolder((base / "state-link" / "index-pending").string(), false).isOpen());

    // Folders above the state folder that are links resolve as usual.
    fs::create_directory_symlink(base, base / "share-link");
    EXPECT_TRUE(
        StateFolderEntries::openPrivateFolder((base / "share-link" / "quintar-collector" / "index-pending").string(), false)
            .isOpen());
    EXPECT_EQ(test::readFile(victim / "letter.txt"), "the custodian's letter");
}

// ~/.local/share a link (or --state-dir below a linked folder): the queue
// opens; a link at the database or its own folder is still refused.
TEST_F(StateFolderEntriesTest, DatabasesOpenBelowLinkedParentsButNeverThroughTheirOwnLinks) {
    fs::create_directories(base / "elsewhere" / "share");
    fs::create_directories(base / "home" / ".local");
    fs::create_directory_symlink(base / "elsewhere" / "share", base / "home" / ".local" / "share");
    const fs::path folder = base / "home" / ".local" / "share" / "quintar-collector";
    {
        CollectorStore store((folder / "queue.sqlite").string());
        StoreTestAccess::setMeta(store, "probe", std::string("kept"));
    }
    EXPECT_TRUE(fs::exists(base / "elsewhere" / "share" / "quintar-collector" / "queue.sqlite"));
    {
        CollectorStore reopened((folder / "queue.sqlite").string());
        EXPECT_EQ(StoreTestAccess::metaValue(reopened, "probe"), std::optional<std::string>("kept"));
    }
    EXPECT_EQ(StateFolderEntries::resolvedAbove((folder / "queue.sqlite").string()),
              (base / "elsewhere" / "share" / "quintar-collector" / "queue.sqlite").string());

    // The database's own folder, or the file, a link: refused.
    fs::create_directory_symlink(base / "elsewhere" / "share" / "quintar-collector", base / "linked-state");
    EXPECT_ANY_THROW(CollectorStore((base / "linked-state" / "queue.sqlite").string()));
    fs::create_symlink(victim / "letter.txt", state / "queue.sqlite");
    EXPECT_ANY_THROW(CollectorStore((state / "queue.sqlite").string()));
    EXPECT_EQ(test::readFile(victim / "letter.txt"), "the custodian's letter");
}

}  // namespace
}  // namespace orvo
