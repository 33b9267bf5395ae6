// The walker over the real file system: the synthetic fixture home written to
// a temporary folder, digests checked by sha256sum, and permission failures
// seen by a child that gives up root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

using namespace orvo;
using orvo::test::FixtureHome;
namespace fs = std::filesystem;

namespace {

const CollectorLimits limits{1000, 4 << 20, 1 << 30, 4096, 1 << 20};

std::string unescapeSha256sumName(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\' || i + 1 == name.size()) {
            out += name[i];
            continue;
        }
        const char next = name[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

TEST(WalkerOnDisk, FixtureHomeListsEveryAllowedItemOnceWithDigestsOfSha256sum) {
    ORVO_REQUIRE_PEER(
        test::commandExists("ssh-keygen") && test::commandExists("openssl") && test::commandExists("sha256sum"),
        "key tools or sha256sum missing");
    const FixtureHome fixture = FixtureHome::make({.adversarial = true, .rootAnchored = false});
    test::TempDir dir;
    const std::string root = dir.path().string();
    const bool xattrs = fixture.materialize(dir.path());

    WalkPlan plan;
    plan.home = FixtureHome::home(root);
    plan.accountID = FixtureHome::accountID;
    plan.roots = {"~", root + "/Volumes"};
    plan.limits = limits;
    plan.selfFolders = {FixtureHome::stateDir(root)};
    LinuxFileSystemSource source;
    const WalkResult r = Walker(source, plan).walk();

    std::vector<std::string> listed;
    for (const auto& e : r.entries) listed.push_back(r.contentPath(e));
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, fixture.expectedEntries(root, {FixtureHome::homeRel, "Volumes"}));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());

    // Every digest agrees with sha256sum of the same bytes.
    std::vector<std::string> argv{"sha256sum", "--"};
    std::map<std::string, std::string> ours;
    for (const auto& e : r.entries) {
        if (!e.sha256) continue;
        argv.push_back(r.contentPath(e));
        ours[r.contentPath(e)] = *e.sha256;
    }
    ASSERT_GT(ours.size(), 20u);
    const auto sums = test::runProcess(argv);
    ASSERT_EQ(sums.exitCode, 0) << sums.err;
    std::size_t checked = 0;
    std::size_t start = 0;
    while (start < sums.out.size()) {
        std::size_t end = sums.out.find('\n', start);
        const std::string line = sums.out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // A name with a backslash or a line break comes as "\<digest>  <name>" with those escaped.
        const bool escaped = line[0] == '\\';
        const std::string digest = line.substr(escaped ? 1 : 0, 64);
        std::string path = line.substr(escaped ? 67 : 66);
        if (escaped) path = unescapeSha256sumName(path);
        ASSERT_TRUE(ours.count(path)) << path;
        EXPECT_EQ(ours.at(path), digest) << path;
        ++checked;
    }
    EXPECT_EQ(checked, ours.size());

