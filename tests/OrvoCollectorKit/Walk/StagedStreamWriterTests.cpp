/*
 * Checks StagedStreamWriter, which streams bytes into a new file in a staging area while hashing
 * them, counting the size and keeping the first 4096 bytes. Each test drives the writer through
 * some order of write, finish, discard, move or destruction. It then checks the file on disk, its
 * mode, the modes of folders above it, and the codes reported through FileSystemError. The fixture
 * gives each test a fresh TempDir and a zero umask, so the modes seen are the ones the writer asks
 * for. Cases that need a resource limit or a permission refusal run in a child process through
 * runInChild and report back as a string.
 */
#include "OrvoCollectorKit/Walk/StagedStreamWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// Uses lstat, so a link at the path reports its own mode and not its target's; the 07777 mask
// keeps the permission and special bits and drops the file type bits. EXPECT rather than ASSERT,
// because ASSERT cannot return from a function that returns a value.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Turns a FileSystemError into its code text, so the expected errno name can be compared in one
// line; "no error" means f returned normally, and any other exception passes through.
std::string codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileSystemError& e) {
        return e.code();
    }
    return "no error";
}

// Makes files and folders as a process with a permissive umask would, so that the
// modes seen are the ones the writer asks for.
class UmaskZero {
public:
    // umask returns the previous mask, which the destructor puts back.
    UmaskZero() : old_(::umask(0)) {}
    ~UmaskZero() { ::umask(old_); }

private:
    mode_t old_;
};

class StagedStreamWriterTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so the umask is zeroed once the folder exists and restored before the
    // folder is removed.
    UmaskZero umaskZero;
};

TEST_F(StagedStreamWriterTest, WritesHashesAndKeepsTheLeadingBytes) {
    const auto p = dir / "staging" / "photos" / "entry-1";
    const std::string first = randomBytes(3000, 1);
    const std::string second = randomBytes(3000, 2);
    StagedStreamWriter w(p.string());
    w.write(first);
    // An empty write must change neither the size nor the digest.
    w.write(std::string_view{});
    w.write(toBytes(second));
    EXPECT_EQ(w.size(), 6000);
    // The leading bytes span both writes: all 3000 of the first and the first 1096 of the second,
    // 4096 in all.
    EXPECT_EQ(toString(w.leading()), (first + second).substr(0, 4096));
    const std::string digest = w.finish();
    EXPECT_FALSE(w.isOpen());

    EXPECT_EQ(orvo::test::readFile(p), first + second);
    EXPECT_EQ(digest, sha256sumOf(p));
    EXPECT_EQ(w.finish(), digest);  // a second finish answers the same
    // The copy is owner-only, and so is each folder the writer had to create for it.
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(modeOf(dir / "staging"), 0700u);
    EXPECT_EQ(modeOf(dir / "staging" / "photos"), 0700u);
}

