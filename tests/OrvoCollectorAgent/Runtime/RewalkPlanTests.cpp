/*
 * Tests how RewalkPlan turns file-system change events into the folders that must be walked again.
 * rewalkRoot and rewalkRoots map one event, with its flags, to folders inside the scope roots.
 * folding merges a batch of FileChange values into the pending plan: nested folders are absorbed,
 * and the plan becomes one full rewalk when events were lost or too many folders pile up.
 * minimalRoots, uncovered and trimmed are the path helpers behind that merge. FileEventFlags is an
 * option set whose needsFullRewalk member groups the lost-event flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"

using namespace orvo;

namespace {
const FileEventFlags file = FileEventFlags::itemIsFile;
const FileEventFlags dir = FileEventFlags::itemIsDir;
const FileEventFlags mustScan = FileEventFlags::mustScanSubDirs;
// Scope order matters: must-scan events over a shared parent resolve to the first root listed
// here.
const std::vector<std::string> docsAndDesktop = {"/Users/a/Documents", "/Users/a/Desktop"};

// The id defaults to 1 because no expectation here depends on it.
FileChange change(std::string path, FileEventFlags flags, std::uint64_t id = 1) { return {std::move(path), flags, id}; }
}  // namespace

TEST(RewalkPlan, FlagsKeepThePlatformBitsAndNameTheLostEventsTogether) {
    // needsFullRewalk is exactly the union of the four lost-event flags, so one meets check on it
    // detects any of them.
    EXPECT_EQ(FileEventFlags::needsFullRewalk, (FileEventFlags{FileEventFlags::userDropped, FileEventFlags::kernelDropped,
                                                               FileEventFlags::eventIDsWrapped, FileEventFlags::rootChanged}));
    // Combining flags keeps the platform's raw bits, so rawValue can be compared with a fixed
    // mask.
    EXPECT_EQ((FileEventFlags{mustScan, dir}).rawValue(), 0x20001u);
    // Neither the history marker nor must-scan counts as lost events.
    EXPECT_FALSE(FileEventFlags::historyDone.meets(FileEventFlags::needsFullRewalk));
    EXPECT_FALSE(mustScan.meets(FileEventFlags::needsFullRewalk));
    FileEventFlags f{file};
    f.insert(FileEventFlags::kernelDropped);
    // meets is true on any shared bit. f holds only kernelDropped from the group, so it meets
    // needsFullRewalk but does not contain all of it.
    EXPECT_TRUE(f.meets(FileEventFlags::needsFullRewalk));
    EXPECT_FALSE(f.contains(FileEventFlags::needsFullRewalk));
    EXPECT_TRUE(FileEventFlags::kernelDropped.isSubset(FileEventFlags::needsFullRewalk));
    // Removing the inserted flag gives back exactly the original set.
    f.remove(FileEventFlags::kernelDropped);
    EXPECT_EQ(f, file);
}

// A file resolves to its parent folder and a folder to itself, with one trailing slash trimmed. A
// root seen as a file has its parent outside every root, so it gives nothing. Containment is by
// whole path component, so /Users/a/DocumentsOld is outside /Users/a/Documents. Must-scan on a
// folder above roots picks the first root in scope order.
TEST(RewalkPlan, RewalkRootOfOneEvent) {
    struct Case {
        const char* path;
        FileEventFlags flags;
        std::vector<std::string> roots;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/Users/a/Documents/report.pdf", file, docsAndDesktop, "/Users/a/Documents"},
        {"/Users/a/Documents/Old", dir, docsAndDesktop, "/Users/a/Documents/Old"},
        {"/Users/a/Documents/Old/", dir, docsAndDesktop, "/Users/a/Documents/Old"},
        {"/Users/a/Desktop/x/y.txt", file, docsAndDesktop, "/Users/a/Desktop/x"},
        // The root folder itself changing, seen from its parent.
        {"/Users/a/Documents", dir, docsAndDesktop, "/Users/a/Documents"},
        {"/Users/a/Documents", file, docsAndDesktop, std::nullopt},
        // Outside every root, also a sibling that shares the root's text as a prefix.
        {"/Users/a/Music/song.mp3", file, docsAndDesktop, std::nullopt},
        {"/Users/a/DocumentsOld/x.txt", file, docsAndDesktop, std::nullopt},
        // Must-scan over a folder holding roots: the first root in scope order.
        {"/Users/a", mustScan, docsAndDesktop, "/Users/a/Documents"},
        {"/Users/a", mustScan, {"/Users/a/Desktop", "/Users/a/Documents"}, "/Users/a/Desktop"},
        {"/Users/a/Documents/deep", mustScan, docsAndDesktop, "/Users/a/Documents/deep"},
        {"/Users/b", mustScan, docsAndDesktop, std::nullopt},
        {"/", mustScan, docsAndDesktop, "/Users/a/Documents"},
        // The root "/" contains every absolute path; the parent of "/x" is "/".
        {"/x", file, {"/"}, "/"},
        {"/etc/hosts", file, {"/"}, "/etc"},
    };
    // Streaming the path into the failure message names the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(RewalkPlan::rewalkRoot(c.path, c.flags, c.roots), c.expected) << c.path;
}

// Scope order here is Documents, Music, Desktop. So /Users/a yields Documents then Desktop,
// skipping the root under /Users/b, and / yields all three in that order.
TEST(RewalkPlan, MustScanOverSeveralScopeRootsAsksForEveryOne) {
    const std::vector<std::string> three = {"/Users/a/Documents", "/Users/b/Music", "/Users/a/Desktop"};
    struct Case {
        const char* path;
        FileEventFlags flags;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/Users/a", mustScan, {"/Users/a/Documents", "/Users/a/Desktop"}},
        {"/Users/a/", FileEventFlags{mustScan, dir}, {"/Users/a/Documents", "/Users/a/Desktop"}},
        {"/", mustScan, three},
        {"/Users/b", mustScan, {"/Users/b/Music"}},
        // Inside a root, or at a root: that folder alone.
        {"/Users/a/Documents/deep", mustScan, {"/Users/a/Documents/deep"}},
        {"/Users/a/Desktop", mustScan, {"/Users/a/Desktop"}},
        // Without must-scan nothing changes.
        {"/Users/a", dir, {}},
        {"/Users/a/Desktop/x.txt", file, {"/Users/a/Desktop"}},
        {"/Users/c", mustScan, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(RewalkPlan::rewalkRoots(c.path, c.flags, three), c.expected) << c.path;

    // The folded plan holds its folders sorted, so Desktop comes before Documents even though the
    // scope lists Documents first.
    EXPECT_EQ(RewalkPlan::folding(std::nullopt, {change("/Users/a", mustScan)}, docsAndDesktop),
              (RewalkPlan{false, {"/Users/a/Desktop", "/Users/a/Documents"}}));
}

TEST(RewalkPlan, MinimalRootsDropDuplicatesAndNestedRootsOnly) {
    // /a/x and /a/x/y sit under /a, and the second /b is a duplicate, so all three go. /ab stays
    // because it is not a path inside /a.
    EXPECT_EQ(RewalkPlan::minimalRoots({"/b", "/a/x", "/a", "/b", "/ab", "/a/x/y"}),
              (std::vector<std::string>{"/a", "/ab", "/b"}));
    // / contains every absolute path, so it alone remains.
    EXPECT_EQ(RewalkPlan::minimalRoots({"/z", "/", "/a"}), (std::vector<std::string>{"/"}));
    // Sorted by Unicode scalar value: "Z" < "a" < "é".
    EXPECT_EQ(RewalkPlan::minimalRoots({"/é", "/a", "/Z"}), (std::vector<std::string>{"/Z", "/a", "/é"}));
    // Empty input gives an empty result rather than an error.
    EXPECT_TRUE(RewalkPlan::minimalRoots({}).empty());
}

TEST(RewalkPlan, FoldingABatchIntoThePendingPlan) {
    // An enclosing folder event replaces the pending folder inside it.
    RewalkPlan pending{false, {"/Users/a/Documents/X"}};
    // The directory event on Documents covers the pending Documents/X, so X is replaced rather
    // than kept beside it.
    EXPECT_EQ(RewalkPlan::folding(pending, {change("/Users/a/Documents", dir)}, docsAndDesktop),
              (RewalkPlan{false, {"/Users/a/Documents"}}));
    // An event inside a pending folder adds nothing.
    EXPECT_EQ(RewalkPlan::folding(pending, {change("/Users/a/Documents/X/y.txt", file)}, docsAndDesktop), pending);
    // Outside the scope: nothing.
    EXPECT_EQ(RewalkPlan::folding(std::nullopt, {change("/tmp/x", file)}, docsAndDesktop), RewalkPlan{});
    // History markers are skipped, and so is everything once the plan is full.
    EXPECT_EQ(RewalkPlan::folding(std::nullopt, {change("/Users/a/Desktop", FileEventFlags::historyDone)}, docsAndDesktop),
              RewalkPlan{});
    // A full plan already rewalks everything, so further events leave it unchanged.
    EXPECT_EQ(RewalkPlan::folding(RewalkPlan{true, {}}, {change("/Users/a/Desktop/n.txt", file)}, docsAndDesktop),
              (RewalkPlan{true, {}}));
}

TEST(RewalkPlan, LostEventsOrTooManyFoldersMeanOneFullRewalk) {
    RewalkPlan pending{false, {"/Users/a/Documents/X", "/Users/a/Desktop"}};
    for (FileEventFlags lost : {FileEventFlags::userDropped, FileEventFlags::kernelDropped, FileEventFlags::eventIDsWrapped,
                                FileEventFlags::rootChanged}) {
        // An in-scope file event and one lost-event flag share the batch. The lost flag wins, and
        // the plan becomes full with its folder list emptied.
        const auto plan = RewalkPlan::folding(
            pending, {change("/Users/a/Documents/new.txt", file), change("/", FileEventFlags{mustScan, lost})}, docsAndDesktop);
        EXPECT_EQ(plan, (RewalkPlan{true, {}})) << lost.rawValue();
    }

    std::vector<FileChange> batch;
    // 256 distinct folders inside Documents, none nested in another.
    for (int i = 0; i < 256; ++i) batch.push_back(change("/Users/a/Documents/f" + std::to_string(i), dir));
    const auto at256 = RewalkPlan::folding(std::nullopt, batch, docsAndDesktop);
    // 256 folders is still within the limit, so the plan stays partial.
    EXPECT_FALSE(at256.full);
    EXPECT_EQ(at256.roots.size(), 256u);
    // The same folder again, and one inside a pending folder, keep it at 256.
    EXPECT_EQ(RewalkPlan::folding(at256, {change("/Users/a/Documents/f7", dir), change("/Users/a/Documents/f7/z", file)},
                                  docsAndDesktop),
              at256);
    // A 257th distinct folder crosses the limit, and the plan collapses to one full rewalk with no
    // folders listed.
    EXPECT_EQ(RewalkPlan::folding(at256, {change("/Users/a/Desktop/f257", dir)}, docsAndDesktop), (RewalkPlan{true, {}}));
}

TEST(RewalkPlan, UncoveredKeepsOnlyWhatTheRewalkMissed) {
    const std::vector<std::string> pending = {"/a/x", "/b", "/c/d"};
    // /a covers /a/x, and /c/d covers itself, so only /b was missed.
    EXPECT_EQ(RewalkPlan::uncovered(pending, {"/a", "/c/d"}), (std::vector<std::string>{"/b"}));
    // /a/xy does not contain /a/x, and /c/d/e lies inside /c/d rather than covering it, so nothing
    // is removed.
    EXPECT_EQ(RewalkPlan::uncovered(pending, {"/a/xy", "/c/d/e"}), pending);
    // A walk of / covers every pending folder.
    EXPECT_TRUE(RewalkPlan::uncovered(pending, {"/"}).empty());
}

TEST(RewalkPlan, TrimmedRemovesOneTrailingSlash) {
    EXPECT_EQ(RewalkPlan::trimmed("/Users/a/"), "/Users/a");
    EXPECT_EQ(RewalkPlan::trimmed("/Users/a"), "/Users/a");
    // The bare root keeps its slash, so it never becomes an empty path.
    EXPECT_EQ(RewalkPlan::trimmed("/"), "/");
    // Only one slash is removed per call, so /a// becomes /a/.
    EXPECT_EQ(RewalkPlan::trimmed("/a//"), "/a/");
}