    const std::string pdf = FixtureHome::home(root) + "/Downloads/report.pdf";
    for (const auto& e : r.entries) {
        if (e.locator != pdf) continue;
        EXPECT_EQ(e.mime, "application/pdf");
        EXPECT_TRUE(e.times && e.times->values.count("mtime") && e.times->values.count("ctime"));
        EXPECT_EQ(e.times->values.at("mtime"), "2024-03-01T12:27:00Z");
        if (!xattrs) continue;
        ASSERT_EQ(e.xattrs.size(), 2u);
        EXPECT_EQ(e.xattrs[0].decoded, JCS::parse(R"(["https://example.com/files/report.pdf","https://example.com/"])"));
    }
}

// Unreadable files and unlistable folders as a user without rights (root
// reads everything, so the walk runs in a child that gives up root).
TEST(WalkerOnDisk, PermissionFailuresBecomeRefusedEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "D" / "closed");
    test::writeFile(home / "D" / "closed" / "inside.txt", "x");
    test::writeFile(home / "D" / "secret.txt", "secret");
    test::writeFile(home / "D" / "open.txt", "open");
    for (const fs::path& p : {dir.path(), home, home / "D"}) ::chmod(p.c_str(), 0755);
    ::chmod((home / "D" / "closed").c_str(), 0700);
    ::chmod((home / "D" / "secret.txt").c_str(), 0600);
    ::chmod((home / "D" / "open.txt").c_str(), 0644);

    const std::string report = test::runInChild(true, [&] {
        WalkPlan plan;
        plan.home = home.string();
        plan.roots = {"~/D"};
        plan.limits = limits;
        LinuxFileSystemSource source;
        std::string out;
        for (const auto& e : Walker(source, plan).walk().entries) out += JCS::encodeCanonical(e) + "\n";
        return out;
    });

    std::vector<ManifestEntry> entries;
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        ASSERT_NE(end, std::string::npos) << report;
        entries.push_back(ManifestEntry::fromJSON(JCS::parse(report.substr(start, end - start))));
        start = end + 1;
    }
    ASSERT_EQ(entries.size(), 3u) << report;
    EXPECT_EQ(entries[0].locator, (home / "D" / "closed").string());
    EXPECT_EQ(entries[0].record, JCS::parse(R"({"error":"EACCES"})"));
    EXPECT_EQ(entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_TRUE(entries[1].isCollectable());
    EXPECT_EQ(entries[2].locator, (home / "D" / "secret.txt").string());
    EXPECT_EQ(entries[2].record, JCS::parse(R"({"error":"EACCES"})"));
    EXPECT_EQ(entries[2].size, 6);
    EXPECT_FALSE(entries[2].sha256.has_value());
}

// Real files whose names differ only in a byte that is not UTF-8, or are
// spelled like escapes: each its own locator, which decodes to its path; its
// item read through that path; a name that is not UTF-8 kept in the record.
// Ordinary names, "50% off.pdf" among them, are their own locators.
TEST(WalkerOnDisk, EveryFileHasALocatorOfItsOwnThatDecodesToItsPath) {
    struct Row {
        std::string name;
        std::string locator;  // below the root
        std::optional<std::string> nameHex;
    };
    const std::vector<Row> rows{
        {"bad\xff.txt", "bad%FF.txt", "626164ff2e747874"},
        {"bad\xfe.txt", "bad%FE.txt", "626164fe2e747874"},
        {"bad\xef\xbf\xbd.txt", "bad\xef\xbf\xbd.txt", std::nullopt},
        {"bad%FF.txt", "bad%25FF.txt", std::nullopt},
        {"50% off.pdf", "50% off.pdf", std::nullopt},
        {"100%41.txt", "100%2541.txt", std::nullopt},
        {"a%4\xff", "a%4%FF", "612534ff"},
        {"dir\xff/in.txt", "dir%FF/in.txt", std::nullopt},
    };
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        fs::create_directories((home / "D" / rows[i].name).parent_path());
        test::writeFile(home / "D" / rows[i].name, "item " + std::to_string(i));
    }
    WalkPlan plan;
    plan.home = home.string();
    plan.roots = {"~/D"};
    plan.limits = limits;
    LinuxFileSystemSource source;
    const WalkResult r = Walker(source, plan).walk();

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : r.entries) EXPECT_TRUE(byLocator.emplace(e.locator, &e).second) << e.locator;
    ASSERT_EQ(r.entries.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string locator = (home / "D").string() + "/" + rows[i].locator;
        SCOPED_TRACE(locator);
        ASSERT_TRUE(byLocator.contains(locator));
        const ManifestEntry& e = *byLocator.at(locator);
        EXPECT_EQ(FileName::decodeLocator(e.locator), (home / "D" / rows[i].name).string());
        EXPECT_EQ(r.contentPath(e), (home / "D" / rows[i].name).string());
        EXPECT_EQ(e.sha256, CollectorDigest::sha256Hex("item " + std::to_string(i)));
        const JSONValue* hex = e.record ? e.record->member("name_hex") : nullptr;
        EXPECT_EQ(hex ? std::optional<std::string>(hex->asString()) : std::nullopt, rows[i].nameHex);
        // The canonical text reads back as the same entry.
        EXPECT_EQ(ManifestEntry::fromJSON(JCS::parse(JCS::encodeCanonical(e))), e);
    }
}

