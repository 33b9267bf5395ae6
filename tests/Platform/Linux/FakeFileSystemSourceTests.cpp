// The fake file system that walker tests rely on must behave as the real one
// does; each case runs the same operation on both over the same fixture home.
#include "tests/support/FakeFileSystemSource.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using Op = test::FakeFileSystemSource::Operation;

namespace {

// Turns an operation into one comparable string, its own text on success or "error " plus the
// FileSystemError code on failure, so a fake and a real source that fail the same way compare
// equal; any other exception type escapes and fails the test.
std::string outcomeOf(const std::function<std::string()>& f) {
    try {
        return f();
    } catch (const FileSystemError& e) {
        return "error " + e.code();
    }
}

// Gives each FileKind a fixed name for the compared strings; "?" covers a value outside the four
// cases.
std::string kindText(FileKind k) {
    switch (k) {
        case FileKind::file: return "file";
        case FileKind::directory: return "directory";
        case FileKind::symlink: return "symlink";
        case FileKind::other: return "other";
    }
    return "?";
}

TEST(FakeFileSystemSource, BehavesAsTheLinuxSourceOnTheFixtureHome) {
    ORVO_REQUIRE_PEER(test::commandExists("ssh-keygen") && test::commandExists("openssl"), "key tools missing");
    const auto fixture = test::FixtureHome::make({.adversarial = true, .rootAnchored = false});
    test::TempDir disk;
    const std::string root = disk.path().string();
    // Its result decides whether the extended-attribute comparison further down runs at all.
    const bool xattrs = fixture.materialize(disk.path());
    test::FakeFileSystemSource fake;
    // The fake is filled under the same root as the disk copy, so every probe path means the same
    // entry to both sources.
    fixture.populate(fake, root);
    LinuxFileSystemSource linux;

    std::vector<std::string> probes;
    for (const auto& item : fixture.items()) probes.push_back(test::FixtureHome::absolute(root, item.relPath));
    const std::string home = test::FixtureHome::home(root);
    // These probes reach past the fixture's own entries: a missing path, paths below a file or
    // below other entries, and paths with ".." components, so the two sources must also agree on
    // how they fail.
    for (const char* extra : {"/missing", "/Documents/a.txt/below", "/Documents/link-in/x", "/Documents/nothing/x",
                              "/Desktop/to-ssh/id_ed25519", "/Documents/../Desktop/todo.txt", "/Desktop/to-ssh/../.profile"}) {
        probes.push_back(home + extra);
    }

    for (const std::string& p : probes) {
        // The size goes into the text only for regular files, so directory sizes are left out of
        // the comparison.
        auto statText = [&](const FileSystemSource& s) {
            return outcomeOf([&] {
                FileInfo i = s.stat(p);
                std::string text = kindText(i.kind) + " " + i.symlinkTarget.value_or("-");
                if (i.kind == FileKind::file) text += " " + std::to_string(i.size);
                return text;
            });
        };
        EXPECT_EQ(statText(fake), statText(linux)) << p;

        auto listText = [&](const FileSystemSource& s) {
            return outcomeOf([&] {
                auto names = s.listDirectory(p);
                // Sorted first because the order the real directory yields names in is not fixed.
                std::sort(names.begin(), names.end());
                std::string text;
                // Each name gets a trailing "|", e.g. {"a", "b"} gives "a|b|", and an empty
                // listing gives "".
                for (const auto& n : names) text += n + "|";
                return text;
            });
        };
        EXPECT_EQ(listText(fake), listText(linux)) << p;

        auto readText = [&](const FileSystemSource& s) {
            return outcomeOf([&] {
                Bytes b = s.readFile(p, 4096);
                return std::string(b.begin(), b.end());
            });
        };
        EXPECT_EQ(readText(fake), readText(linux)) << p;
        // hash reports failure in its returned outcome instead of throwing, so it is compared
        // without outcomeOf.
        EXPECT_EQ(fake.hash(p), linux.hash(p)) << p;
        if (xattrs) {
            // "absent" is a name no entry carries, so both sources must also agree on how a
            // missing attribute is reported.
            const std::vector<std::string> names = {"com.apple.metadata:kMDItemWhereFroms", "com.apple.quarantine",
                                                    "com.example.tag", "absent"};
            EXPECT_EQ(fake.readXattrs(p, names), linux.readXattrs(p, names)) << p;
        }
    }
}

TEST(FakeFileSystemSource, ScriptsFailuresUnstableFilesAndPlaceholders) {
    test::FakeFileSystemSource fake;
    fake.addFile("/h/a.txt", std::string_view("hello"));
    fake.addFile("/h/changing.txt", std::string_view("x"));
    fake.addFile("/h/once.txt", std::string_view("y"));
    fake.addFile("/h/cloud.jpg", std::string_view(""));
    fake.addDirectory("/h/closed");

    // Only the named operation on that path fails, which is why stat on a.txt still succeeds just
    // below.
    fake.failOn(Op::readFile, "/h/a.txt", "EACCES");
    fake.failOn(Op::listDirectory, "/h/closed", "EACCES");
    fake.failOn(Op::stat, "/h/gone", "EIO");
    EXPECT_EQ(outcomeOf([&] { return kindText(fake.stat("/h/a.txt").kind); }), "file");
    EXPECT_EQ(outcomeOf([&] { fake.readFile("/h/a.txt", 4096); return std::string(); }), "error EACCES");
    EXPECT_EQ(outcomeOf([&] { fake.listDirectory("/h/closed"); return std::string(); }), "error EACCES");
    EXPECT_EQ(outcomeOf([&] { fake.stat("/h/gone"); return std::string(); }), "error EIO");
    fake.failOn(Op::hash, "/h/a.txt", "EACCES");
    EXPECT_EQ(fake.hash("/h/a.txt"), HashOutcome::refused("EACCES"));

    fake.setAlwaysUnstable("/h/changing.txt");
    EXPECT_EQ(fake.hash("/h/changing.txt"), HashOutcome::unstable());
    // Two attempts were counted before the unstable outcome was returned.
    EXPECT_EQ(fake.hashAttempts("/h/changing.txt"), 2);

    // One scripted unstable attempt comes first, then a real one over the content "y": the outcome
    // is stable and two attempts are counted.
    fake.scriptHashAttempts("/h/once.txt", {HashOutcome::unstable()});
    EXPECT_EQ(fake.hash("/h/once.txt"), HashOutcome::stable(StreamingHasher::oneShot(std::string_view("y")), 1));
    EXPECT_EQ(fake.hashAttempts("/h/once.txt"), 2);

    fake.setDataless("/h/cloud.jpg");
    // stat reports this size even though the stored content is empty.
    fake.setReportedSize("/h/cloud.jpg", 2000000);
    FileInfo cloud = fake.stat("/h/cloud.jpg");
    EXPECT_TRUE(cloud.isDataless);
    EXPECT_EQ(cloud.size, 2000000);

    // Reverse of the order the entries were added: a.txt, changing.txt, once.txt, cloud.jpg,
    // closed becomes closed, cloud.jpg, once.txt, changing.txt, a.txt.
    fake.setListingOrder(test::FakeFileSystemSource::ListingOrder::reverse);
    EXPECT_EQ(fake.listDirectory("/h"),
              (std::vector<std::string>{"closed", "cloud.jpg", "once.txt", "changing.txt", "a.txt"}));

    // Every call is logged, so a test can prove what was never read.
    const auto reads = fake.calls(Op::readFile);
    // The read of a.txt that failed with EACCES is still logged, once.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "/h/a.txt"), 1);
    EXPECT_TRUE(fake.calls(Op::readXattrs).empty());
    fake.clearCalls();
    EXPECT_TRUE(fake.calls(Op::stat).empty());
    fake.remove("/h/closed");
    EXPECT_FALSE(fake.exists("/h/closed"));
    // After the removal four of the five names remain.
    EXPECT_EQ(fake.listDirectory("/h").size(), 4u);
}

}  // namespace
