#include "OrvoCollectorKit/Walk/Walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/FakeFileSystemSource.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using orvo::test::FakeFileSystemSource;
using orvo::test::FixtureHome;
using Op = FakeFileSystemSource::Operation;

namespace {

const CollectorLimits limits{1000, 4 * 1024 * 1024, 1000, 100, 500};

WalkPlan planFor(std::vector<std::string> roots) {
    WalkPlan plan;
    plan.home = "/Users/alice";
    plan.accountID = "501";
    plan.roots = std::move(roots);
    plan.limits = limits;
    return plan;
}

Walker walker(const FakeFileSystemSource& fake, WalkPlan plan) {
    Walker w(fake, std::move(plan));
    auto counter = std::make_shared<int>(0);
    w.mintID = [counter] { return "id-" + std::to_string((*counter)++); };
    w.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709294400123)); };
    return w;
}

std::vector<std::string> locators(const WalkResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.locator);
    return out;
}

const ManifestEntry& entryAt(const WalkResult& r, const std::string& locator) {
    for (const auto& e : r.entries) {
        if (e.locator == locator) return e;
    }
    throw std::runtime_error("no entry for " + locator);
}

JSONValue errorOf(const std::string& code) { return JCS::parse("{\"error\":\"" + code + "\"}"); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Walker, EmptyPlanStillNamesTheWalk) {
    FakeFileSystemSource fake;
    const WalkResult r = walker(fake, planFor({})).walk();
    EXPECT_EQ(r.walkID, "id-0");
    EXPECT_EQ(r.startedAt, "2024-03-01T12:00:00.123Z");
    EXPECT_EQ(r.completedAt, "2024-03-01T12:00:00.123Z");
    EXPECT_TRUE(r.entries.empty());
}

TEST(Walker, DefaultIdentifiersAreFreshUUIDv7) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/a.txt", "a");
    Walker w(fake, planFor({"~"}));
    const WalkResult r = w.walk();
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.walkID.size(), 36u);
    EXPECT_EQ(r.walkID[14], '7');
    EXPECT_NE(r.entries[0].entryId, r.walkID);
}

TEST(Walker, PreOrderDepthFirstInByteOrder) {
    FakeFileSystemSource fake;
    fake.setListingOrder(FakeFileSystemSource::ListingOrder::reverse);
    for (const char* name : {"b", "a", "B", "a.txt"}) fake.addFile(std::string("/Users/alice/D/") + name, name);
    fake.addFile("/Users/alice/D/c/d", "d");
    fake.addFile("/Users/alice/D/a-dir/z", "z");  // "a-dir" < "a.txt" ('-' < '.')
    fake.addDirectory("/Users/alice/D/empty");
    fake.addOther("/Users/alice/D/pipe");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    EXPECT_EQ(locators(r), (std::vector<std::string>{"/Users/alice/D/B", "/Users/alice/D/a", "/Users/alice/D/a-dir/z",
                                                     "/Users/alice/D/a.txt", "/Users/alice/D/b", "/Users/alice/D/c/d"}));
}

TEST(Walker, RootsAreExpandedStandardisedAndWalkedOnce) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/Documents/a.txt", "a");
    fake.addFile("/Volumes/Data/v.txt", "v");
    const WalkResult r = walker(fake, planFor({"~/Documents", "/Users/alice/Documents/", "~/Desktop/../Documents",
                                               "Documents", "~bob/x", "/..", "/Volumes/Data"}))
                             .walk();
    EXPECT_EQ(locators(r), (std::vector<std::string>{"/Users/alice/Documents/a.txt", "/Volumes/Data/v.txt"}));
    // "~" and the home's absolute path are one root.
    const WalkResult home = walker(fake, planFor({"~", "/Users/alice"})).walk();
    EXPECT_EQ(locators(home), std::vector<std::string>{"/Users/alice/Documents/a.txt"});
}

TEST(Walker, MissingRootIsAnErrorEntryWithoutFileInformation) {
    FakeFileSystemSource fake;
    const WalkResult r = walker(fake, planFor({"~/Nowhere"})).walk();
    ASSERT_EQ(r.entries.size(), 1u);
    const ManifestEntry& e = r.entries[0];
    EXPECT_EQ(e.locator, "/Users/alice/Nowhere");
    EXPECT_EQ(e.observation, "present");
    EXPECT_EQ(e.source, (EntrySource{"file", "fs"}));
    EXPECT_EQ(e.record, errorOf("ENOENT"));
    EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(e.tier, Tier::T1);
    EXPECT_FALSE(e.providerIds || e.size || e.sha256 || e.mime || e.times || e.parentEntryId);
    EXPECT_FALSE(e.isCollectable());
}