// Of two names that differ only in a byte that is not UTF-8, the one that
// cannot be read is refused under its own locator and the other is read.
TEST(WalkerOnDisk, OfTwinNamesTheUnreadableOneIsRefusedAloneUnderItsOwnLocator) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "D");
    test::writeFile(home / "D" / "bad\xff.txt", "readable");
    test::writeFile(home / "D" / "bad\xfe.txt", "closed");
    for (const fs::path& p : {dir.path(), home, home / "D"}) ::chmod(p.c_str(), 0755);
    ::chmod((home / "D" / "bad\xff.txt").c_str(), 0644);
    ::chmod((home / "D" / "bad\xfe.txt").c_str(), 0600);

    const std::string report = test::runInChild(true, [&] {
        WalkPlan plan;
        plan.home = home.string();
        plan.roots = {"~/D"};
        plan.limits = limits;
        LinuxFileSystemSource source;
        std::string out;
        for (const auto& e : Walker(source, plan).walk().entries) out += JCS::encodeCanonical(e) + "\n";
        return out;
    });
    std::map<std::string, ManifestEntry> byLocator;
    for (std::size_t start = 0; start < report.size();) {
        const std::size_t end = report.find('\n', start);
        ASSERT_NE(end, std::string::npos) << report;
        ManifestEntry e = ManifestEntry::fromJSON(JCS::parse(report.substr(start, end - start)));
        byLocator.emplace(e.locator, std::move(e));
        start = end + 1;
    }
    ASSERT_EQ(byLocator.size(), 2u) << report;
    const std::string folder = (home / "D").string();
    ASSERT_TRUE(byLocator.contains(folder + "/bad%FF.txt")) << report;
    ASSERT_TRUE(byLocator.contains(folder + "/bad%FE.txt")) << report;
    EXPECT_EQ(byLocator.at(folder + "/bad%FF.txt").sha256, CollectorDigest::sha256Hex("readable"));
    EXPECT_TRUE(byLocator.at(folder + "/bad%FF.txt").flags.empty());
    EXPECT_EQ(byLocator.at(folder + "/bad%FE.txt").flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(byLocator.at(folder + "/bad%FE.txt").record,
              JCS::parse(R"({"error":"EACCES","name_hex":"626164fe2e747874"})"));
}