TEST_F(StagedStreamWriterTest, LargeStreamedCopyMatchesSha256sum) {
    const auto p = dir / "big";
    StagedStreamWriter w(p.string());
    std::string all;
    // Chunks of 65536 + 7i bytes for i from 0 to 39 total 40 × 65536 + 7 × 780 = 2626900 bytes,
    // with sizes that never line up with a power of two.
    for (unsigned i = 0; i < 40; ++i) {
        const std::string chunk = randomBytes(65536 + i * 7, i);
        all += chunk;
        w.write(chunk);
    }
    const std::string digest = w.finish();
    EXPECT_EQ(digest, sha256sumOf(p));
    EXPECT_EQ(w.size(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(toString(w.leading()), all.substr(0, 4096));
}

TEST_F(StagedStreamWriterTest, EmptyCopyHasTheEmptyDigest) {
    // No write at all: finish must still create the file and give the digest of empty input.
    StagedStreamWriter w((dir / "empty").string());
    EXPECT_EQ(w.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(w.size(), 0);
    EXPECT_TRUE(w.leading().empty());
    EXPECT_TRUE(fs::exists(dir / "empty"));
}

TEST_F(StagedStreamWriterTest, ExistingFolderKeepsItsMode) {
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    // The parent already exists, so the writer must leave its 0755 mode as it found it.
    StagedStreamWriter w((dir / "open" / "x").string());
    w.finish();
    EXPECT_EQ(modeOf(dir / "open"), 0755u);
}

TEST_F(StagedStreamWriterTest, WhateverStandsAtThePathIsReplacedNeverWrittenThrough) {
    // A leftover copy with wider modes, a hard link to another file, and a
    // symbolic link to a file outside the staging area.
    orvo::test::writeFile(dir / "outside", "keep me");
    ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"old copy 0666",
         [&](const fs::path& p) {
             orvo::test::writeFile(p, "old content, longer than the new one");
             ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
         }},
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(dir / "outside", p); }},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "outside", p); }},
        {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name per case, so no case sees what an earlier one planted.
        const auto p = dir / ("copy" + std::to_string(n++));
        c.plant(p);
        StagedStreamWriter w(p.string());
        w.write(std::string_view("new"));
        w.finish();
        EXPECT_EQ(orvo::test::readFile(p), "new");
        EXPECT_EQ(modeOf(p), 0600u);
        // symlink_status does not follow links, so this proves the path itself is now a regular
        // file and not a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        EXPECT_EQ(orvo::test::readFile(dir / "outside"), "keep me");
        EXPECT_EQ(modeOf(dir / "outside"), 0644u);
        // Writing through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

TEST_F(StagedStreamWriterTest, RefusesWhatItCannotCreate) {
    orvo::test::writeFile(dir / "file", "x");
    fs::create_directories(dir / "folder" / "inner");
    // ENOTDIR whether the file is the direct parent or a folder further up.
    EXPECT_EQ(codeOf([&] { StagedStreamWriter((dir / "file" / "copy").string()); }), "ENOTDIR");
    EXPECT_EQ(codeOf([&] { StagedStreamWriter((dir / "file" / "sub" / "copy").string()); }), "ENOTDIR");
    // A folder at the path is not removed, and the exclusive create refuses it.
    EXPECT_EQ(codeOf([&] { StagedStreamWriter((dir / "folder").string()); }), "EEXIST");
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inner"));
}

TEST_F(StagedStreamWriterTest, NoPermissionGivesEACCES) {
    // The test folder and root-only are writable by their owner only; the child, started with
    // true, is expected to be refused both the file and the subfolder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directory(dir / "root-only");
    ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0755), 0);
    const auto inFolder = (dir / "root-only" / "copy").string();
    const auto newFolder = (dir / "root-only" / "sub" / "copy").string();
    const std::string result = runInChild(true, [&] {
        return codeOf([&] { StagedStreamWriter w(inFolder); }) + " " + codeOf([&] { StagedStreamWriter w(newFolder); });
    });
    EXPECT_EQ(result, "EACCES EACCES");
    // A refused create leaves nothing behind.
    EXPECT_FALSE(fs::exists(inFolder));
}

TEST_F(StagedStreamWriterTest, DiscardRemovesTheCopyAndIsHarmlessTwice) {
    const auto a = dir / "a";
    StagedStreamWriter open(a.string());
    open.write(std::string_view("partial"));
    open.discard();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(open.isOpen());
    // A second discard throws nothing.
    open.discard();
    // A discarded copy cannot be vouched for any more.
    EXPECT_EQ(codeOf([&] { open.write(std::string_view("more")); }), "EBADF");
    EXPECT_EQ(codeOf([&] { open.finish(); }), "EBADF");

    const auto b = dir / "b";
    StagedStreamWriter finished(b.string());
    finished.write(std::string_view("done"));
    finished.finish();
    EXPECT_TRUE(fs::exists(b));
    // A finished copy can still be discarded, and after that even finish, which had a digest,
    // reports EBADF.
    finished.discard();
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(codeOf([&] { finished.finish(); }), "EBADF");
}

TEST_F(StagedStreamWriterTest, WriteAfterFinishIsRefusedAndTheDigestStaysTheFiles) {
    const auto p = dir / "f";
    StagedStreamWriter w(p.string());
    w.write(std::string_view("content"));
    const std::string digest = w.finish();
    // A refused late write leaves the size and the stored digest as they were at finish.
    EXPECT_EQ(codeOf([&] { w.write(std::string_view("late")); }), "EBADF");
    EXPECT_EQ(w.size(), 7);
    EXPECT_EQ(w.finish(), digest);
    EXPECT_EQ(digest, sha256sumOf(p));
}

