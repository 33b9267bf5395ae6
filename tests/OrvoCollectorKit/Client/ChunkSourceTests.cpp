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

}  // namespace
}  // namespace orvo