TEST(Walker, FileAndSymlinkRoots) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/only.txt", "only");
    fake.addDirectory("/Users/alice/Target");
    fake.addFile("/Users/alice/Target/inside.txt", "inside");
    fake.addSymlink("/Users/alice/link", "Target");
    const WalkResult r = walker(fake, planFor({"~/only.txt", "~/link"})).walk();
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].sha256, CollectorDigest::sha256Hex("only"));
    EXPECT_EQ(r.entries[1].flags, std::vector<EntryFlag>{EntryFlag::symlink});
    EXPECT_TRUE(fake.calls(Op::listDirectory).empty());
}

TEST(Walker, ExcludedChildrenAreNeverExamined) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/Documents/keep.txt", "keep");
    fake.addFile("/Users/alice/Documents/Private/Secret/x.txt", "secret");
    fake.addFile("/Users/alice/Documents/vault.kdbx", "kdbx");
    fake.addFile("/Users/alice/.ssh/id_ed25519", "key");
    WalkPlan plan = planFor({"~"});
    plan.attorneyExcludes = {"~/DOCUMENTS/private", "relative/ignored", "/.."};
    const WalkResult r = walker(fake, plan).walk();
    EXPECT_EQ(locators(r), std::vector<std::string>{"/Users/alice/Documents/keep.txt"});
    for (const std::string& p : fake.calls(Op::stat)) {
        EXPECT_EQ(p.find("Private"), std::string::npos) << p;
        EXPECT_EQ(p.find(".ssh"), std::string::npos) << p;
        EXPECT_EQ(p.find("kdbx"), std::string::npos) << p;
    }
    // An exclude names a single file, too; a root that is excluded is not walked at all.
    plan.attorneyExcludes = {"~/Documents/keep.txt"};
    EXPECT_TRUE(walker(fake, plan).walk().entries.size() == 1u);
    plan.roots = {"~/Documents/Private"};
    plan.attorneyExcludes = {"~/Documents/Private"};
    fake.clearCalls();
    EXPECT_TRUE(walker(fake, plan).walk().entries.empty());
    EXPECT_TRUE(fake.calls(Op::stat).empty());
}

TEST(Walker, ABackslashInANameNeverClimbsOutOfAnExcludedFolder) {
    // On Linux a backslash is part of the name: "x\\..\\..\\Documents" is one
    // name inside Private, not a way back up to Documents.
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/Private/x\\..\\..\\Documents/y.txt", "private");
    fake.addFile("/Users/alice/Documents/y.txt", "public");
    WalkPlan plan = planFor({"~"});
    plan.attorneyExcludes = {"~/Private/**/y.txt"};
    EXPECT_EQ(locators(walker(fake, plan).walk()), std::vector<std::string>{"/Users/alice/Documents/y.txt"});
}

TEST(Walker, StateFolderIsExcludedWhereverItIs) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/Documents/a.txt", "a");
    fake.addFile("/Users/alice/Documents/State/queue.sqlite", "db");
    fake.addFile("/Users/alice/Library/Application Support/Quintar Collector/queue.sqlite", "db");
    WalkPlan plan = planFor({"~"});
    // Without knowing it, a custom state folder inside the scope would be collected.
    EXPECT_EQ(walker(fake, plan).walk().entries.size(), 2u);
    plan.selfFolders = {"/Users/alice/Documents/State"};
    EXPECT_EQ(locators(walker(fake, plan).walk()), std::vector<std::string>{"/Users/alice/Documents/a.txt"});
    // Also as a root of its own, and in another letter case.
    plan.roots = {"/users/ALICE/documents/state"};
    fake.addFile("/users/ALICE/documents/state/x", "x");
    EXPECT_TRUE(walker(fake, plan).walk().entries.empty());
}

