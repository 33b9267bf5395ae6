// File and in-memory chunk sources: what construction refuses, what reads give
// back at and past the end, and which changes of a file verifyUnchanged and
// reads catch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileSystemError& e) {
        return e.code();
    } catch (const TransferError& e) {
        return std::string("transfer:") + toString(e.errorCase());
    }
    return "no error";
}

std::string readAll(ChunkReader& reader, std::size_t piece) {
    std::string out;
    std::vector<std::uint8_t> buffer(piece);
    while (const std::size_t n = reader.readSome(buffer.data(), buffer.size())) out.append(buffer.begin(), buffer.begin() + n);
    return out;
}

class FileChunkSourceTest : public ::testing::Test {
protected:
    void SetUp() override { writeFile(file(), "0123456789"); }
    std::string file() const { return (dir_ / "item.bin").string(); }
    TempDir dir_;
};

TEST_F(FileChunkSourceTest, ConstructionRefusesWhatIsNotARegularFile) {
    fs::create_symlink(file(), dir_ / "link");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    writeFile(dir_ / "plain", "x");
    const struct {
        std::string path;
        std::string code;
    } cases[] = {
        {(dir_ / "link").string(), "EINVAL"},          // a link to a regular file is still a link
        {(dir_ / "folder").string(), "EINVAL"},
        {(dir_ / "fifo").string(), "EINVAL"},
        {"/dev/null", "EINVAL"},
        {(dir_ / "missing").string(), "ENOENT"},
        {(dir_ / "plain" / "below").string(), "ENOTDIR"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorCode([&] { FileChunkSource s(c.path); }), c.code) << c.path;
}

TEST_F(FileChunkSourceTest, TakesSizeAndStampOnceAndReadsRanges) {
    const FileChunkSource source(file());
    EXPECT_EQ(source.path(), file());
    EXPECT_EQ(source.byteCount(), 10);
    EXPECT_EQ(source.stamp().size, 10);
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(source.stamp(), FileStamp::fromStat(st));

    const struct {
        std::int64_t offset, count;
        std::string bytes;
    } reads[] = {
        {0, 4, "0123"}, {4, 4, "4567"}, {8, 4, "89"},  // runs past the end: only what is there
        {10, 5, ""},                                    // at the end: empty, not a failure
        {12, 3, ""},                                    // beyond the end: empty too
        {3, 0, ""},
        {0, INT64_MAX, "0123456789"},                   // a huge count allocates only what the file holds
    };
    for (const auto& r : reads) {
        EXPECT_EQ(source.read(r.offset, r.count), bytesOf(r.bytes)) << r.offset << "+" << r.count;
        EXPECT_EQ(readAll(*source.openRange(r.offset, r.count), 3), r.bytes) << r.offset << "+" << r.count;
    }
    EXPECT_EQ(errorCode([&] { source.read(-1, 2); }), "EINVAL");
    EXPECT_EQ(errorCode([&] { source.read(0, -2); }), "EINVAL");
    // A copy is an independent value.
    const FileChunkSource copy = source;
    EXPECT_EQ(copy, source);
    EXPECT_EQ(copy.read(2, 3), bytesOf("234"));
}

TEST_F(FileChunkSourceTest, AnUntouchedFilePassesAnyNumberOfTimes) {
    const FileChunkSource source(file());
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(source.verifyUnchanged());
    EXPECT_EQ(source.read(0, 10), bytesOf("0123456789"));
    EXPECT_NO_THROW(source.verifyUnchanged());
}

TEST_F(FileChunkSourceTest, EveryChangeOfTheFileFailsVerifyAndReads) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* readFailure;  // what a read after the change gives
    } cases[] = {
        {"append", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, "transfer:sourceChanged"},
        {"truncate", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 4), 0); }, "transfer:sourceChanged"},
        {"touch",
         [](const std::string& p) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 891}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "transfer:sourceChanged"},
        {"chmod", [](const std::string& p) { fs::permissions(p, fs::perms::owner_read); }, "transfer:sourceChanged"},
        {"replace",
         [](const std::string& p) {
             writeFile(p + ".new", "0123456789");
             fs::rename(p + ".new", p);
         },
         "transfer:sourceChanged"},
        {"delete", [](const std::string& p) { fs::remove(p); }, "EACCES"},
        {"symlink in its place",
         [](const std::string& p) {
             writeFile(p + ".other", "0123456789");
             fs::remove(p);
             fs::create_symlink(p + ".other", p);
         },
         "EACCES"},  // never followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        writeFile(file(), "0123456789");
        const FileChunkSource source(file());
        ASSERT_NO_THROW(source.verifyUnchanged());
        // chmod and touch move the change time; make sure it can move within the clock's grain.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.change(file());
        EXPECT_EQ(errorCode([&] { source.verifyUnchanged(); }), "transfer:sourceChanged");
        EXPECT_EQ(errorCode([&] { source.read(0, 10); }), c.readFailure);
        EXPECT_EQ(errorCode([&] { source.openRange(0, 10); }), c.readFailure);
    }
}

