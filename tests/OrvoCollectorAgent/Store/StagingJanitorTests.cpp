// Releasing and sweeping staged copies, and never deleting outside staging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::storeEntry;
using test::TempDir;
using test::writeFile;
using S = EntryState;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A state folder with its queue store, a staging folder and, beside the state
// folder, a folder of the custodian's own files.
class JanitorTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path state = base / "state";
    fs::path staging = state / "staging";
    fs::path outside = base / "home";
    CollectorStore store{(state / "queue.sqlite").string()};
    StagingJanitor janitor{staging.string()};
    int walkCount = 0;

    JanitorTest() {
        fs::create_directories(staging);
        fs::create_directories(outside);
    }

    // Records one entry per (id, content ref) in a new walk and moves each to
    // its state; a completed walk when asked.
    void addEntries(const std::vector<std::tuple<std::string, std::optional<std::string>, S>>& rows,
                    bool completeWalk = false) {
        const std::string walk = "w" + std::to_string(++walkCount);
        store.beginWalk(walk, "full", std::nullopt, "t0");
        SourceOutput out;
        for (const auto& [id, ref, st] : rows) {
            // Without a content ref the locator would stand in for one; an empty one stores NULL.
            out.entries.push_back(storeEntry(id, ref ? test::EntrySpec() : test::EntrySpec().locator("")));
            if (ref) out.contentRefs[id] = *ref;
        }
        store.recordSource(walk, "files", out, "t1");
        for (const auto& [id, ref, st] : rows) moveTo(id, st);
        if (completeWalk) store.completeWalk(walk, "t2");
    }

    void moveTo(const std::string& id, S target) {
        const std::vector<S> path = target == S::declared   ? std::vector<S>{S::declared}
                                    : target == S::uploaded ? std::vector<S>{S::declared, S::uploaded}
                                    : target == S::verified ? std::vector<S>{S::declared, S::uploaded, S::verified}
                                    : target == S::notFrozen ? std::vector<S>{S::declared, S::notFrozen}
                                                             : std::vector<S>{};
        for (S s : path) store.transition(id, s, std::nullopt, std::nullopt, std::nullopt, "t");
    }

    fs::path staged(const std::string& relative, const std::string& content = "copy") {
        const fs::path p = staging / relative;
        fs::create_directories(p.parent_path());
        writeFile(p, content);
        return p;
    }
};

TEST_F(JanitorTest, ReleaseDeletesOnlyTheCopiesOfFinalEntries) {
    const std::vector<std::pair<std::string, S>> states = {
        {"hashed", S::hashed}, {"declared", S::declared}, {"uploaded", S::uploaded},
        {"verified", S::verified}, {"notfrozen", S::notFrozen}};
    std::vector<std::tuple<std::string, std::optional<std::string>, S>> rows;
    for (const auto& [id, st] : states) rows.emplace_back(id, staged("mail/" + id + ".eml").string(), st);
    rows.emplace_back("noref", std::nullopt, S::verified);
    addEntries(rows);

    std::vector<std::string> ids = {"unknown", "noref"};
    for (const auto& [id, st] : states) ids.push_back(id);
    EXPECT_EQ(janitor.release(ids, store), 2u);
    for (const auto& [id, st] : states)
        EXPECT_EQ(present(staging / "mail" / (id + ".eml")), st != S::verified && st != S::notFrozen) << id;
    // Released already: nothing left to delete.
    EXPECT_EQ(janitor.release({"verified", "notfrozen"}, store), 0u);
    // Release leaves folders alone, also emptied ones.
    EXPECT_TRUE(fs::is_directory(staging / "mail"));
}

TEST_F(JanitorTest, ReleaseJudgesEachContentPathByWhereItResolves) {
    writeFile(outside / "report.pdf", "custodian's own");
    writeFile(outside / "target.txt", "link target");
    fs::create_directories(outside / "docs");
    writeFile(outside / "docs" / "a.txt", "custodian's own");
    fs::create_directory_symlink(staging, base / "alias");          // a way into staging from outside
    fs::create_directory_symlink(outside / "docs", staging / "out");  // a way out of staging
    fs::create_symlink(outside / "target.txt", staging / "link.txt");
    fs::create_directories(staging / "sub");

    struct Case {
        std::string id;
        std::string ref;
        bool removed;
        fs::path gone;  // what the removal takes away
    };
    const std::vector<Case> cases = {
        {"own-file", (outside / "report.pdf").string(), false, {}},
        {"dotdot-out", (staging / ".." / ".." / "home" / "report.pdf").string(), false, {}},
        {"dotdot-in", (state / "x" / ".." / "staging" / "in1").string(), false, {}},  // "x" does not exist
        {"dotdot-in-real", (state / "." / "staging" / "sub" / ".." / "in2").string(), true, staging / "in2"},
        {"through-link-in", (base / "alias" / "in3").string(), true, staging / "in3"},
        {"through-link-out", (staging / "out" / "a.txt").string(), false, {}},
        {"link-itself", (staging / "link.txt").string(), true, staging / "link.txt"},
        {"staging-itself", staging.string(), false, {}},
        {"staging-slash", staging.string() + "/", false, {}},
        {"folder-inside", (staging / "sub").string(), false, {}},
        {"dot-last", (staging / "sub" / ".").string(), false, {}},
        {"relative", "staging/in1", false, {}},
    };
    staged("in1");
    staged("in2");
    staged("in3");
    std::vector<std::tuple<std::string, std::optional<std::string>, S>> rows;
    for (const auto& c : cases) rows.emplace_back(c.id, c.ref, S::verified);
    addEntries(rows);

    for (const auto& c : cases) {
        EXPECT_EQ(janitor.release({c.id}, store), c.removed ? 1u : 0u) << c.id;
        if (c.removed) {
            EXPECT_FALSE(present(c.gone)) << c.id;
        }
    }
    // Nothing outside staging lost a byte; the links out of staging stay links.
    EXPECT_EQ(test::readFile(outside / "report.pdf"), "custodian's own");
    EXPECT_EQ(test::readFile(outside / "target.txt"), "link target");
    EXPECT_EQ(test::readFile(outside / "docs" / "a.txt"), "custodian's own");
    EXPECT_TRUE(fs::is_directory(staging / "sub"));
    EXPECT_TRUE(present(staging / "in1"));
}