TEST(Walker, FailuresOfOneItemBecomeEntriesAndTheWalkGoesOn) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/D/a-locked/x.txt", "x");
    fake.addFile("/Users/alice/D/b-stat.txt", "b");
    fake.addFile("/Users/alice/D/c-read.pdf", "%PDF");
    fake.addFile("/Users/alice/D/d-vanished.txt", "gone");
    fake.addFile("/Users/alice/D/e-ok.txt", "ok");
    fake.failOn(Op::listDirectory, "/Users/alice/D/a-locked", "EACCES");
    fake.failOn(Op::stat, "/Users/alice/D/b-stat.txt", "EACCES");
    fake.failOn(Op::readFile, "/Users/alice/D/c-read.pdf", "EACCES");
    fake.failOn(Op::hash, "/Users/alice/D/d-vanished.txt", "ENOENT");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(locators(r), (std::vector<std::string>{"/Users/alice/D/a-locked", "/Users/alice/D/b-stat.txt",
                                                     "/Users/alice/D/c-read.pdf", "/Users/alice/D/d-vanished.txt",
                                                     "/Users/alice/D/e-ok.txt"}));

    const ManifestEntry& folder = r.entries[0];  // with its file information, as a folder
    EXPECT_EQ(folder.record, errorOf("EACCES"));
    EXPECT_EQ(folder.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_TRUE(folder.providerIds && folder.times);
    EXPECT_FALSE(folder.size || folder.mime);

    const ManifestEntry& unstat = r.entries[1];
    EXPECT_EQ(unstat.record, errorOf("EACCES"));
    EXPECT_FALSE(unstat.providerIds || unstat.times || unstat.size);

    const ManifestEntry& unread = r.entries[2];  // what stat told stays
    EXPECT_EQ(unread.record, errorOf("EACCES"));
    EXPECT_EQ(unread.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(unread.size, 4);
    EXPECT_EQ(unread.mime, "application/pdf");
    EXPECT_TRUE(unread.times.has_value());
    EXPECT_FALSE(unread.sha256.has_value());
    EXPECT_EQ(unread.tier, Tier::T1);

    const ManifestEntry& vanished = r.entries[3];
    EXPECT_EQ(vanished.record, errorOf("ENOENT"));
    EXPECT_EQ(vanished.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_FALSE(vanished.sha256.has_value());
    EXPECT_TRUE(vanished.xattrs.empty());

    EXPECT_TRUE(r.entries[4].isCollectable());
}

// A source failure of another type than FileSystemError still lists the
// item (as "EIO"), so nothing vanishes from the manifest unseen.
TEST(Walker, FailuresTheSourceDoesNotNameAreListedToo) {
    class Throwing : public FakeFileSystemSource {
    public:
        FileInfo stat(const std::string& path) const override {
            if (path.ends_with("odd-stat")) throw std::runtime_error("odd");
            return FakeFileSystemSource::stat(path);
        }
        Bytes readFile(const std::string& path, std::int64_t maxBytes) const override {
            if (path.ends_with("odd-read")) throw std::runtime_error("odd");
            return FakeFileSystemSource::readFile(path, maxBytes);
        }
    } fake;
    fake.addFile("/Users/alice/D/odd-read", "r");
    fake.addFile("/Users/alice/D/odd-stat", "s");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(r.entries.size(), 2u);
    for (const auto& e : r.entries) {
        EXPECT_EQ(e.record, errorOf("EIO")) << e.locator;
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused});
    }
}

TEST(Walker, UnstableAndOversizeFiles) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/D/changing.txt", std::string(200, 'c'));
    fake.setAlwaysUnstable("/Users/alice/D/changing.txt");
    fake.addFile("/Users/alice/D/settles.txt", "settled");
    fake.scriptHashAttempts("/Users/alice/D/settles.txt", {HashOutcome::unstable()});
    fake.addFile("/Users/alice/D/huge.bin", std::string(1001, 'h'));       // > max_object 1000, > t2 500
    fake.addFile("/Users/alice/D/huge-changing.bin", std::string(1001, 'h'));
    fake.setAlwaysUnstable("/Users/alice/D/huge-changing.bin");
    fake.addFile("/Users/alice/D/at-limit.bin", std::string(1000, 'l'));
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();

    const ManifestEntry& changing = entryAt(r, "/Users/alice/D/changing.txt");
    EXPECT_EQ(changing.flags, std::vector<EntryFlag>{EntryFlag::unstable});
    EXPECT_FALSE(changing.sha256.has_value());
    EXPECT_EQ(changing.size, 200);
    EXPECT_EQ(changing.tier, Tier::T2);  // 200 > t1 100
    // Two hashings when walked, two more at the walk's end.
    EXPECT_EQ(fake.hashAttempts("/Users/alice/D/changing.txt"), 4);

    const ManifestEntry& settles = entryAt(r, "/Users/alice/D/settles.txt");
    EXPECT_TRUE(settles.flags.empty());
    EXPECT_EQ(settles.sha256, CollectorDigest::sha256Hex("settled"));

    const ManifestEntry& huge = entryAt(r, "/Users/alice/D/huge.bin");
    EXPECT_EQ(huge.flags, std::vector<EntryFlag>{EntryFlag::oversize});
    EXPECT_EQ(huge.sha256, CollectorDigest::sha256Hex(std::string(1001, 'h')));
    EXPECT_EQ(huge.tier, Tier::T3);

    EXPECT_EQ(entryAt(r, "/Users/alice/D/huge-changing.bin").flags,
              (std::vector<EntryFlag>{EntryFlag::oversize, EntryFlag::unstable}));
    EXPECT_TRUE(entryAt(r, "/Users/alice/D/at-limit.bin").flags.empty());
}