TEST_F(FileChunkSourceTest, AReaderStopsShortWhenTheFileShrinksUnderIt) {
    const FileChunkSource source(file());
    auto reader = source.openRange(0, 10);
    std::uint8_t buffer[4];
    ASSERT_EQ(reader->readSome(buffer, 4), 4u);
    ASSERT_EQ(::truncate(file().c_str(), 6), 0);
    EXPECT_EQ(reader->readSome(buffer, 4), 2u);
    EXPECT_EQ(reader->readSome(buffer, 4), 0u);  // short: the transfer turns this into sourceChanged
}

TEST(DataChunkSource, ReadsWithinItsBytesAndRefusesOutside) {
    const DataChunkSource source(bytesOf("abcdef"));
    EXPECT_EQ(source.byteCount(), 6);
    EXPECT_NO_THROW(source.verifyUnchanged());
    const struct {
        std::int64_t offset, count;
        const char* result;  // bytes, or "!" for malformedSession
    } cases[] = {
        {0, 6, "abcdef"}, {2, 2, "cd"}, {4, 10, "ef"}, {6, 1, ""}, {6, 0, ""}, {0, INT64_MAX, "abcdef"},
        {5, INT64_MAX, "f"},  // offset + count leaves the 64-bit range
        {7, 1, "!"},          // one beyond the end
        {-1, 2, "!"},         {0, -1, "!"},
        {INT64_MIN, 1, "!"},
    };
    for (const auto& c : cases) {
        if (std::string(c.result) == "!") {
            EXPECT_EQ(errorCode([&] { source.read(c.offset, c.count); }), "transfer:malformedSession")
                << c.offset << "+" << c.count;
        } else {
            EXPECT_EQ(source.read(c.offset, c.count), bytesOf(c.result)) << c.offset << "+" << c.count;
        }
    }
    EXPECT_EQ(readAll(*source.openRange(1, 4), 3), "bcde");
    EXPECT_EQ(DataChunkSource(Bytes{}).read(0, 5), Bytes{});
}

// A source for a walked item: reached from the walk root, refused unless the
// file still carries the walked stamp, and never read through a folder that
// a link has taken the place of.
TEST_F(FileChunkSourceTest, AWalkedItemIsReadFromItsRootAndOnlyWhileUnchanged) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "a");
    writeFile(root / "a" / "item", "walked bytes");
    fs::create_directories(dir_ / "elsewhere" / "a");
    writeFile(dir_ / "elsewhere" / "a" / "item", "other bytes!");
    const std::string item = (root / "a" / "item").string();
    const FileStamp walked = FileStamp::ofPath(item);

    const FileChunkSource source(item, walked, root.string());
    EXPECT_EQ(source.byteCount(), 12);
    EXPECT_EQ(source.read(0, 100), bytesOf("walked bytes"));
    EXPECT_NO_THROW(source.verifyUnchanged());

    EXPECT_EQ(errorCode([&] { FileChunkSource s((dir_ / "elsewhere" / "a" / "item").string(), walked, root.string()); }),
              "EXDEV");
    EXPECT_EQ(errorCode([&] { FileChunkSource s((root / "a").string(), walked, root.string()); }), "EINVAL");
    FileStamp other = walked;
    other.mtimeNanos += 1;
    EXPECT_THROW(FileChunkSource(item, other, root.string()), TransferError);

    // The item's folder swapped for a link to a look-alike: no byte is read through it.
    fs::rename(root / "a", root / "a.away");
    fs::create_directory_symlink(dir_ / "elsewhere" / "a", root / "a");
    EXPECT_EQ(errorCode([&] { source.read(0, 100); }), "EACCES");
    EXPECT_THROW(source.verifyUnchanged(), TransferError);
    EXPECT_EQ(errorCode([&] { FileChunkSource s(item, walked, root.string()); }), "ELOOP");
    fs::remove(root / "a");
    fs::rename(root / "a.away", root / "a");
    EXPECT_EQ(source.read(7, 100), bytesOf("bytes"));
}

// ---- A file held open for one upload ----------------------------------------