// Names below the root in every walk: only what the tree itself holds.
bool onlyOwnNames(const std::string& root, const std::string& path, const std::set<std::string>& names) {
    if (path == root) return true;
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    std::size_t start = root.size() + 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (!names.count(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// Another process swaps a folder inside the walked tree for a link, to "/" and
// to a copy of the tree kept outside, again and again, while walks and upload
// reads run: nothing outside the root is ever listed, hashed or read.
TEST(WalkerOnDisk, AFolderSwappedForALinkNeverLeadsOutsideTheRoot) {
    test::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    std::set<std::string> names = {"a", "a.away", "b", "top.txt"};
    std::set<std::string> insideDigests;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        names.insert(name);
        const std::string inside = "inside " + std::to_string(i);
        test::writeFile(root / "a" / "b" / name, inside);
        test::writeFile(outside / "b" / ("secret-" + name), "SECRET " + std::to_string(i));
        insideDigests.insert(StreamingHasher::oneShot(std::string_view(inside)));
    }
    test::writeFile(root / "top.txt", "top");
    insideDigests.insert(StreamingHasher::oneShot(std::string_view("top")));
    const std::string item = (root / "a" / "b" / "f0.txt").string();
    const FileStamp walkedStamp = FileStamp::ofPath(item);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const fs::path a = root / "a", away = root / "a.away";
        for (int i = 0; !stop; ++i) {
            if (::rename(a.c_str(), away.c_str()) != 0) continue;
            const std::string target = i % 2 ? std::string("/") : outside.string();
            if (::symlink(target.c_str(), a.c_str()) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                ::unlink(a.c_str());
            }
            ::rename(away.c_str(), a.c_str());
            ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::atomic<int> sent{0};
    std::thread uploader([&] {
        while (!stop) {
            try {
                const FileChunkSource source(item, walkedStamp, root.string());
                const Bytes got = source.read(0, 64);
                EXPECT_EQ(std::string(got.begin(), got.end()), "inside 0");
                source.verifyUnchanged();
                ++sent;
            } catch (const FileSystemError&) {
            } catch (const TransferError&) {
            }
        }
    });

    WalkPlan plan;
    plan.home = root.string();
    plan.roots = {"~"};
    plan.limits = limits;
    LinuxFileSystemSource source;
    for (int walk = 0; walk < 300 && !HasFailure(); ++walk) {
        for (const auto& e : Walker(source, plan).walk().entries) {
            EXPECT_TRUE(onlyOwnNames(root.string(), e.locator, names)) << e.locator;
            if (e.sha256) {
                EXPECT_TRUE(insideDigests.count(*e.sha256)) << e.locator;
            }
        }
    }
    stop = true;
    swapper.join();
    uploader.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(sent.load(), 0);
}

// A plain file and a private key trade places again and again: the walk lists
// the file with the plain file's digest, as unstable, or not at all, but
// never with the key's digest.
TEST(WalkerOnDisk, AFileExchangedDuringTheWalkIsNeverListedWithTheOtherFilesDigest) {
    test::TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::string plain = "just some notes, nothing secret\n";
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                            "-----END OPENSSH PRIVATE KEY-----\n";
    test::writeFile(root / "notes.txt", plain);
    test::writeFile(dir.path() / "spare", key);
    const std::string keyDigest = StreamingHasher::oneShot(std::string_view(key));
    const std::string plainDigest = StreamingHasher::oneShot(std::string_view(plain));

    std::atomic<bool> stop{false};
    std::thread exchanger([&] {
        const std::string a = (root / "notes.txt").string(), b = (dir.path() / "spare").string();
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    WalkPlan plan;
    plan.home = root.string();
    plan.roots = {"~"};
    plan.limits = limits;
    LinuxFileSystemSource source;
    for (int walk = 0; walk < 2000 && !HasFailure(); ++walk) {
        for (const auto& e : Walker(source, plan).walk().entries) {
            if (!e.sha256) continue;
            EXPECT_NE(*e.sha256, keyDigest);
            EXPECT_EQ(*e.sha256, plainDigest);
        }
    }
    stop = true;
    exchanger.join();
}

// The walk of `plan` as text: every entry's canonical form and content path
// in order, identifiers minted by a counter, each entry told as it is added.
std::string walkText(const WalkPlan& plan, std::size_t threads) {
    LinuxFileSystemSource source;
    Walker walker(source, plan);
    walker.fileThreads = threads;
    auto counter = std::make_shared<int>(0);
    walker.mintID = [counter] { return "id-" + std::to_string((*counter)++); };
    walker.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709294400123)); };
    std::vector<std::string> told;
    walker.onEntry = [&told](const ManifestEntry& e) { told.push_back(JCS::encodeCanonical(e)); };
    const WalkResult r = walker.walk();
    std::string out = r.walkID + "\n";
    for (const auto& e : r.entries) out += JCS::encodeCanonical(e) + " " + r.contentPath(e) + "\n";
    std::vector<std::string> added;
    for (const auto& e : r.entries) added.push_back(JCS::encodeCanonical(e));
    out += told == added ? "every entry told in order\n" : "entries told otherwise\n";
    return out;
}

// Files turned into entries on several threads: the same entries, byte for
// byte, in the same order as on the caller's thread, with identifiers minted
// in walk order. The tree mixes files with symbolic and hard links, extended
// attributes, a dropped key, an unreadable file and folder (as a user without
// rights), names that are not UTF-8 and a deep chain of folders, and is larger
// than the threads' backlog; with a date window some files are dropped
// before taking an identifier.
TEST(WalkerOnDisk, FilesReadOnSeveralThreadsGiveTheSameEntriesInTheSameOrder) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    for (int i = 0; i < 300; ++i) {
        const fs::path folder = home / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3));
        const fs::path file = folder / ("f" + std::to_string(i) + ".txt");
        test::writeFile(file, test::randomBytes(static_cast<std::size_t>(i * 37 % 5000), static_cast<unsigned>(i)));
        if (i % 50 == 0) fs::create_symlink("f" + std::to_string(i) + ".txt", folder / ("l" + std::to_string(i)));
        if (i % 60 == 1) fs::create_hard_link(file, folder / ("h" + std::to_string(i) + ".txt"));
        // Every third file from another year, for the date window.
        const std::int64_t seconds = i % 3 == 0 ? 1609459200 : 1709294400;  // 2021-01-01, 2024-03-01
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    // Extended attributes where the file system keeps them (not every one does).
    const std::string whereFroms = "(\"https://example.com/a.pdf\", \"https://example.com/\")";
    const std::string quarantine = "0081;65e1b2c0;Safari;";
    for (int i : {2, 31, 77}) {
        const fs::path file = home / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt");
        ::setxattr(file.c_str(), "user.com.apple.metadata:kMDItemWhereFroms", whereFroms.data(), whereFroms.size(), 0);
        ::setxattr(file.c_str(), "user.com.apple.quarantine", quarantine.data(), quarantine.size(), 0);
    }
    test::writeFile(home / "d1" / "id_notes.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
    test::writeFile(home / "d2" / "caf\xe9.txt", "latin-1 name");
    fs::create_directories(home / "d3" / "closed");
    test::writeFile(home / "d3" / "closed" / "inside.txt", "x");
    test::writeFile(home / "d4" / "secret.txt", "secret");
    fs::path deep = home / "d6";
    for (int depth = 0; depth < 40; ++depth) deep /= "n" + std::to_string(depth);
    test::writeFile(deep / "bottom.txt", "deep");
    test::writeFile(deep.parent_path() / "beside.txt", "beside");
    for (const fs::path& p : fs::recursive_directory_iterator(dir.path())) {
        if (!fs::is_symlink(p)) ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
    }
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((home / "d3" / "closed").c_str(), 0700);
    ::chmod((home / "d4" / "secret.txt").c_str(), 0600);

    struct Case {
        std::optional<std::string> dateStart;
        std::size_t threads;
    };
    const std::vector<Case> cases{{std::nullopt, 2}, {std::nullopt, 3}, {std::nullopt, 8}, {"2024-01-01", 8}};
    std::map<std::optional<std::string>, std::string> serial;
    const auto walkOn = [&](const std::optional<std::string>& dateStart, std::size_t threads) {
        return test::runInChild(true, [&] {
            WalkPlan plan;
            plan.home = home.string();
            plan.roots = {"~", "~/d5", "~/missing"};
            plan.limits = limits;
            plan.dateStart = dateStart;
            return walkText(plan, threads);
        });
    };
    for (const Case& c : cases) {
        if (!serial.contains(c.dateStart)) {
            const std::string one = walkOn(c.dateStart, 1);
            ASSERT_NE(one.find("\"EACCES\""), std::string::npos) << one.substr(0, 2000);
            ASSERT_NE(one.find("\"ENOENT\""), std::string::npos);
            ASSERT_NE(one.find("\"symlink\""), std::string::npos);
            ASSERT_NE(one.find("/bottom.txt"), std::string::npos);
            ASSERT_EQ(one.find("id_notes"), std::string::npos);
            ASSERT_GT(std::count(one.begin(), one.end(), '\n'), c.dateStart ? 200 : 300);
            ASSERT_TRUE(one.ends_with("\nevery entry told in order\n"));
            serial[c.dateStart] = one;
        }
        EXPECT_EQ(walkOn(c.dateStart, c.threads), serial[c.dateStart])
            << c.threads << " threads, from " << c.dateStart.value_or("any day");
    }
    EXPECT_NE(serial[std::nullopt], serial["2024-01-01"]);
}

// Each thread of a walk keeps folders open for the walk; the next walk on the
// same threads opens them again: a folder replaced between two walks is read
// as it is now, on one thread and on several, and with one source reused.
TEST(WalkerOnDisk, AFolderReplacedBetweenWalksIsReadAsItIsNow) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    // 40 files in four folders below d, each holding its own name's prefix.
    const auto fill = [&](const std::string& prefix) {
        for (int i = 0; i < 40; ++i)
            test::writeFile(home / "d" / ("s" + std::to_string(i % 4)) / (prefix + std::to_string(i) + ".txt"), prefix);
    };
    const auto all = [](const std::string& prefix) {
        std::string out;
        for (int i = 0; i < 40; ++i) out += prefix;
        return out;
    };
    fill("old");
    WalkPlan plan;
    plan.home = home.string();
    plan.roots = {"~"};
    plan.limits = limits;
    LinuxFileSystemSource source;
    for (std::size_t threads : {1u, 4u}) {
        // The first three bytes of each entry's name, in walk order.
        const auto walked = [&] {
            Walker walker(source, plan);
            walker.fileThreads = threads;
            std::string out;
            for (const auto& e : walker.walk().entries) out += e.locator.substr(e.locator.rfind('/') + 1, 3);
            return out;
        };
        EXPECT_EQ(walked(), all("old")) << threads << " threads";
        fs::rename(home / "d", dir.path() / ("gone" + std::to_string(threads)));
        fill("new");
        EXPECT_EQ(walked(), all("new")) << threads << " threads";
        fs::remove_all(home / "d");
        fill("old");
    }
}

// The fixture home (keys that are dropped by their first bytes, property
// lists in attributes, links, odd names) gives the same entries on several
// threads as on one.
TEST(WalkerOnDisk, FixtureHomeOnSeveralThreadsGivesTheSameEntries) {
    ORVO_REQUIRE_PEER(test::commandExists("ssh-keygen") && test::commandExists("openssl"), "key tools missing");
    const FixtureHome fixture = FixtureHome::make({.adversarial = true, .rootAnchored = false});
    test::TempDir dir;
    const std::string root = dir.path().string();
    fixture.materialize(dir.path());
    WalkPlan plan;
    plan.home = FixtureHome::home(root);
    plan.accountID = FixtureHome::accountID;
    plan.roots = {"~", root + "/Volumes"};
    plan.limits = limits;
    plan.selfFolders = {FixtureHome::stateDir(root)};
    const std::string one = walkText(plan, 1);
    ASSERT_NE(one.find("report.pdf"), std::string::npos);
    for (std::size_t threads : {2u, 8u}) EXPECT_EQ(walkText(plan, threads), one) << threads << " threads";
}

}  // namespace
