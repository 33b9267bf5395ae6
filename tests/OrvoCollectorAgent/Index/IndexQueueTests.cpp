#include "OrvoCollectorAgent/Index/IndexQueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

ManifestEntry queueFileEntry(std::string id, const std::string& locator) {
    return ManifestEntry({.entryId = std::move(id), .observation = "present", .source = EntrySource{"file", "fs"}, .locator = locator, .size = 5, .sha256 = std::string(64, 'a'), .tier = Tier::T1});
}

class IndexQueueTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<OnDeviceIndex> index =
        std::make_shared<OnDeviceIndex>((dir / "state/index.sqlite").string(), std::nullopt);
    std::shared_ptr<ExtractionWorker> worker = std::make_shared<ExtractionWorker>([] {
        ExtractionWorker::Options o;
        o.program = ExtractionWorker::programBesideThisOne();
        o.crashTrigger = true;
        return o;
    }());
    std::vector<std::pair<std::string, std::string>> notices;
    std::shared_ptr<IndexFeeder> feeder = std::make_shared<IndexFeeder>(
        worker, [this](const std::string& id, const std::string& limit) { notices.emplace_back(id, limit); });
    fs::path hold = dir / "state/index-pending";

    std::vector<std::string> found(const std::string& text) {
        std::vector<std::string> keys;
        for (const auto& hit : index->search(text, 50, false).hits) keys.push_back(hit.key);
        return keys;
    }
};

// Nothing is read while the pass runs; the drain after it indexes every item,
// the staged files that were removed meanwhile included.
TEST_F(IndexQueueTest, WorkWaitsForTheDrainAndStagedFilesOutliveTheirRemoval) {
    test::writeFile(dir / "walked.txt", "walked words");
    test::writeFile(dir / "staged.txt", "staged words");
    IndexQueue queue(index, feeder, hold.string());
    struct stat st {};
    ASSERT_EQ(::stat(hold.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    queue.add({queueFileEntry("e-1", (dir / "walked.txt").string()), queueFileEntry("e-2", "/nowhere/staged.txt")},
              {{"e-2", (dir / "staged.txt").string()}});
    fs::remove(dir / "staged.txt");  // an upload or the source removes its staged copy
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(index->count(), 0);

    EXPECT_EQ(queue.drain(), 2);
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_EQ(found("walked"), std::vector<std::string>{(dir / "walked.txt").string()});
    EXPECT_EQ(found("staged"), std::vector<std::string>{"/nowhere/staged.txt"});
    EXPECT_TRUE(fs::is_empty(hold));
}

TEST_F(IndexQueueTest, AStopLeavesTheRestQueuedAndAnEarlierRunsLeftoversGo) {
    test::writeFile(hold / "17", "left by a run that was killed");
    IndexQueue queue(index, feeder, hold.string());
    EXPECT_TRUE(fs::is_empty(hold));
    test::writeFile(dir / "a.txt", "alpha");
    queue.add({queueFileEntry("e-1", (dir / "a.txt").string())}, {});
    EXPECT_EQ(queue.drain([] { return true; }), 0);
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_EQ(queue.drain(), 1);
}

// A document that brings the worker down is indexed by its name, said once,
// and the items after it are read by a new worker.
TEST_F(IndexQueueTest, ACrashingDocumentIsIndexedByNameAndTheRestGoOn) {
    test::writeFile(dir / "orvo-crash-worker.txt", "secret words");
    test::writeFile(dir / "after.txt", "later words");
    IndexQueue queue(index, feeder, hold.string());
    queue.add({queueFileEntry("e-1", (dir / "orvo-crash-worker.txt").string()), queueFileEntry("e-2", (dir / "after.txt").string())},
              {});
    EXPECT_EQ(queue.drain(), 2);
    EXPECT_TRUE(found("secret").empty());
    EXPECT_EQ(found("crash").size(), 1u);
    EXPECT_EQ(found("later").size(), 1u);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{"e-1", "crash"}}));
    EXPECT_EQ(worker->restarts(), 1);
}

// Staged files on another file system cannot be linked into the hold folder:
// the first are held open, the rest are remembered by path and identity, and
// nothing is read until the drain. A file swapped or removed meanwhile is left
// out and said once, never indexed as the walked one.
TEST_F(IndexQueueTest, PastTheHeldDescriptorsFilesAreReopenedAfterThePassAndAChangedOneIsLeftOut) {
    char made[] = "/dev/shm/orvo-index-queue-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } staged{made};
    std::vector<std::string> changed;
    IndexQueue queue(index, feeder, hold.string(), [&](const std::string& id) { changed.push_back(id); });

    const std::size_t n = IndexQueue::maxHeldOpen + 4;
    const auto stagedFile = [&](std::size_t i) { return staged.path / (std::to_string(i) + ".txt"); };
    const auto id = [](std::size_t i) { return "e-" + std::to_string(i); };
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> refs;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string words = i == 0 ? "heldopen words" : i == n - 3 ? "reopened words" : "filler words";
        test::writeFile(stagedFile(i), words);
        entries.push_back(queueFileEntry(id(i), "/nowhere/" + std::to_string(i) + ".txt"));
        refs[id(i)] = stagedFile(i).string();
    }
    queue.add(entries, refs);
    EXPECT_EQ(index->count(), 0) << "indexed during the pass";
    EXPECT_EQ(queue.pending(), n);
    EXPECT_TRUE(fs::is_empty(hold));

    // Between the walk and the drain: one file is replaced by another, one is removed.
    // The reopened one only gets another link (as the hold folder would give
    // it), which changes its change time and leaves its content the one queued.
    const FileStamp queued = FileStamp::ofPath(stagedFile(n - 3).string());
    const fs::path extraLink = staged.path / "extra-link";
    ASSERT_TRUE(test::eventually([&] {
        fs::remove(extraLink);
        fs::create_hard_link(stagedFile(n - 3), extraLink);
        return FileStamp::ofPath(stagedFile(n - 3).string()) != queued;
    }));
    test::writeFile(staged.path / "intruder.txt", "intruder words");
    fs::rename(staged.path / "intruder.txt", stagedFile(n - 1));
    fs::remove(stagedFile(n - 2));

    EXPECT_EQ(queue.drain(), static_cast<std::int64_t>(n - 2));
    EXPECT_EQ(found("heldopen"), std::vector<std::string>{"/nowhere/0.txt"});
    EXPECT_EQ(found("reopened"), std::vector<std::string>{"/nowhere/" + std::to_string(n - 3) + ".txt"});
    EXPECT_TRUE(found("intruder").empty());
    EXPECT_EQ(changed, (std::vector<std::string>{id(n - 2), id(n - 1)}));
    EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
}  // namespace orvo
