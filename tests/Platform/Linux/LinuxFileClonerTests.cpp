#include "Platform/Linux/LinuxFileCloner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo {
namespace {

// Makes chosen steps fail, as a volume without clones, a kernel without
// copy_file_range or a failing disk would, and counts the steps used.
class ScriptedCloner : public LinuxFileCloner {
public:
    int cloneErrno = 0;         // fail the clone with this errno
    int rangeErrno = 0;         // fail copy_file_range with this errno...
    int rangeFailAfter = 0;     // ...after this many successful calls
    int readErrno = 0;          // fail every read
    int writeErrno = 0;         // fail every write
    mutable int clones = 0, ranges = 0, reads = 0;

protected:
    int cloneRange(int from, int to) const override {
        ++clones;
        if (cloneErrno) {
            errno = cloneErrno;
            return -1;
        }
        return LinuxFileCloner::cloneRange(from, to);
    }
    ssize_t copyRange(int from, off_t* fo, int to, off_t* too, std::size_t length) const override {
        if (rangeErrno && ranges++ >= rangeFailAfter) {
            errno = rangeErrno;
            return -1;
        }
        // Small steps, so that a failure can land in the middle of a copy.
        return LinuxFileCloner::copyRange(from, fo, to, too, std::min<std::size_t>(length, 4096));
    }
    ssize_t readAt(int fd, void* buffer, std::size_t length, off_t offset) const override {
        ++reads;
        if (readErrno) {
            errno = readErrno;
            return -1;
        }
        return LinuxFileCloner::readAt(fd, buffer, length, offset);
    }
    ssize_t writeAt(int fd, const void* buffer, std::size_t length, off_t offset) const override {
        if (writeErrno) {
            errno = writeErrno;
            return -1;
        }
        return LinuxFileCloner::writeAt(fd, buffer, length, offset);
    }
};

unsigned clonedModeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(LinuxFileCloner, EveryPathGivesTheSameBytesInAPrivateFile) {
    test::TempDir dir;
    const std::string content = test::randomBytes(3 * 1048576 + 17, 7);
    test::writeFile(dir / "live.db", content);
    ::chmod((dir / "live.db").c_str(), 0644);

    struct Case {
        const char* name;
        int cloneErrno, rangeErrno, rangeFailAfter;
    };
    const Case cases[] = {
        {"clone or range as the volume allows", 0, 0, 0},
        {"no clone: copy_file_range", EOPNOTSUPP, 0, 0},
        {"no clone, no copy_file_range: reads", EXDEV, ENOSYS, 0},
        {"copy_file_range failing half-way: reads from the start", EOPNOTSUPP, EIO, 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCloner cloner;
        cloner.cloneErrno = c.cloneErrno;
        cloner.rangeErrno = c.rangeErrno;
        cloner.rangeFailAfter = c.rangeFailAfter;
        const auto target = dir / ("copy" + std::to_string(n++));
        EXPECT_TRUE(cloner.copy((dir / "live.db").string(), target.string()));
        EXPECT_EQ(test::sha256sumOf(target), test::sha256sumOf(dir / "live.db"));
        EXPECT_EQ(clonedModeOf(target), 0600u);
        if (c.rangeErrno) {
            EXPECT_GT(cloner.reads, 0);
        }
    }
}

TEST(LinuxFileCloner, RefusesLinksOtherKindsAndExistingTargets) {
    test::TempDir dir;
    test::writeFile(dir / "live.db", "data");
    std::filesystem::create_symlink(dir / "live.db", dir / "link.db");
    std::filesystem::create_directory(dir / "folder.db");
    ASSERT_EQ(::mkfifo((dir / "pipe.db").c_str(), 0600), 0);
    test::writeFile(dir / "taken", "old");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "dangling");
    const LinuxFileCloner cloner;
    struct Case {
        std::string from, to, code;
    };
    const Case cases[] = {
        {"link.db", "a", "ELOOP"},    {"folder.db", "b", "EISDIR"}, {"pipe.db", "c", "ENOTREG"},
        {"missing.db", "d", "ENOENT"}, {"live.db", "taken", "EEXIST"}, {"live.db", "dangling", "EEXIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        try {
            cloner.copy((dir / c.from).string(), (dir / c.to).string());
            ADD_FAILURE() << "copied";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
    EXPECT_EQ(test::readFile(dir / "taken"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    for (const char* left : {"a", "b", "c", "d"}) EXPECT_FALSE(std::filesystem::exists(dir / left)) << left;
}

TEST(LinuxFileCloner, AFailedCopyLeavesNothingBehind) {
    test::TempDir dir;
    test::writeFile(dir / "live.db", test::randomBytes(100000, 3));
    for (const int which : {0, 1}) {
        ScriptedCloner cloner;
        cloner.cloneErrno = EOPNOTSUPP;
        cloner.rangeErrno = EXDEV;
        (which == 0 ? cloner.readErrno : cloner.writeErrno) = EIO;
        try {
            cloner.copy((dir / "live.db").string(), (dir / "copy").string());
            ADD_FAILURE() << "copied";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), "EIO");
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
    }
}

TEST(LinuxFileCloner, AnUnreadableSourceIsRefusedWithItsCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the copy as another user";
    test::TempDir dir;
    test::writeFile(dir / "live.db", "secret");
    ::chmod((dir / "live.db").c_str(), 0600);
    ::chmod(dir.path().c_str(), 0777);
    const std::string from = (dir / "live.db").string(), to = (dir / "copy").string();
    const std::string outcome = test::runInChild(true, [&] {
        try {
            LinuxFileCloner().copy(from, to);
            return std::string("copied");
        } catch (const FileSystemError& e) {
            return e.code();
        }
    });
    EXPECT_EQ(outcome, "EACCES");
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

}  // namespace
}  // namespace orvo