// Opened once, beneath its walk root: refused exactly where the walked reach
// of FileChunkSource refuses, and never through a link.
TEST_F(FileChunkSourceTest, AHeldItemIsOpenedBeneathItsRootAndRefusedWhereTheWalkedReachIs) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "a");
    writeFile(root / "a" / "item", "walked bytes");
    fs::create_directories(dir_ / "elsewhere" / "a");
    writeFile(dir_ / "elsewhere" / "a" / "item", "walked bytes");
    fs::create_directory_symlink(dir_ / "elsewhere" / "a", root / "linked");
    fs::create_symlink(root / "a" / "item", root / "a" / "link");
    ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
    const std::string item = (root / "a" / "item").string();
    const FileStamp walked = FileStamp::ofPath(item);
    FileStamp other = walked;
    other.mtimeNanos += 1;

    const struct {
        const char* name;
        std::string path;
        FileStamp stamp;
        std::string code;
    } cases[] = {
        {"the walked item", item, walked, "no error"},
        {"outside the root", (dir_ / "elsewhere" / "a" / "item").string(), walked, "EXDEV"},
        {"a folder", (root / "a").string(), walked, "EINVAL"},
        {"a link in the item's place", (root / "a" / "link").string(), walked, "ELOOP"},
        {"a link on the way", (root / "linked" / "item").string(), walked, "ELOOP"},
        {"a named pipe (the open must not block)", (root / "a" / "fifo").string(), walked, "EINVAL"},
        {"missing", (root / "a" / "missing").string(), walked, "ENOENT"},
        {"another stamp", item, other, "transfer:sourceChanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCode([&] { HeldFileChunkSource s(c.path, c.stamp, root.string()); }), c.code);
    }
    // By its path alone: a final link is not followed either.
    EXPECT_EQ(errorCode([&] { HeldFileChunkSource s((root / "a" / "link").string()); }), "ELOOP");
    EXPECT_EQ(errorCode([&] { HeldFileChunkSource s((root / "a").string()); }), "EINVAL");

    const HeldFileChunkSource source(item, walked, root.string());
    EXPECT_EQ(source.byteCount(), 12);
    EXPECT_EQ(source.stamp(), walked);
    EXPECT_EQ(source.read(7, 100), bytesOf("bytes"));
    EXPECT_EQ(readAll(*source.openRange(0, 6), 4), "walked");
    EXPECT_NO_THROW(source.verifyUnchanged());
}