TEST_F(StagedStreamWriterTest, AFailedWriteLeavesOnlyDiscard) {
    // The file-size limit makes the write fail part way (EFBIG), as a full disk would.
    const auto p = (dir / "limited").string();
    const std::string result = runInChild(false, [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {8192, 8192};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        std::string out;
        StagedStreamWriter w(p);
        // 5000 bytes fit under the 8192 limit; the next 5000 would reach 10000, so that write
        // fails.
        w.write(std::string(5000, 'a'));
        out += codeOf([&] { w.write(std::string(5000, 'b')); });
        // The size still reads 5000: the bytes of the failed write are not counted.
        out += " size=" + std::to_string(w.size());
        out += " failed=" + std::to_string(w.hasFailed());
        out += " write=" + codeOf([&] { w.write(std::string_view("c")); });
        out += " finish=" + codeOf([&] { w.finish(); });
        out += " exists=" + std::to_string(fs::exists(p));
        w.discard();
        out += " after-discard=" + std::to_string(fs::exists(p));
        return out;
    });
    // Once a write has failed, write and finish both repeat EFBIG, the partial file stays until
    // discard, and discard removes it.
    EXPECT_EQ(result, "EFBIG size=5000 failed=1 write=EFBIG finish=EFBIG exists=1 after-discard=0");
}

TEST_F(StagedStreamWriterTest, DroppedWriterClosesButKeepsTheCopy) {
    const auto p = dir / "kept";
    {
        StagedStreamWriter w(p.string());
        w.write(std::string_view("unfinished"));
    }
    // Destruction without finish or discard closes the file and keeps what was written.
    EXPECT_EQ(orvo::test::readFile(p), "unfinished");
}

TEST_F(StagedStreamWriterTest, MovedWriterCarriesOn) {
    const auto p = dir / "moved";
    StagedStreamWriter a(p.string());
    a.write(std::string_view("one "));
    // The moved-to writer carries on with the same file, digest state and path.
    StagedStreamWriter b(std::move(a));
    b.write(std::string_view("two"));
    EXPECT_EQ(b.finish(), sha256sumOf(p));
    EXPECT_EQ(orvo::test::readFile(p), "one two");
    EXPECT_EQ(b.path(), p.string());
}

// Folders below the staging folder are made and entered from its descriptor:
// a link in a folder's place is refused, and a discard removes the copy where
// it was made, whatever a link now says.
TEST(StagedStreamWriterBelowStaging, NeverWritesOrRemovesThroughALink) {
    // Not the fixture, so the umask is left as the process has it.
    TempDir dir;
    const fs::path staging = dir / "staging";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(staging);
    fs::create_directory_symlink(outside, staging / "export");

    // A link in place of a folder below staging is refused with ELOOP, not followed.
    EXPECT_EQ(codeOf([&] { StagedStreamWriter w(staging.string(), "export/copy"); }), "ELOOP");
    EXPECT_FALSE(fs::exists(outside / "copy"));
    // A relative path that climbs out of staging with .. is refused with EINVAL.
    EXPECT_EQ(codeOf([&] { StagedStreamWriter w(staging.string(), "../outside/copy"); }), "EINVAL");

    // Two arguments: the staging folder and a path relative to it; the missing folders new and
    // deeper are created with mode 0700.
    StagedStreamWriter writer(staging.string(), "new/deeper/copy");
    writer.write(std::string_view("abc"));
    const std::string digest = writer.finish();
    EXPECT_EQ(writer.path(), (staging / "new" / "deeper" / "copy").string());
    EXPECT_EQ(orvo::test::readFile(staging / "new" / "deeper" / "copy"), "abc");
    EXPECT_EQ(modeOf(staging / "new"), 0700u);
    EXPECT_EQ(modeOf(staging / "new" / "deeper" / "copy"), 0600u);
    // The same digest oneShot gives for "abc" in the hasher tests.
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The folder moved away and a link put in its place: discard removes the
    // copy it made, not the look-alike the link leads to.
    fs::create_directories(outside / "deeper");
    orvo::test::writeFile(outside / "deeper" / "copy", "keep me");
    // The created folder moves away and a link to outside takes its name, with a same-named file
    // planted where the link now leads.
    fs::rename(staging / "new", staging / "moved");
    fs::create_directory_symlink(outside, staging / "new");
    writer.discard();
    EXPECT_EQ(orvo::test::readFile(outside / "deeper" / "copy"), "keep me");
    // discard removed the copy in the moved folder, where it was made.
    EXPECT_FALSE(fs::exists(staging / "moved" / "deeper" / "copy"));
}

}  // namespace