TEST(Walker, CloudOnlyFilesAreNeverRead) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/D/photo.HEIC", "not here");
    fake.addFile("/Users/alice/D/notes.txt", "not here");
    fake.setDataless("/Users/alice/D/photo.HEIC");
    fake.setDataless("/Users/alice/D/notes.txt");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(r.entries.size(), 2u);
    const ManifestEntry& notes = r.entries[0];
    const ManifestEntry& photo = r.entries[1];
    EXPECT_EQ(photo.tier, Tier::T2);
    EXPECT_EQ(photo.mime, "image/heic");
    EXPECT_EQ(notes.tier, Tier::T1);
    for (const ManifestEntry* e : {&notes, &photo}) {
        EXPECT_EQ(e->flags, std::vector<EntryFlag>{EntryFlag::dataless});
        EXPECT_FALSE(e->size || e->sha256);
        EXPECT_TRUE(e->xattrs.empty());
    }
    EXPECT_TRUE(fake.calls(Op::readFile).empty());
    EXPECT_TRUE(fake.calls(Op::hash).empty());
    EXPECT_TRUE(fake.calls(Op::readXattrs).empty());
}

TEST(Walker, PrivateKeysUnderHarmlessNamesAreDroppedUnhashed) {
    FakeFileSystemSource fake;
    fake.addFile("/Users/alice/D/notes.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n");
    fake.addFile("/Users/alice/D/export.txt", "Comment: x\nPuTTY-User-Key-File-3: ssh-ed25519\n");
    fake.addFile("/Users/alice/D/public.pem", "-----BEGIN PUBLIC KEY-----\n");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    EXPECT_EQ(locators(r), std::vector<std::string>{"/Users/alice/D/public.pem"});
    EXPECT_EQ(fake.calls(Op::hash), std::vector<std::string>{"/Users/alice/D/public.pem"});
}

TEST(Walker, DateWindowAppliesToFilesAndLinksNotFolders) {
    FakeFileSystemSource fake;
    const auto at = [&](const std::string& path, std::int64_t seconds, std::int64_t nanos) {
        fake.setModified(path, FileTime{seconds, nanos});
    };
    fake.addFile("/Users/alice/D/Old/before.txt", "x");
    at("/Users/alice/D/Old", 1577836800, 0);                              // 2020-01-01: folder still walked
    at("/Users/alice/D/Old/before.txt", 1704067199, 999000000);           // 2023-12-31T23:59:59.999Z
    fake.addFile("/Users/alice/D/Old/first.txt", "x");
    at("/Users/alice/D/Old/first.txt", 1704067200, 0);                    // 2024-01-01T00:00:00Z
    fake.addFile("/Users/alice/D/last.txt", "x");
    at("/Users/alice/D/last.txt", 1735689599, 0);                         // 2024-12-31T23:59:59Z
    fake.addFile("/Users/alice/D/after.txt", "x");
    at("/Users/alice/D/after.txt", 1735689600, 0);                        // 2025-01-01
    fake.addSymlink("/Users/alice/D/old-link", "x");
    at("/Users/alice/D/old-link", 1577836800, 0);
    fake.addFile("/Users/alice/D/untimed.txt", "x");
    fake.setTimes("/Users/alice/D/untimed.txt", std::nullopt, std::nullopt, std::nullopt);

    WalkPlan plan = planFor({"~/D"});
    plan.dateStart = "2024-01-01";
    plan.dateEnd = "2024-12-31";
    EXPECT_EQ(locators(walker(fake, plan).walk()),
              (std::vector<std::string>{"/Users/alice/D/Old/first.txt", "/Users/alice/D/last.txt",
                                        "/Users/alice/D/untimed.txt"}));
    // A bound with a time of day is compared as text with the date.
    plan.dateStart = "2024-01-01T00:00:00Z";
    plan.dateEnd.reset();
    EXPECT_EQ(locators(walker(fake, plan).walk()),
              (std::vector<std::string>{"/Users/alice/D/after.txt", "/Users/alice/D/last.txt",
                                        "/Users/alice/D/untimed.txt"}));
}

