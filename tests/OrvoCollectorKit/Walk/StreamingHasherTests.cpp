/*
 * Checks StreamingHasher, which hashes a file by path in chunks of chunkSize, calling afterChunk
 * with each finished chunk's index and returning a HashOutcome that is stable with digest and
 * size, refused with an errno name, or unstable. The tests use afterChunk as a hook to change the
 * file mid-hash, to throw, or to count calls. They also cover the read-ahead thread and the serial
 * path used when no thread can start, hashes run at once, and the page cache left behind. The last
 * tests check oneShot and FileStamp, the size, inode and times record that a hash can be compared
 * against.
 */
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace fs = std::filesystem;
using namespace orvo;
using orvo::test::randomBytes;
using orvo::test::runInChild;
using orvo::test::sha256sumOf;
using orvo::test::TempDir;

namespace {

// Named MiB, but every size below is counted in hasher chunks, whatever chunkSize is.
constexpr std::int64_t MiB = StreamingHasher::chunkSize;

void appendTo(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // ASSERT in a void helper only returns from the helper; the calling test still records the
    // failure.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// One readable line per outcome, used in failure messages and to carry a result out of a child
// process as a string.
std::string describe(const HashOutcome& o) {
    if (auto s = o.ifStable()) return "stable " + s->sha256 + " " + std::to_string(s->size);
    if (auto r = o.ifRefused()) return "refused " + r->code;
    return "unstable";
}

class StreamingHasherTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(StreamingHasherTest, DigestSizeAndChunkCallbacksMatchSha256sum) {
    struct Case {
        const char* name;
        std::size_t size;
        // The chunk indices afterChunk must report, in order.
        std::vector<std::int64_t> chunks;
    };
    const std::vector<Case> cases = {
        {"empty", 0, {}},
        {"one-byte", 1, {0}},
        {"exactly-one-chunk", MiB, {0}},
        {"one-chunk-and-a-byte", MiB + 1, {0, 1}},
        {"three-chunks-and-change", 3 * MiB + 17, {0, 1, 2, 3}},
        // Large enough for the read-ahead thread.
        {"nine-chunks-and-change", 9 * MiB + 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"exactly-eight-chunks", 8 * MiB, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    // A different seed per case, so no two files have the same content.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = path(c.name);
        orvo::test::writeFile(p, randomBytes(c.size, seed++));
        std::vector<std::int64_t> seen;
        StreamingHasher hasher;
        hasher.afterChunk = [&](std::int64_t i) { seen.push_back(i); };
        const auto outcome = hasher.hash(p);
        ASSERT_TRUE(outcome.isStable()) << describe(outcome);
        EXPECT_EQ(outcome, HashOutcome::stable(sha256sumOf(p), static_cast<std::int64_t>(c.size)));
        EXPECT_EQ(seen, c.chunks);
    }
}

TEST_F(StreamingHasherTest, EmptyFileIsTheDigestOfEmptyInput) {
    orvo::test::writeFile(path("e"), "");
    EXPECT_EQ(StreamingHasher{}.hash(path("e")),
              HashOutcome::stable("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0));
}

TEST_F(StreamingHasherTest, RefusesWhatCannotBeOpenedOrRead) {
    orvo::test::writeFile(path("file"), "data");
    fs::create_symlink(path("file"), path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_directory(path("folder"));
    // The pipe has no writer, so an open that waits for one would hang the test.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string target;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file", path("link"), "ELOOP"},
        {"dangling symbolic link", path("dangling"), "ELOOP"},
        {"missing path", path("missing"), "ENOENT"},
        {"path below a file", path("file") + "/x", "ENOTDIR"},
        {"folder", path("folder"), "EISDIR"},
        {"named pipe without a writer (must not block)", path("fifo"), "EINVAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamingHasher{}.hash(c.target), HashOutcome::refused(c.code));
    }
}

TEST_F(StreamingHasherTest, UnreadableFileIsRefusedWithEACCES) {
    // 0711 lets the child pass through the folder to the file, whose 0600 mode then refuses it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    orvo::test::writeFile(path("secret"), "private");
    ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
    const auto p = path("secret");
    EXPECT_EQ(runInChild(true, [&] { return describe(StreamingHasher{}.hash(p)); }), "refused EACCES");
}

TEST_F(StreamingHasherTest, HashesSeriallyWhenNoThreadCanBeStarted) {
    // The folder and file are opened up first so the child can read the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto p = path("large");
    orvo::test::writeFile(p, randomBytes(6 * MiB, 21));
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    const std::string expected = describe(HashOutcome::stable(sha256sumOf(p), 6 * MiB));
    const std::string result = runInChild(true, [&] {
        // One process for this user, this one: no further thread can start.
        struct rlimit limit {1, 1};
        // With RLIMIT_NPROC at 1 this user may have no more processes, and on Linux each thread
        // counts as one.
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
        std::thread probe;
        try {
            // A probe thread first: if it still starts, the limit does not apply to this user and
            // the test is skipped.
            probe = std::thread([] {});
            probe.join();
            return std::string("threads still start");
        } catch (const std::system_error&) {
        }
        // Six chunks would use read-ahead, so a stable result with the expected digest shows the
        // hasher fell back to reading on its own thread.
        return describe(StreamingHasher{}.hash(p));
    });
    if (result == "threads still start") GTEST_SKIP() << "the process limit does not apply here";
    EXPECT_EQ(result, expected);
}

TEST_F(StreamingHasherTest, FileChangedWhileReadIsUnstable) {
    // Each case changes the file after the first chunk has been hashed.
    const auto p = path("changing");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"appended to", [&] { appendTo(p, "more"); }},
        {"truncated", [&] { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
        {"overwritten in place, same size",
         [&] {
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "X", 1, 5), 1);
             ::close(fd);
         }},
        {"modification time moved",
         [&] {
             // The first entry leaves the access time alone; the second sets the modification time
             // to 1000000000 seconds after the epoch.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         }},
        {"replaced by another file of the same size (rename over it)",
         [&] {
             // Same size, new content and a new inode, with the replacement renamed over the path
             // being hashed.
             orvo::test::writeFile(path("replacement"), randomBytes(static_cast<std::size_t>(fs::file_size(p)), 99));
             ASSERT_EQ(::rename(path("replacement").c_str(), p.c_str()), 0);
         }},
        {"removed", [&] { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    };
    // Small files are read on the hashing thread, large ones with read-ahead.
    for (const std::int64_t size : {2 * MiB + 5, 6 * MiB + 5}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
            // Each case starts from a fresh file, since the previous case changed or removed it.
            orvo::test::writeFile(p, randomBytes(static_cast<std::size_t>(size), 7));
            StreamingHasher hasher;
            hasher.afterChunk = [&](std::int64_t i) {
                // The change lands only after chunk 0, once hashing is under way.
                if (i == 0) c.change();
            };
            EXPECT_EQ(hasher.hash(p), HashOutcome::unstable());
        }
    }
}

TEST_F(StreamingHasherTest, StopsChasingAFileThatKeepsGrowing) {
    const std::string more = randomBytes(MiB, 4);
    for (const std::int64_t size : {MiB, 5 * MiB}) {
        SCOPED_TRACE(size);
        const auto p = path("log" + std::to_string(size));
        orvo::test::writeFile(p, randomBytes(static_cast<std::size_t>(size), 3));
        int calls = 0;
        StreamingHasher hasher;
        hasher.afterChunk = [&](std::int64_t) {
            ++calls;
            // Each callback grows the file by one more chunk, for up to 99 callbacks, so a hasher
            // that chases the end would never catch it.
            if (calls < 100) appendTo(p, more);
        };
        EXPECT_EQ(hasher.hash(p), HashOutcome::unstable());
        // The bound allows at most two callbacks past the starting size: 3 for one chunk, 7 for
        // five.
        EXPECT_LE(calls, size / MiB + 2);
    }
}

TEST_F(StreamingHasherTest, ACallbackThatThrowsLeavesNothingRunning) {
    // Two chunks use the serial path and eight the read-ahead path, so both must clean up after a
    // throw.
    for (const std::int64_t size : {2 * MiB, 8 * MiB}) {
        const auto p = path("throws" + std::to_string(size));
        orvo::test::writeFile(p, randomBytes(static_cast<std::size_t>(size), 8));
        StreamingHasher hasher;
        hasher.afterChunk = [](std::int64_t i) {
            if (i == 1) throw std::runtime_error("stop");
        };
        // The exception from afterChunk passes out of hash unchanged.
        EXPECT_THROW(hasher.hash(p), std::runtime_error);
        // A fresh hash of the same file still works, so nothing from the thrown hash is left
        // holding it.
        EXPECT_TRUE(StreamingHasher{}.hash(p).isStable());
    }
}

TEST_F(StreamingHasherTest, ComparesTheOpenedFileWithTheWalkedStamp) {
    const auto p = path("walked");
    orvo::test::writeFile(p, "walked content");
    // The stamp taken as a walk would take it, before any hash.
    const FileStamp walked = FileStamp::ofPath(p);
    EXPECT_TRUE(StreamingHasher{}.hash(p, walked).isStable());

    // Changed between the walk's stat and the hash: the digest would not belong
    // to the size and times that the walk recorded.
    appendTo(p, "!");
    // One appended byte after the stamp: the opened file no longer matches it, so the outcome is
    // unstable.
    EXPECT_EQ(StreamingHasher{}.hash(p, walked), HashOutcome::unstable());
    EXPECT_TRUE(StreamingHasher{}.hash(p).isStable());
}

TEST_F(StreamingHasherTest, ConcurrentHashesOfOneFileAgree) {
    const auto p = path("shared");
    orvo::test::writeFile(p, randomBytes(3 * MiB, 11));
    const auto expected = HashOutcome::stable(sha256sumOf(p), 3 * MiB);
    // Each slot starts unstable, so a thread that never stores a result fails the check.
    std::vector<HashOutcome> results(4, HashOutcome::unstable());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = StreamingHasher{}.hash(p); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Residency of the file's pages in the page cache.
std::size_t residentPages(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    const auto length = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    std::vector<unsigned char> v((length + 4095) / 4096);
    ::mincore(map, length, v.data());
    ::munmap(map, length);
    std::size_t n = 0;
    for (auto b : v) n += b & 1;
    return n;
}

TEST_F(StreamingHasherTest, LeavesThePageCacheAsItFoundIt) {
    const auto p = path("big");
    orvo::test::writeFile(p, randomBytes(8 * MiB, 5));
    const int fd = ::open(p.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (residentPages(p) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps pages after POSIX_FADV_DONTNEED";
    }

    // Read by us only: not left behind in the cache.
    ASSERT_TRUE(StreamingHasher{}.hash(p).isStable());
    // Pages read only by the hasher must not stay resident.
    EXPECT_EQ(residentPages(p), 0u);

    // Already cached by someone else: stays cached. The kernel may reclaim a
    // page of its own accord between our read and the hash (seen on a loaded
    // machine), so a differing count is tried again; a hasher that drops
    // others' pages differs every time.
    std::string all(8 * MiB, '\0');
    std::size_t before = 0;
    std::size_t after = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Reads the whole file, so every one of its pages is expected to be resident before the
        // hash.
        ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        before = residentPages(p);
        ASSERT_EQ(before, static_cast<std::size_t>(8 * MiB / 4096));
        ASSERT_TRUE(StreamingHasher{}.hash(p).isStable());
        after = residentPages(p);
        if (after == before) break;
    }
    ::close(fd);
    // If all three attempts differed, the hasher dropped pages that another reader had cached.
    EXPECT_EQ(after, before);
}

TEST(StreamingHasherOneShot, KnownDigests) {
    EXPECT_EQ(StreamingHasher::oneShot(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes{} and an empty string_view must give the same digest.
    EXPECT_EQ(StreamingHasher::oneShot(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileStampTest, ReadingLeavesItAndEveryChangeMovesIt) {
    TempDir dir;
    const auto p = (dir / "f").string();
    orvo::test::writeFile(p, "content");
    const FileStamp original = FileStamp::ofPath(p);

    // Reading may move the access time, which takes no part.
    EXPECT_EQ(orvo::test::readFile(p), "content");
    EXPECT_EQ(FileStamp::ofPath(p), original);
    const int fd = ::open(p.c_str(), O_RDONLY);
    // A stamp from an open descriptor must equal one taken from the path.
    EXPECT_EQ(FileStamp::ofDescriptor(fd), original);
    ::close(fd);

    // chmod moves only the change time.
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    const FileStamp afterChmod = FileStamp::ofPath(p);
    EXPECT_NE(afterChmod, original);
    // chmod changes the change time only, so size and inode stay while the stamp still differs.
    EXPECT_EQ(afterChmod.size, original.size);
    EXPECT_EQ(afterChmod.inode, original.inode);

    FileStamp a = original, b = original;
    // One nanosecond of modification time is enough to make two stamps unequal.
    b.mtimeNanos += 1;
    EXPECT_NE(a, b);
}

TEST(FileStampTest, FromWalkedFileInfo) {
    TempDir dir;
    const auto p = (dir / "f").string();
    orvo::test::writeFile(p, "walked");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    FileInfo info;
    info.kind = FileKind::file;
    info.size = st.st_size;
    info.device = static_cast<std::int64_t>(st.st_dev);
    info.inode = st.st_ino;
    info.mtime = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    info.ctime = FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    // A made-up birth time still gives an equal stamp, so the birth time takes no part.
    info.birthtime = FileTime{1, 2};
    EXPECT_EQ(FileStamp::ofInfo(info), FileStamp::ofPath(p));
    EXPECT_TRUE(StreamingHasher{}.hash(p, FileStamp::ofInfo(info)).isStable());
    // Without a change time no stamp can be built from the info, and ofInfo answers nullopt.
    info.ctime.reset();
    EXPECT_EQ(FileStamp::ofInfo(info), std::nullopt);
}

TEST(FileStampTest, StampsTheLinkItselfAndNamesFailures) {
    TempDir dir;
    orvo::test::writeFile(dir / "target", "0123456789");
    fs::create_symlink(dir / "target", dir / "link");
    const FileStamp link = FileStamp::ofPath((dir / "link").string());
    // ofPath stamps the link itself, not what it points at.
    EXPECT_NE(link.inode, FileStamp::ofPath((dir / "target").string()).inode);
    // A symbolic link's size is the length of the target path text it holds.
    EXPECT_EQ(link.size, static_cast<std::int64_t>((dir / "target").string().size()));

    try {
        FileStamp::ofPath((dir / "missing").string());
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), "ENOENT");
    }
    EXPECT_THROW(FileStamp::ofDescriptor(-1), FileSystemError);
}

}  // namespace
