#include "Platform/Linux/LinuxFileSystemSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

using namespace orvo;
namespace fs = std::filesystem;

namespace {

std::string errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const FileSystemError& e) {
        return e.code();
    }
    return "(no error)";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The type of the file system holding `folder`, as util-linux sees it.
std::string findmntType(const std::string& folder) {
    return trimmed(test::runProcess({"findmnt", "-n", "-o", "FSTYPE", "-T", folder}).out);
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class LinuxSource : public testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }
    test::TempDir dir;
    LinuxFileSystemSource source;
};

TEST_F(LinuxSource, StatOfARegularFile) {
    test::writeFile(dir / "a.txt", "0123456789");
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a.txt").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path("a.txt").c_str(), &st), 0);

    FileInfo info = source.stat(path("a.txt"));
    EXPECT_EQ(info.kind, FileKind::file);
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.inode, st.st_ino);
    EXPECT_EQ(info.device, static_cast<std::int64_t>(st.st_dev));
    ASSERT_TRUE(info.mtime.has_value());
    EXPECT_EQ(*info.mtime, (FileTime{1700000000, 123456789}));
    ASSERT_TRUE(info.ctime.has_value());
    EXPECT_EQ(*info.ctime, (FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}));
    EXPECT_FALSE(info.isDataless);
    EXPECT_FALSE(info.symlinkTarget.has_value());
    EXPECT_EQ(info.fsType, findmntType(dir.path().string()));
    EXPECT_NE(info.fsType, "unknown");

    // Birth time where the file system keeps one, taken from statx itself.
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, path("a.txt").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
    if (sx.stx_mask & STATX_BTIME) {
        ASSERT_TRUE(info.birthtime.has_value());
        EXPECT_EQ(*info.birthtime, (FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec}));
    } else {
        EXPECT_FALSE(info.birthtime.has_value());
    }
}