TEST(Walker, EntryFieldsOfAFile) {
    FakeFileSystemSource fake("apfs", 12);
    fake.addFile("/Users/alice/D/Report.PDF", "%PDF-1.7");
    fake.setTimes("/Users/alice/D/Report.PDF", FileTime{1709294400, 123456789}, FileTime{1709294401, 500000000},
                  FileTime{1709294399, 0});
    const FileInfo info = fake.stat("/Users/alice/D/Report.PDF");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(r.entries.size(), 1u);
    const ManifestEntry& e = r.entries[0];
    EXPECT_EQ(e.ordinal, 0);
    EXPECT_EQ(e.entryId, "id-1");
    EXPECT_EQ(e.providerIds, (ManifestEntry::ProviderIds{{"file_id", "apfs:12:" + std::to_string(info.inode)}}));
    EXPECT_EQ(e.size, 8);
    EXPECT_EQ(e.sha256, CollectorDigest::sha256Hex("%PDF-1.7"));
    EXPECT_EQ(e.mime, "application/pdf");
    EXPECT_EQ(e.tier, Tier::T1);
    ASSERT_TRUE(e.times.has_value());
    EXPECT_EQ(e.times->source, "apfs");
    EXPECT_EQ(e.times->values, (std::map<std::string, std::string>{{"mtime", "2024-03-01T12:00:00.123456789Z"},
                                                                   {"ctime", "2024-03-01T12:00:01.5Z"},
                                                                   {"birthtime", "2024-03-01T11:59:59Z"}}));
    EXPECT_FALSE(e.parentEntryId || e.record);
    EXPECT_TRUE(e.isCollectable());
}

TEST(Walker, SymlinkEntryRecordsTheTargetText) {
    FakeFileSystemSource fake;
    fake.addSymlink("/Users/alice/D/rel", "../x");
    fake.addSymlink("/Users/alice/D/out", "/etc");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].locator, "/Users/alice/D/rel");
    EXPECT_EQ(r.entries[1].record, JCS::parse(R"({"target":"../x"})"));
    EXPECT_EQ(r.entries[0].record, JCS::parse(R"({"target":"/etc"})"));
    for (const auto& e : r.entries) {
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::symlink});
        EXPECT_EQ(e.tier, Tier::T1);
        EXPECT_FALSE(e.size || e.mime || e.sha256);
        EXPECT_FALSE(e.isCollectable());
    }
    EXPECT_TRUE(fake.calls(Op::readFile).empty());
}

TEST(Walker, NamesThatAreNotUTF8KeepTheirBytesForReading) {
    FakeFileSystemSource fake;
    const std::string raw = "/Users/alice/D/bad-\xFF\xFE-name.txt";
    fake.addFile(raw, "odd");
    fake.addFile("/Users/alice/D/good.txt", "good");
    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    ASSERT_EQ(r.entries.size(), 2u);
    const ManifestEntry& odd = r.entries[0];
    EXPECT_EQ(odd.locator, "/Users/alice/D/bad-%FF%FE-name.txt");
    EXPECT_EQ(odd.record, JCS::parse(R"({"name_hex":"6261642dfffe2d6e616d652e747874"})"));
    EXPECT_EQ(odd.mime, "text/plain");
    EXPECT_EQ(odd.sha256, CollectorDigest::sha256Hex("odd"));
    EXPECT_EQ(r.contentPath(odd), raw);
    EXPECT_EQ(r.contentPath(r.entries[1]), "/Users/alice/D/good.txt");
    EXPECT_EQ(r.contentPaths.size(), 1u);
    // Its canonical text is valid UTF-8 and reads back.
    EXPECT_EQ(ManifestEntry::fromJSON(JCS::parse(JCS::encodeCanonical(odd))), odd);
}

