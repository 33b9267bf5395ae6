#include "OrvoCollectorAgent/Index/IndexQueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace orvo