// Every change of the held file fails its reads and the check; a name that
// reaches another file fails the check although the held file is untouched,
// and no byte of that other file is ever read.
TEST_F(FileChunkSourceTest, AHeldItemCatchesEveryChangeAndEveryOtherFileAtItsName) {
    const fs::path root = dir_ / "root";
    const fs::path folder = root / "a";
    const std::string item = (folder / "item").string();
    const auto lookAlike = [&](const fs::path& where) {
        fs::create_directories(where);
        writeFile(where / "item", "0123456789");
    };
    const struct {
        const char* name;
        std::function<void()> change;
        const char* read;  // what a read of the held file gives after the change
    } cases[] = {
        {"grown", [&] { std::ofstream(item, std::ios::app) << "more"; }, "transfer:sourceChanged"},
        {"truncated", [&] { ASSERT_EQ(::truncate(item.c_str(), 4), 0); }, "transfer:sourceChanged"},
        {"rewritten in place", [&] { writeFile(item, "9876543210"); }, "transfer:sourceChanged"},
        {"chmod", [&] { fs::permissions(item, fs::perms::owner_read); }, "transfer:sourceChanged"},
        {"renamed over by a copy",
         [&] {
             writeFile(item + ".new", "0123456789");
             fs::rename(item + ".new", item);
         },
         "transfer:sourceChanged"},
        {"removed", [&] { fs::remove(item); }, "transfer:sourceChanged"},
        {"its folder moved away and a look-alike put in its place",
         [&] {
             fs::rename(folder, root / "a.away");
             lookAlike(folder);
         },
         "0123456789"},
        {"its folder swapped for a link to a look-alike",
         [&] {
             fs::rename(folder, root / "a.away");
             lookAlike(dir_ / "elsewhere");
             fs::create_directory_symlink(dir_ / "elsewhere", folder);
         },
         "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        lookAlike(folder);
        const HeldFileChunkSource source(item, FileStamp::ofPath(item), root.string());
        ASSERT_NO_THROW(source.verifyUnchanged());
        // chmod moves the change time; make sure it can move within the clock's grain.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.change();
        EXPECT_EQ(errorCode([&] { source.verifyUnchanged(); }), "transfer:sourceChanged");
        EXPECT_EQ(errorCode([&] { source.verifySent(); }), "transfer:sourceChanged");
        std::string read;
        const std::string failure = errorCode([&] {
            const Bytes bytes = source.read(0, 100);
            read.assign(bytes.begin(), bytes.end());
        });
        EXPECT_EQ(failure == "no error" ? read : failure, c.read);
        EXPECT_FALSE(source.sentOtherContent());
    }
}

// However the bytes of an item were read for sending (whole, in pieces, again
// after a cut, resumed half-way, not at all), verifySent compares the declared
// digest with them or with the held file, never with a digest of bytes read
// out of order.
TEST_F(FileChunkSourceTest, TheDeclaredDigestIsComparedHoweverTheBytesWereRead) {
    using Reads = std::vector<std::pair<std::int64_t, std::int64_t>>;  // ranges streamed in turn
    const struct {
        const char* name;
        Reads ranges;
        bool pieces;  // through read() instead of openRange
    } cases[] = {
        {"nothing read (the server held every byte)", {}, false},
        {"one range", {{0, 10}}, false},
        {"ranges in order", {{0, 4}, {4, 3}, {7, 3}}, false},
        {"pieces in order", {{0, 5}, {5, 5}}, true},
        {"sent again from the start", {{0, 10}, {0, 10}}, false},
        {"cut, then sent again from its start", {{0, 4}, {0, 10}}, false},
        {"resumed half-way", {{6, 4}}, false},
        {"read again from the middle", {{0, 10}, {6, 4}}, false},
        {"a gap", {{0, 4}, {6, 4}}, false},
        {"overlapping", {{0, 6}, {4, 6}}, false},
        {"overlapping, as many bytes as the file holds", {{0, 4}, {2, 6}}, false},
    };
    const std::string declared = StreamingHasher::oneShot(std::string("0123456789"));
    const std::string other = StreamingHasher::oneShot(std::string("0123456780"));
    for (const auto& c : cases) {
        for (const std::string* digest : {&declared, &other}) {
            SCOPED_TRACE(std::string(c.name) + (digest == &declared ? ", declared" : ", other digest"));
            HeldFileChunkSource source(file());
            source.expectContent(*digest);
            for (const auto& [offset, count] : c.ranges) {
                if (c.pieces)
                    source.read(offset, count);
                else
                    readAll(*source.openRange(offset, count), 3);
            }
            const bool matches = digest == &declared;
            EXPECT_EQ(errorCode([&] { source.verifySent(); }), matches ? "no error" : "transfer:sourceChanged");
            EXPECT_EQ(source.sentOtherContent(), !matches);
        }
    }
    // Without a declared digest only the stamp counts.
    const HeldFileChunkSource plain(file());
    EXPECT_NO_THROW(plain.verifySent());
    // An empty file carries the empty digest without a read.
    writeFile(dir_ / "empty", "");
    HeldFileChunkSource empty((dir_ / "empty").string());
    empty.expectContent(std::string(CollectorDigest::emptySHA256));
    EXPECT_NO_THROW(empty.verifySent());
}

// Once hash() has found the declared digest in the held file, the bytes sent
// are not hashed again: verifySent rests on the stamp, however they were read.
// A digest that differs from the declared one spares nothing.
TEST_F(FileChunkSourceTest, AHeldFileHashedToTheDeclaredDigestIsNotHashedAgainAsSent) {
    const std::string declared = StreamingHasher::oneShot(std::string("0123456789"));
    const std::string other = StreamingHasher::oneShot(std::string("0123456780"));
    for (const std::string* digest : {&declared, &other}) {
        const bool matches = digest == &declared;
        SCOPED_TRACE(matches ? "declared" : "other digest");
        HeldFileChunkSource source(file());
        source.expectContent(*digest);
        ASSERT_TRUE(source.hash().ifStable());
        readAll(*source.openRange(0, 4), 3);
        readAll(*source.openRange(6, 4), 3);  // a gap: the bytes as sent tell nothing
        EXPECT_EQ(errorCode([&] { source.verifySent(); }), matches ? "no error" : "transfer:sourceChanged");
        EXPECT_EQ(source.sentOtherContent(), !matches);
    }
    // The stamp still counts after the digest was found.
    HeldFileChunkSource source(file());
    source.expectContent(declared);
    ASSERT_TRUE(source.hash().ifStable());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writeFile(file(), "0123456789");  // the same bytes, written again: a new stamp
    EXPECT_EQ(errorCode([&] { source.verifySent(); }), "transfer:sourceChanged");
}

// The held descriptor is hashed from its first byte each time, whatever reads
// went before (a file large enough for the hasher's reading thread).
TEST_F(FileChunkSourceTest, AHeldItemHashesTheSameEveryTime) {
    std::string content(5 * 1048576 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    writeFile(dir_ / "large", content);
    const HeldFileChunkSource source((dir_ / "large").string());
    const HashOutcome expected = HashOutcome::stable(StreamingHasher::oneShot(content), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(source.hash(), expected);
    EXPECT_EQ(source.read(1000, 10).size(), 10u);
    EXPECT_EQ(source.hash(), expected);
    // Moved away, and another file with its bytes at its name: unstable.
    fs::rename(dir_ / "large", dir_ / "large.away");
    writeFile(dir_ / "large", content);
    EXPECT_EQ(source.hash(), HashOutcome::unstable());
}

}  // namespace
}  // namespace orvo