TEST_F(JanitorTest, NoStagingFolderOrOneThatResolvesToTheFileSystemRootDeletesNothing) {
    writeFile(outside / "report.pdf", "own");
    addEntries({{"a", (outside / "report.pdf").string(), S::verified}, {"b", (staging / "x").string(), S::verified}});
    staged("x");

    const StagingJanitor missing((base / "nowhere").string());
    EXPECT_EQ(missing.release({"a", "b"}, store), 0u);
    EXPECT_EQ(missing.sweep(store), 0u);

    fs::create_directory_symlink("/", base / "rootlink");
    for (const std::string& root : std::vector<std::string>{"/", (base / "rootlink").string(), (base / "rootlink" / ".").string()}) {
        EXPECT_FALSE(StagingJanitor::realRoot(root)) << root;
        EXPECT_EQ(StagingJanitor(root).release({"a", "b"}, store), 0u) << root;
    }
    EXPECT_TRUE(present(outside / "report.pdf"));
    EXPECT_TRUE(present(staging / "x"));
}

TEST_F(JanitorTest, CanonicalPathResolvesTheFolderAndKeepsTheLastComponent) {
    fs::create_symlink(outside, base / "h");
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {(base / "h" / "f").string(), (outside / "f").string()},
        {(base / "h").string(), (base / "h").string()},  // the link itself, unresolved
        {(outside / ".." / "home" / "f").string(), (outside / "f").string()},
        {"/f", "/f"},
        {"/", std::nullopt},
        {(outside / "..").string(), std::nullopt},
        {(outside / "missing" / "f").string(), std::nullopt},
        {"f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StagingJanitor::canonicalPath(c.path), c.expected) << c.path;
}

TEST_F(JanitorTest, SweepKeepsWhatEntriesStillNeedAndDeletesTheRest) {
    // A completed walk: its hashed entry no longer protects its copy.
    addEntries({{"old-hashed", staged("old/hashed").string(), S::hashed},
                {"old-declared", staged("old/declared").string(), S::declared}},
               true);
    // The open walk.
    addEntries({{"hashed", staged("open/hashed").string(), S::hashed},
                {"declared", staged("open/declared").string(), S::declared},
                {"uploaded", staged("open/uploaded").string(), S::uploaded},
                {"verified", staged("open/verified").string(), S::verified},
                {"notfrozen", staged("open/notfrozen").string(), S::notFrozen},
                // A needed copy named through ".." is kept under its real name.
                {"dotted", (staging / "open" / ".." / "kept-by-dotted").string(), S::declared}});
    staged("kept-by-dotted");
    staged("stray");
    staged("deep/er/still/stray");
    fs::create_directories(staging / "empty" / "nested");

    EXPECT_EQ(janitor.sweep(store), 5u);  // old/hashed, verified, notfrozen, two strays
    for (const char* kept : {"old/declared", "open/hashed", "open/declared", "open/uploaded", "kept-by-dotted"})
        EXPECT_TRUE(present(staging / kept)) << kept;
    for (const char* gone : {"old/hashed", "open/verified", "open/notfrozen", "stray", "deep", "empty"})
        EXPECT_FALSE(present(staging / gone)) << gone;
    EXPECT_TRUE(fs::is_directory(staging));

    // Everything again, with the folder already clean: nothing more to do.
    EXPECT_EQ(janitor.sweep(store), 0u);
    // Emptied at last, the staging folder itself still stays.
    fs::remove_all(staging);
    fs::create_directories(staging / "a");
    EXPECT_EQ(janitor.sweep(store), 0u);
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_FALSE(present(staging / "a"));
}

TEST_F(JanitorTest, SweepRemovesLinksAsLinksAndNeverFollowsThemOut) {
    fs::create_directories(outside / "docs" / "inner");
    writeFile(outside / "docs" / "a.txt", "own");
    writeFile(outside / "docs" / "inner" / "b.txt", "own");
    writeFile(outside / "c.txt", "own");
    fs::create_directory_symlink(outside / "docs", staging / "dirlink");
    fs::create_symlink(outside / "c.txt", staging / "filelink");
    fs::create_directories(staging / "sub");
    fs::create_directory_symlink(outside, staging / "sub" / "homelink");
    // An entry that names a file out through a link protects nothing in staging.
    addEntries({{"out", (staging / "dirlink" / "a.txt").string(), S::declared}});

    EXPECT_EQ(janitor.sweep(store), 3u);  // the three links
    EXPECT_FALSE(present(staging / "dirlink"));
    EXPECT_FALSE(present(staging / "filelink"));
    EXPECT_FALSE(present(staging / "sub"));
    EXPECT_EQ(test::readFile(outside / "docs" / "a.txt"), "own");
    EXPECT_EQ(test::readFile(outside / "docs" / "inner" / "b.txt"), "own");
    EXPECT_EQ(test::readFile(outside / "c.txt"), "own");
}

// A staging folder that is itself a link (to the custodian's own folder, or
// to the real staging folder) is never swept: only the folder kept in the
// state folder is, and nothing a link there points to is touched.
TEST_F(JanitorTest, AStagingFolderThatIsALinkIsNeverSwept) {
    fs::create_directories(outside / "Documents");
    writeFile(outside / "Documents" / "letter.txt", "the custodian's letter");
    fs::create_directory_symlink(staging, base / "staging-link");
    addEntries({{"keep", (staging / "keep").string(), S::uploaded}, {"done", (staging / "done").string(), S::verified}});
    staged("keep");
    staged("done");
    staged("stray");
    for (const fs::path& link : {base / "staging-link", state / "linked-staging"}) {
        SCOPED_TRACE(link.string());
        if (link.filename() == "linked-staging") fs::create_directory_symlink(outside / "Documents", link);
        const StagingJanitor viaLink(link.string());
        EXPECT_FALSE(StagingJanitor::realRoot(link.string()));
        EXPECT_EQ(viaLink.sweep(store), 0u);
        EXPECT_EQ(viaLink.release({"keep", "done"}, store), 0u);
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_TRUE(present(staging / "stray"));
    EXPECT_EQ(test::readFile(outside / "Documents" / "letter.txt"), "the custodian's letter");
}

TEST_F(JanitorTest, StoreFailuresStopSweepButNeverEscapeRelease) {
    addEntries({{"v", staged("v").string(), S::verified}});
    staged("stray");
    store.close();
    EXPECT_EQ(janitor.release({"v"}, store), 0u);
    try {
        janitor.sweep(store);
        FAIL() << "sweep read the needed list from a closed store";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 21);
    }
    EXPECT_TRUE(present(staging / "v"));
    EXPECT_TRUE(present(staging / "stray"));
}

TEST_F(JanitorTest, AFolderSwappedForALinkDuringSweepsDeletesNothingOutside) {
    // Outside: files with the same names as the ones inside the swapped folder.
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    auto fill = [&](const fs::path& folder) {  // errors ignored: a sweep may remove the folder meanwhile
        std::error_code ec;
        fs::create_directories(folder / "nested", ec);
        for (const auto& n : names)
            for (const auto& p : {folder / n, folder / "nested" / n}) std::ofstream(p) << "x";
    };
    fill(outside / "docs");

    // Another thread keeps exchanging staging/sub and staging/alt atomically:
    // one is a real folder (refilled each round), the other a link to the
    // outside folder.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const fs::path sub = staging / "sub", alt = staging / "alt";
        auto isDir = [](const fs::path& p) { std::error_code ec; return fs::is_directory(fs::symlink_status(p, ec)); };
        auto isLink = [](const fs::path& p) { std::error_code ec; return fs::is_symlink(fs::symlink_status(p, ec)); };
        while (!stop) {
            std::error_code ec;
            fs::path folder = isDir(sub) ? sub : isDir(alt) ? alt : fs::path();
            if (folder.empty()) {
                folder = isLink(sub) ? alt : sub;
                fs::remove(folder, ec);
                fs::create_directory(folder, ec);
            }
            fill(folder);
            const fs::path link = folder == sub ? alt : sub;
            if (!isLink(link)) {
                fs::remove(link, ec);
                fs::create_directory_symlink(outside / "docs", link, ec);
            }
            for (int i = 0; i < 50; ++i)
                if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    std::size_t removed = 0;
    for (int i = 0; i < 300; ++i) removed += janitor.sweep(store);
    stop = true;
    swapper.join();

    EXPECT_GT(swaps.load(), 0) << "the folder was never swapped";
    EXPECT_GT(removed, 0u);
    for (const auto& n : names) {
        EXPECT_TRUE(present(outside / "docs" / n)) << n;
        EXPECT_TRUE(present(outside / "docs" / "nested" / n)) << n;
    }
    EXPECT_TRUE(fs::is_directory(staging));
}

}  // namespace
}  // namespace orvo