TEST_F(LinuxSource, StatDescribesLinksFifosAndFoldersWithoutFollowing) {
    test::writeFile(dir / "target.txt", "x");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::symlink("../x", path("relative").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(path("sub").c_str(), path("to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("bad\xFF" "name", path("odd-target").c_str()), 0);
    ASSERT_EQ(::symlink(std::string(1500, 'y').c_str(), path("long-target").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

    struct Case {
        const char* name;
        FileKind kind;
        std::optional<std::string> target;
    };
    const std::vector<Case> table = {
        {"relative", FileKind::symlink, std::string("../x")},
        {"dangling", FileKind::symlink, std::string("missing")},
        {"to-folder", FileKind::symlink, path("sub")},
        {"odd-target", FileKind::symlink, std::string("bad\xEF\xBF\xBDname")},
        {"long-target", FileKind::symlink, std::string(1024, 'y')},
        {"pipe", FileKind::other, std::nullopt},
        {"sub", FileKind::directory, std::nullopt},
        {"target.txt", FileKind::file, std::nullopt},
    };
    for (const auto& c : table) {
        FileInfo info = source.stat(path(c.name));
        EXPECT_EQ(info.kind, c.kind) << c.name;
        EXPECT_EQ(info.symlinkTarget, c.target) << c.name;
    }
    // A link to a folder describes the link, not the folder.
    EXPECT_NE(source.stat(path("to-folder")).inode, source.stat(path("sub")).inode);
}

TEST_F(LinuxSource, FailuresCarryTheErrnoName) {
    test::writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("folder", path("folder-link").c_str()), 0);
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);

    EXPECT_EQ(errorCode([&] { source.stat(path("missing")); }), "ENOENT");
    EXPECT_EQ(errorCode([&] { source.stat(path("file/below")); }), "ENOTDIR");
    EXPECT_EQ(errorCode([&] { source.stat(path("loop/x")); }), "ELOOP");
    EXPECT_EQ(errorCode([&] { source.listDirectory(path("file")); }), "ENOTDIR");
    EXPECT_EQ(errorCode([&] { source.listDirectory(path("missing")); }), "ENOENT");
    // Listing never follows a final link, even to a folder: a link is not a folder.
    EXPECT_EQ(errorCode([&] { source.listDirectory(path("folder-link")); }), "ENOTDIR");
    EXPECT_EQ(errorCode([&] { source.readFile(path("link"), 4096); }), "ELOOP");
    EXPECT_EQ(errorCode([&] { source.readFile(path("folder"), 4096); }), "EISDIR");
    EXPECT_EQ(errorCode([&] { source.readFile(path("missing"), 4096); }), "ENOENT");
    EXPECT_EQ(source.hash(path("link")), HashOutcome::refused("ELOOP"));
    EXPECT_EQ(source.hash(path("missing")), HashOutcome::refused("ENOENT"));
}

TEST_F(LinuxSource, ReadFileReadsAtMostTheLeadingBytes) {
    std::string big(10000, 'z');
    big[4095] = 'L';
    test::writeFile(dir / "ten", "0123456789");
    test::writeFile(dir / "empty", "");
    test::writeFile(dir / "big", big);
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

    EXPECT_EQ(source.readFile(path("ten"), 4096), bytes("0123456789"));
    EXPECT_EQ(source.readFile(path("ten"), 4), bytes("0123"));
    EXPECT_TRUE(source.readFile(path("ten"), 0).empty());
    EXPECT_TRUE(source.readFile(path("ten"), -1).empty());
    EXPECT_TRUE(source.readFile(path("empty"), 4096).empty());
    Bytes leading = source.readFile(path("big"), 4096);
    ASSERT_EQ(leading.size(), 4096u);
    EXPECT_EQ(leading.back(), 'L');
    // A FIFO with no writer neither blocks the open nor the read.
    EXPECT_TRUE(source.readFile(path("pipe"), 4096).empty());
}

// The kinds a listing gives (where the file system keeps them: ext4 and tmpfs
// do) are those stat gives, for the same names listDirectory gives.
TEST_F(LinuxSource, ListingKindsAreWhatStatSays) {
    test::writeFile(dir / "file.txt", "x");
    test::writeFile(dir / "bad-\xFF-name", "y");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::symlink("file.txt", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", path("link-to-folder").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    std::vector<std::string> names;
    std::size_t kinds = 0;
    for (const auto& listed : source.listDirectoryKinds(dir.path().string())) {
        names.push_back(listed.name);
        if (!listed.kind) continue;
        ++kinds;
        EXPECT_EQ(*listed.kind, source.stat(path(listed.name)).kind) << listed.name;
    }
    std::vector<std::string> plain = source.listDirectory(dir.path().string());
    std::sort(names.begin(), names.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(names, plain);
    EXPECT_EQ(names.size(), 6u);
    if (kinds == 0) GTEST_SKIP() << "the file system here gives no kinds in its listings";
    EXPECT_EQ(kinds, names.size());
    EXPECT_EQ(errorCode([&] { source.listDirectoryKinds(path("missing")); }), "ENOENT");
}

TEST_F(LinuxSource, ListingGivesRawNamesThatReadTheItemAgain) {
    fs::create_directory(dir / "empty");
    EXPECT_TRUE(source.listDirectory(path("empty")).empty());

    fs::create_directory(dir / "names");
    const std::vector<std::string> names = {"plain.txt", "bad-\xFF\xFE-name.txt", "R\xC3\xA9sum\xC3\xA9.txt",
                                            "Re\xCC\x81sume\xCC\x81.txt", ".hidden", "..."};
    for (const auto& n : names) test::writeFile(dir / "names" / n, n);
    auto listed = source.listDirectory(path("names"));
    std::sort(listed.begin(), listed.end());
    auto expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (const auto& n : listed) {
        const std::string p = path("names") + "/" + n;
        EXPECT_EQ(source.stat(p).kind, FileKind::file);
        EXPECT_EQ(source.readFile(p, 4096), bytes(n));
        EXPECT_TRUE(source.hash(p).isStable());
    }
    EXPECT_EQ(FileName::displayText("bad-\xFF\xFE-name.txt"), "bad-\xEF\xBF\xBD\xEF\xBF\xBD-name.txt");
}

TEST_F(LinuxSource, ExtendedAttributesOfTheUserNamespaceOnly) {
    test::writeFile(dir / "f", "x");
    const std::string f = path("f");
    auto set = [&](const std::string& name, std::string_view value) {
        return ::lsetxattr(f.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
    };
    if (!set("user.b", "B value")) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_TRUE(set("user.a", "A"));
    ASSERT_TRUE(set("user.com.apple.metadata:kMDItemWhereFroms", "plist"));
    ASSERT_TRUE(set("user.empty", ""));
    const bool trusted = set("trusted.secret", "root only");

    auto got = source.readXattrs(f, {"b", "a", "missing", "com.apple.metadata:kMDItemWhereFroms", "empty"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (FileSystemSource::Xattr{"b", bytes("B value")}));
    EXPECT_EQ(got[1], (FileSystemSource::Xattr{"a", bytes("A")}));
    EXPECT_EQ(got[2], (FileSystemSource::Xattr{"com.apple.metadata:kMDItemWhereFroms", bytes("plist")}));
    EXPECT_EQ(got[3], (FileSystemSource::Xattr{"empty", Bytes{}}));
    EXPECT_TRUE(source.readXattrs(f, {"missing", "other"}).empty());
    if (trusted) {
        EXPECT_TRUE(source.readXattrs(f, {"secret", "trusted.secret"}).empty());
    }
    // Attributes are read from the link itself, never from its target.
    ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
    EXPECT_TRUE(source.readXattrs(path("link"), {"a", "b"}).empty());
    EXPECT_TRUE(source.readXattrs(path("missing"), {"a"}).empty());
}

TEST_F(LinuxSource, HashAgreesWithSha256sum) {
    ORVO_REQUIRE_PEER(test::commandExists("sha256sum"), "sha256sum missing");
    std::string content;
    for (int k = 0; k < 300000; ++k) content += static_cast<char>(k * 7 + k / 13);
    test::writeFile(dir / "data", content);
    EXPECT_EQ(source.hash(path("data")),
              HashOutcome::stable(test::sha256sumOf(dir / "data"), static_cast<std::int64_t>(content.size())));
}

TEST_F(LinuxSource, HashRetriesOnceAfterAnUnstableAttempt) {
    std::string content(3 * 1048576, 'c');
    test::writeFile(dir / "changing", content);
    const std::string p = path("changing");
    std::atomic<int> changesLeft{1};
    StreamingHasher hasher;
    hasher.afterChunk = [&](std::int64_t chunk) {
        if (chunk == 0 && changesLeft.fetch_sub(1) > 0) {
            int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "+", 1), 1);
            ::close(fd);
        }
    };
    LinuxFileSystemSource changingOnce(hasher);
    HashOutcome outcome = changingOnce.hash(p);
    ASSERT_TRUE(outcome.isStable());
    EXPECT_EQ(outcome.ifStable()->size, static_cast<std::int64_t>(content.size() + 1));
    EXPECT_EQ(outcome.ifStable()->sha256, StreamingHasher::oneShot(content + "+"));

    changesLeft = 1000;
    EXPECT_EQ(changingOnce.hash(p), HashOutcome::unstable());
}

TEST_F(LinuxSource, FileSystemTypeIsThatOfTheVolumeHoldingTheFolder) {
    EXPECT_EQ(source.fileSystemType("/proc/self/status"), "proc");
    // A mount point belongs to the volume it is mounted on.
    EXPECT_EQ(source.stat("/proc").fsType, findmntType("/"));
    if (fs::is_directory("/dev/shm") && findmntType("/dev/shm") == "tmpfs") {
        test::writeFile("/dev/shm/orvo-walkfs-probe", "x");
        EXPECT_EQ(source.stat("/dev/shm/orvo-walkfs-probe").fsType, "tmpfs");
        fs::remove("/dev/shm/orvo-walkfs-probe");
        EXPECT_EQ(source.stat("/dev/shm").fsType, findmntType("/dev"));
    }
    EXPECT_EQ(source.fileSystemType("/no/such/folder/x"), "unknown");
    EXPECT_EQ(source.stat("/").fsType, findmntType("/"));
}

// What the walker reads of a file comes from one open of the walked file: a
// file exchanged after the walk stamped it is neither sniffed nor hashed as
// the walked one, and a key is dropped by the bytes that were also hashed.
TEST_F(LinuxSource, AWalkedFileIsReadOnceAndOnlyWhileItIsTheWalkedOne) {
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    test::writeFile(dir / "notes.txt", "plain notes");
    test::writeFile(dir / "same-size.txt", "other notes");
    test::writeFile(dir / "key.txt", key);
    test::writeFile(dir / "swap-in", key);
    test::writeFile(dir / "swap-in-2", "PLAIN NOTES");
    const bool xattrs = ::lsetxattr(path("notes.txt").c_str(), "user.com.apple.quarantine", "q", 1, 0) == 0;
    const auto drop = [](const Bytes& leading) { return HardExclusions::looksLikePrivateKey(leading); };
    const std::vector<std::string> names = {"com.apple.metadata:kMDItemWhereFroms", "com.apple.quarantine"};
    const auto view = source.beneath(dir.path().string());

    const auto plain = view->readWalkedFile(path("notes.txt"), view->stat(path("notes.txt")), 4096, drop, names);
    EXPECT_FALSE(plain.dropped);
    EXPECT_EQ(plain.hash, HashOutcome::stable(StreamingHasher::oneShot(std::string_view("plain notes")), 11));
    if (xattrs) {
        EXPECT_EQ(plain.xattrs, (std::vector<FileSystemSource::Xattr>{{"com.apple.quarantine", bytes("q")}}));
    }

    EXPECT_TRUE(view->readWalkedFile(path("key.txt"), view->stat(path("key.txt")), 4096, drop, names).dropped);

    // Exchanged after the stat: for a key, and for a plain file of the same size.
    for (const char* exchanged : {"swap-in", "swap-in-2"}) {
        const std::string target = path(exchanged == std::string("swap-in") ? "notes.txt" : "same-size.txt");
        const FileInfo walked = view->stat(target);
        ASSERT_EQ(::rename(path(exchanged).c_str(), target.c_str()), 0);
        const auto read = view->readWalkedFile(target, walked, 4096, drop, names);
        EXPECT_FALSE(read.dropped) << exchanged;
        EXPECT_EQ(read.hash, HashOutcome::unstable()) << exchanged;
        EXPECT_EQ(view->hashIfUnchanged(target, FileStamp::ofInfo(walked)), HashOutcome::unstable()) << exchanged;
        EXPECT_TRUE(view->hashIfUnchanged(target, FileStamp::ofInfo(view->stat(target))).isStable()) << exchanged;
    }
}

// A walk root's view answers as the source does, for the root itself too.
TEST_F(LinuxSource, AViewOfARootAnswersAsTheSource) {
    fs::create_directories(dir / "root" / "sub");
    test::writeFile(dir / "root" / "sub" / "f", "content");
    ASSERT_EQ(::symlink("sub", path("root/link").c_str()), 0);
    const auto view = source.beneath(path("root"));
    for (const char* p : {"root", "root/sub", "root/sub/f", "root/link"}) {
        EXPECT_EQ(view->stat(path(p)), source.stat(path(p))) << p;
    }
    EXPECT_EQ(view->listDirectory(path("root/sub")), source.listDirectory(path("root/sub")));
    EXPECT_EQ(view->readFile(path("root/sub/f"), 3), bytes("con"));
    EXPECT_EQ(view->hash(path("root/sub/f")), source.hash(path("root/sub/f")));
    EXPECT_EQ(errorCode([&] { view->listDirectory(path("root/link")); }), "ENOTDIR");
    EXPECT_EQ(errorCode([&] { view->stat(path("root/link/f")); }), "ELOOP");
    // A root that is missing, or a link, answers as the source does.
    EXPECT_EQ(errorCode([&] { source.beneath(path("nothing/here"))->stat(path("nothing/here")); }), "ENOENT");
    EXPECT_EQ(source.beneath(path("root/link"))->stat(path("root/link")).kind, FileKind::symlink);
    EXPECT_EQ(source.beneath("/")->stat("/").kind, FileKind::directory);
}

// Permission failures as a user without rights: the check runs in a child
// that gives up root, since root reads everything.
TEST_F(LinuxSource, PermissionFailuresAsAnUnprivilegedUser) {
    fs::create_directory(dir / "closed");
    test::writeFile(dir / "closed" / "inside.txt", "x");
    test::writeFile(dir / "secret.txt", "x");
    ::chmod(path("closed").c_str(), 0700);
    ::chmod(path("secret.txt").c_str(), 0600);
    ::chmod(dir.path().c_str(), 0755);
    if (::geteuid() != 0) {
        // Without root the owner's own rights apply; nothing to drop.
        GTEST_SKIP() << "needs root to drop privileges";
    }
    const std::string report = test::runInChild(true, [&] {
        std::string out;
        out += errorCode([&] { source.stat(path("closed/inside.txt")); }) + ",";
        out += errorCode([&] { source.listDirectory(path("closed")); }) + ",";
        out += errorCode([&] { source.readFile(path("secret.txt"), 4096); }) + ",";
        HashOutcome h = source.hash(path("secret.txt"));
        out += h.isRefused() ? h.ifRefused()->code : "(not refused)";
        out += "," + std::to_string(static_cast<int>(source.stat(path("secret.txt")).kind));
        return out;
    });
    EXPECT_EQ(report, "EACCES,EACCES,EACCES,EACCES," + std::to_string(static_cast<int>(FileKind::file)));
}

// The fixture home written to disk reads back through the source as built.
TEST(LinuxSourceFixture, FixtureHomeReadsBackAsWritten) {
    ORVO_REQUIRE_PEER(test::commandExists("ssh-keygen") && test::commandExists("openssl"), "key tools missing");
    test::TempDir root;
    const auto fixture = test::FixtureHome::make({.adversarial = true, .rootAnchored = false});
    const bool xattrs = fixture.materialize(root.path());
    LinuxFileSystemSource source;
    std::set<std::string> kinds;
    for (const auto& item : fixture.items()) {
        const std::string p = test::FixtureHome::absolute(root.path().string(), item.relPath);
        FileInfo info = source.stat(p);
        switch (item.kind) {
            case test::FixtureItem::Kind::file:
                EXPECT_EQ(info.kind, FileKind::file) << p;
                EXPECT_EQ(source.readFile(p, static_cast<std::int64_t>(item.content.size()) + 1), item.content) << p;
                break;
            case test::FixtureItem::Kind::directory: EXPECT_EQ(info.kind, FileKind::directory) << p; break;
            case test::FixtureItem::Kind::symlink:
                EXPECT_EQ(info.kind, FileKind::symlink) << p;
                EXPECT_EQ(info.symlinkTarget.value_or(""), item.target) << p;
                break;
            case test::FixtureItem::Kind::fifo: EXPECT_EQ(info.kind, FileKind::other) << p; break;
        }
        if (item.kind != test::FixtureItem::Kind::directory) {
            ASSERT_TRUE(info.mtime.has_value());
            EXPECT_EQ(info.mtime->seconds, item.mtime) << p;
        }
        if (xattrs && !item.xattrs.empty()) {
            std::vector<std::string> names;
            for (const auto& x : item.xattrs) names.push_back(x.first);
            EXPECT_EQ(source.readXattrs(p, names), item.xattrs) << p;
        }
    }
    // Both normal forms of one name are two items on Linux.
    const std::string docs = test::FixtureHome::home(root.path().string()) + "/Documents";
    auto names = source.listDirectory(docs);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("R\xC3\xA9sum\xC3\xA9.txt")), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("Re\xCC\x81sume\xCC\x81.txt")), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("bad-\xFF\xFE-name.txt")), 1);
}

}  // namespace