TEST(Walker, ExtendedAttributes) {
    ORVO_REQUIRE_PEER(test::commandExists("python3"), "python3 makes the binary property list");
    const auto binary = test::runProcess(
        {"python3", "-c",
         "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(['https://a.example/f.zip', 'https://a.example/'], "
         "fmt=plistlib.FMT_BINARY))"});
    ASSERT_EQ(binary.exitCode, 0) << binary.err;
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><array><string>https://x.example/"
        "r.pdf</string><string>https://x.example/</string></array></plist>";
    const std::string where = "com.apple.metadata:kMDItemWhereFroms";

    FakeFileSystemSource fake;
    const auto file = [&](const std::string& name, const std::string& attr, const Bytes& value) {
        const std::string path = "/Users/alice/D/" + name;
        fake.addFile(path, name);
        fake.setXattr(path, attr, value);
        return path;
    };
    file("binary.zip", where, bytes(binary.out));
    file("xml.pdf", where, bytes(xml));
    file("text.txt", where, bytes("( \"https://t.example/a\", https://t.example/ )"));
    file("not-a-list.txt", where, bytes("<plist version=\"1.0\"><string>x</string></plist>"));
    file("mixed.txt", where, bytes("<plist version=\"1.0\"><array><string>x</string><integer>1</integer></array></plist>"));
    const std::string all = file("all.txt", "com.apple.quarantine", bytes("0083;65e1c2a0;Safari;"));
    fake.setXattr(all, where, bytes(xml));
    fake.setXattr(all, "com.apple.metadata:kMDItemDownloadedDate", Bytes(5000, 'd'));
    fake.setXattr(all, "com.example.unasked", bytes("never read"));

    const WalkResult r = walker(fake, planFor({"~/D"})).walk();
    const auto decodedOf = [&](const std::string& name) { return entryAt(r, "/Users/alice/D/" + name).xattrs.at(0).decoded; };
    EXPECT_EQ(decodedOf("binary.zip"), JCS::parse(R"(["https://a.example/f.zip","https://a.example/"])"));
    EXPECT_EQ(decodedOf("xml.pdf"), JCS::parse(R"(["https://x.example/r.pdf","https://x.example/"])"));
    EXPECT_EQ(decodedOf("text.txt"), JCS::parse(R"(["https://t.example/a","https://t.example/"])"));
    EXPECT_EQ(decodedOf("not-a-list.txt"), std::nullopt);
    EXPECT_EQ(decodedOf("mixed.txt"), std::nullopt);

    const ManifestEntry& e = entryAt(r, all);
    ASSERT_EQ(e.xattrs.size(), 3u);  // the unasked attribute is not read
    EXPECT_EQ(e.xattrs[0].name, "com.apple.metadata:kMDItemDownloadedDate");
    EXPECT_EQ(e.xattrs[0].rawSha256, CollectorDigest::sha256Hex(std::string(5000, 'd')));
    EXPECT_FALSE(e.xattrs[0].rawB64.has_value());
    EXPECT_EQ(e.xattrs[1].name, where);
    EXPECT_EQ(e.xattrs[2].name, "com.apple.quarantine");
    EXPECT_EQ(e.xattrs[2].rawB64, "MDA4Mzs2NWUxYzJhMDtTYWZhcmk7");
    EXPECT_FALSE(e.xattrs[2].decoded.has_value());
    EXPECT_EQ(Walker::decodeXattr("com.apple.quarantine", bytes(xml)), std::nullopt);
}

// The synthetic fixture home on a fake root: the walk lists nothing that a
// hard exclusion covers and every other item exactly once.
TEST(Walker, FixtureHomeListsEveryAllowedItemOnceAndNothingExcluded) {
    const FixtureHome fixture = FixtureHome::make({.adversarial = true, .rootAnchored = true});
    FakeFileSystemSource fake;
    fixture.populate(fake, "/");

    struct Run {
        std::vector<std::string> roots;
        std::vector<std::string> relRoots;
    };
    const std::string h = FixtureHome::homeRel;
    for (const Run& run : {Run{{"/"}, {""}}, Run{{"~"}, {h}},
                           Run{{"~/Documents", "~/Desktop", "~/Downloads"},
                               {h + "/Documents", h + "/Desktop", h + "/Downloads"}}}) {
        WalkPlan plan = planFor(run.roots);
        plan.selfFolders = {FixtureHome::stateDir("/")};
        fake.clearCalls();
        const WalkResult r = walker(fake, plan).walk();

        std::vector<std::string> listed;
        for (const auto& e : r.entries) listed.push_back(r.contentPath(e));
        std::vector<std::string> sorted = listed;
        std::sort(sorted.begin(), sorted.end());
        const auto expected = fixture.expectedEntries("/", run.relRoots);
        ASSERT_GT(expected.size(), 20u);
        EXPECT_EQ(sorted, expected) << run.roots[0];
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "listed twice";

        // Nothing excluded was listed, opened, hashed or even examined.
        std::set<std::string> touched;
        for (Op op : {Op::stat, Op::readFile, Op::hash, Op::readXattrs}) {
            for (const auto& p : fake.calls(op)) touched.insert(p);
        }
        for (const auto& [path, rule] : fixture.expectedExclusions("/")) {
            EXPECT_FALSE(touched.count(path)) << path << " (" << rule << ") was examined";
        }
        for (const auto& e : r.entries) {
            EXPECT_EQ(e.observation, "present");
            EXPECT_FALSE(e.hasFlag(EntryFlag::refused)) << e.locator;
        }
    }
}

}  // namespace

// A source whose listings call every item a regular file, as a listing would
// that was taken before the items were swapped for folders, links, pipes or
// nothing.
class ListingSaysFile : public FakeFileSystemSource {
public:
    std::vector<ListedName> listDirectoryKinds(const std::string& path) const override {
        std::vector<ListedName> out;
        for (std::string& name : listDirectory(path)) out.push_back({std::move(name), FileKind::file});
        return out;
    }
};

// With file threads, items their listing calls regular files are examined on
// those threads; what each is by then decides its entry, as on the walking
// thread: the same entries in the same order, identifiers minted in walk
// order, and a folder walked in its turn.
TEST(Walker, AnItemListedAsAFileIsWhatItIsWhenExamined) {
    ListingSaysFile fake;
    fake.addFile("/Users/alice/D/a.txt", "a");
    fake.addDirectory("/Users/alice/D/b-folder");
    fake.addFile("/Users/alice/D/b-folder/inner.txt", "inner");
    fake.addDirectory("/Users/alice/D/b-folder/deeper");
    fake.addFile("/Users/alice/D/b-folder/deeper/x.txt", "x");
    fake.addSymlink("/Users/alice/D/b-folder/deeper/up", "..");
    fake.addFile("/Users/alice/D/b-folder/secret.kdbx", "kept out");
    fake.addSymlink("/Users/alice/D/c-link", "/elsewhere");
    fake.addOther("/Users/alice/D/d-pipe");
    fake.addFile("/Users/alice/D/e-gone.txt", "e");
    fake.failOn(Op::stat, "/Users/alice/D/e-gone.txt", "ENOENT");
    fake.addFile("/Users/alice/D/f-key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
    fake.addDirectory("/Users/alice/D/g-unlisted");
    fake.failOn(Op::listDirectory, "/Users/alice/D/g-unlisted", "EACCES");
    fake.addFile("/Users/alice/D/h-unread.txt", "h");
    fake.failOn(Op::readFile, "/Users/alice/D/h-unread.txt", "EIO");
    for (int i = 0; i < 30; ++i) fake.addFile("/Users/alice/D/z" + std::to_string(100 + i), std::to_string(i));
    fake.addFile("/Users/alice/D/zz-folder-last/y.txt", "y");

    const auto text = [](const WalkResult& r) {
        std::vector<std::string> out;
        for (const auto& e : r.entries) out.push_back(JCS::encodeCanonical(e));
        return out;
    };
    // One thread examines every item itself, whatever the listing says.
    const std::vector<std::string> serial = text(walker(fake, planFor({"~/D"})).walk());
    ASSERT_EQ(serial.size(), 39u);
    for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
        Walker w = walker(fake, planFor({"~/D"}));
        w.fileThreads = threads;
        EXPECT_EQ(text(w.walk()), serial) << threads << " threads";
    }
}

// With a sink the walk hands each entry on as it is made, before the rest of
// the tree is examined, and keeps none: the same entries in the same order,
// with the raw path of a name that is not UTF-8, on the caller's thread or
// with file threads.
TEST(Walker, ASinkTakesEachEntryAsTheWalkGoesAndTheResultKeepsNone) {
    FakeFileSystemSource fake;
    const std::string raw = "/Users/alice/D/bad-\xFF-name.txt";
    fake.addFile(raw, "odd");
    for (int i = 0; i < 40; ++i) fake.addFile("/Users/alice/D/f" + std::to_string(100 + i), "content " + std::to_string(i));
    fake.addSymlink("/Users/alice/D/link", "/elsewhere");
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        const WalkResult whole = walker(fake, planFor({"~/D"})).walk();
        ASSERT_EQ(whole.entries.size(), 42u);

        fake.clearCalls();
        Walker w = walker(fake, planFor({"~/D"}));
        w.fileThreads = threads;
        std::vector<ManifestEntry> taken;
        std::vector<std::string> paths;
        std::vector<std::size_t> statsBefore;  // stat calls made when each entry arrived
        std::size_t told = 0;
        w.onEntry = [&](const ManifestEntry&) { ++told; };
        w.sink = [&](ManifestEntry entry, const std::string& path) {
            statsBefore.push_back(fake.calls(Op::stat).size());
            taken.push_back(std::move(entry));
            paths.push_back(path);
        };
        const WalkResult r = w.walk();
        EXPECT_TRUE(r.entries.empty()) << threads;
        EXPECT_TRUE(r.contentPaths.empty()) << threads;
        EXPECT_EQ(told, taken.size()) << threads;
        ASSERT_EQ(taken.size(), whole.entries.size()) << threads;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            // Identifiers are minted afresh by each walker; the rest is the same.
            EXPECT_EQ(taken[i].locator, whole.entries[i].locator) << threads;
            EXPECT_EQ(taken[i].sha256, whole.entries[i].sha256) << threads;
            EXPECT_EQ(paths[i], whole.contentPath(whole.entries[i])) << threads;
        }
        EXPECT_EQ(paths[0], raw);
        // On the caller's thread the first entry arrives before its siblings
        // are examined (the folder and the file itself have been).
        if (threads == 1) {
            EXPECT_EQ(statsBefore.front(), 2u);
            EXPECT_GT(fake.calls(Op::stat).size(), 40u);
        }
    }
}

namespace {

// A source whose folder "Cases" is briefly not a folder: every item below it
// is unreachable (ELOOP, as a folder swapped for a link answers) for the
// first `times` looks at it, then as before.
class SwappedFolderSource : public FakeFileSystemSource {
public:
    explicit SwappedFolderSource(int times) : times_(times) {}
    FileInfo stat(const std::string& path) const override {
        if (path.starts_with("/Users/alice/Documents/Cases/")) {
            std::lock_guard held(lock_);
            if (looks_[path]++ < times_) throw FileSystemError("ELOOP");
        }
        return FakeFileSystemSource::stat(path);
    }
    int looks(const std::string& path) const {
        std::lock_guard held(lock_);
        const auto found = looks_.find(path);
        return found == looks_.end() ? 0 : found->second;
    }

private:
    int times_;
    mutable std::mutex lock_;
    mutable std::map<std::string, int> looks_;
};

}  // namespace

// Items that could not be reached because their folder changed while the
// walk ran are walked once more when the walk's roots are done; what is still
// unreachable then is listed as refused, as before, after one more look.
TEST(Walker, ItemsBelowAFolderThatChangedAreWalkedOnceMoreAtTheEnd) {
    for (const int times : {1, 2}) {
        SCOPED_TRACE(times);
        SwappedFolderSource fake(times);
        fake.addFile("/Users/alice/Documents/Cases/a.txt", "alpha");
        fake.addFile("/Users/alice/Documents/Cases/b.txt", "beta");
        fake.addFile("/Users/alice/Documents/z.txt", "zeta");
        fake.addFile("/Users/alice/Desktop/d.txt", "delta");
        const WalkResult r = walker(fake, planFor({"~/Documents", "~/Desktop"})).walk();
        const std::vector<std::string> expected{"/Users/alice/Documents/z.txt", "/Users/alice/Desktop/d.txt",
                                                "/Users/alice/Documents/Cases/a.txt",
                                                "/Users/alice/Documents/Cases/b.txt"};
        EXPECT_EQ(locators(r), expected);
        for (const char* name : {"a.txt", "b.txt"}) {
            const std::string path = std::string("/Users/alice/Documents/Cases/") + name;
            const ManifestEntry& e = entryAt(r, path);
            EXPECT_EQ(fake.looks(path), 2) << path;
            if (times == 1) {
                EXPECT_TRUE(e.sha256.has_value()) << path;
                EXPECT_TRUE(e.flags.empty()) << path;
            } else {
                EXPECT_EQ(e.record, errorOf("ELOOP")) << path;
                EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused}) << path;
            }
        }
    }
}

// A file that changed during both hashings is read once more when the walk's
// roots are done (after the other roots too): listed with its digest when it
// has settled by then, else as changing; on the caller's thread and on file
// threads alike.
TEST(Walker, AFileThatChangedWhileReadIsReadOnceMoreAtTheEnd) {
    struct Case {
        const char* name;
        int changingReads;
        bool settled;
    };
    const Case cases[] = {{"settled by the second look", 2, true}, {"still changing", 4, false}};
    for (const Case& c : cases) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            FakeFileSystemSource fake;
            fake.addFile("/Users/alice/Documents/a.txt", "alpha");
            fake.addFile("/Users/alice/Documents/log.txt", "appended to");
            fake.addFile("/Users/alice/Documents/z.txt", "zeta");
            fake.addFile("/Users/alice/Desktop/d.txt", "delta");
            fake.scriptHashAttempts("/Users/alice/Documents/log.txt",
                                    std::vector<HashOutcome>(static_cast<std::size_t>(c.changingReads),
                                                             HashOutcome::unstable()));
            Walker w = walker(fake, planFor({"~/Documents", "~/Desktop"}));
            w.fileThreads = threads;
            const WalkResult r = w.walk();
            const std::vector<std::string> expected{"/Users/alice/Documents/a.txt", "/Users/alice/Documents/z.txt",
                                                    "/Users/alice/Desktop/d.txt", "/Users/alice/Documents/log.txt"};
            EXPECT_EQ(locators(r), expected);
            // Two hashings when walked, one or two more at the end.
            EXPECT_EQ(fake.hashAttempts("/Users/alice/Documents/log.txt"), c.settled ? 3 : 4);
            const ManifestEntry& log = entryAt(r, "/Users/alice/Documents/log.txt");
            if (c.settled) {
                EXPECT_EQ(log.sha256, CollectorDigest::sha256Hex("appended to"));
                EXPECT_TRUE(log.flags.empty());
            } else {
                EXPECT_FALSE(log.sha256.has_value());
                EXPECT_EQ(log.flags, std::vector<EntryFlag>{EntryFlag::unstable});
            }
            // Listed once, with an identifier of its own.
            std::set<std::string> ids;
            for (const ManifestEntry& e : r.entries) ids.insert(e.entryId);
            EXPECT_EQ(ids.size(), r.entries.size());
        }
    }
}
