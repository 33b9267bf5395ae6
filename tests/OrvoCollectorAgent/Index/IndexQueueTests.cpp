#include "OrvoCollectorAgent/Index/IndexQueue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

ManifestEntry queueFileEntry(std::string id, const std::string& locator) {
    return ManifestEntry({.entryId = std::move(id), .observation = "present", .source = EntrySource{"file", "fs"}, .locator = locator, .size = 5, .sha256 = std::string(64, 'a'), .tier = Tier::T1});
}

// A source's item whose content is a staged copy (a walked file is held open
// instead, never linked).
ManifestEntry queueStagedEntry(std::string id, const std::string& locator) {
    ManifestEntry entry = queueFileEntry(std::move(id), locator);
    entry.source = EntrySource{"attachment", "messages"};
    return entry;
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

// A walked file read by its raw path (its name is not UTF-8) is the
// custodian's own: queuing it makes no link to it, so its link count and
// change time stay as walked (the upload compares them), and it is indexed.
TEST_F(IndexQueueTest, AWalkedFileReadByItsRawPathIsNeverLinked) {
    const std::string latin1 = std::string("caf") + char(0xE9) + ".txt";
    test::writeFile(dir / latin1, "latin words");
    struct stat before {};
    ASSERT_EQ(::stat((dir / latin1).c_str(), &before), 0);
    IndexQueue queue(index, feeder, hold.string());
    queue.add({queueFileEntry("e-1", (dir / "caf\xEF\xBF\xBD.txt").string())}, {{"e-1", (dir / latin1).string()}});
    struct stat after {};
    ASSERT_EQ(::stat((dir / latin1).c_str(), &after), 0);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(queue.drain(), 1);
    EXPECT_EQ(found("latin").size(), 1u);
}

// A batch's documents are with the worker together. A worker that dies on
// one of them costs that item its text alone (indexed by name, said once);
// every other item of the batch is indexed with its own text, notes read
// here included in their places.
TEST_F(IndexQueueTest, AWorkerDyingMidBatchCostsOnlyThatItemItsText) {
    IndexQueue queue(index, feeder, hold.string());
    std::vector<ManifestEntry> entries;
    const std::size_t count = IndexQueue::batchSize + 6;
    for (std::size_t i = 0; i < count; ++i) {
        const bool crash = i == 3 || i == 41;
        const std::string word = "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26));
        const fs::path file = dir / ((crash ? "orvo-crash-worker-" : "doc-") + std::to_string(i) + ".txt");
        test::writeFile(file, word + " inside");
        entries.push_back(queueFileEntry("e-" + std::to_string(i), file.string()));
        if (i % 7 == 5) entries.back().source = EntrySource{"note", "notes"};  // read here, not by the worker
    }
    queue.add(entries, {});
    EXPECT_EQ(queue.drain(), static_cast<std::int64_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string word = "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26));
        EXPECT_EQ(found(word).size(), i == 3 || i == 41 ? 0u : 1u) << i;
    }
    EXPECT_EQ(found("crash").size(), 2u);  // by their names
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{"e-3", "crash"}, {"e-41", "crash"}}));
    EXPECT_EQ(worker->restarts(), 2);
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

// Past its memory bound the queue writes its work to a file and reads it back
// a batch at a time: a stop after a batch leaves exactly the oldest indexed,
// work added meanwhile goes behind the rest, staged files removed meanwhile are
// still read, and what a dropped queue still held leaves the hold folder.
TEST_F(IndexQueueTest, WorkPastTheMemoryBoundIsReadBackInOrderAcrossStops) {
    const auto word = [](std::size_t i) {
        std::string w = "tok";
        for (std::size_t k = 0; k < 3; ++k, i /= 26) w.push_back(static_cast<char>('a' + i % 26));
        return w;
    };
    const auto add = [&](IndexQueue& queue, std::size_t from, std::size_t to) {
        std::vector<ManifestEntry> entries;
        std::map<std::string, std::string> refs;
        for (std::size_t i = from; i < to; ++i) {
            const fs::path file = dir / ("f-" + std::to_string(i) + ".txt");
            test::writeFile(file, word(i) + " words");
            if (i % 3 == 0) {  // staged: the walked path is elsewhere
                entries.push_back(queueStagedEntry("e-" + std::to_string(i), "/nowhere/" + std::to_string(i) + ".txt"));
                refs["e-" + std::to_string(i)] = file.string();
            } else {
                entries.push_back(queueFileEntry("e-" + std::to_string(i), file.string()));
            }
        }
        queue.add(entries, refs);
        for (std::size_t i = from; i < to; ++i)
            if (i % 3 == 0) fs::remove(dir / ("f-" + std::to_string(i) + ".txt"));
    };
    const std::size_t first = IndexQueue::batchSize + 7;
    {
        IndexQueue queue(index, feeder, hold.string(), {}, 2);
        add(queue, 0, first);
        EXPECT_EQ(queue.pending(), first);
        EXPECT_EQ(index->count(), 0);

        // Asked before each item: the stop comes once a whole small batch is in.
        std::size_t asked = 0;
        EXPECT_EQ(queue.drain([&] { return asked++ == IndexQueue::batchSize; }),
                  static_cast<std::int64_t>(IndexQueue::batchSize));
        EXPECT_EQ(queue.pending(), first - IndexQueue::batchSize);
        for (const std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}, IndexQueue::batchSize - 1})
            EXPECT_EQ(found(word(i)).size(), 1u) << i;
        for (const std::size_t i : {IndexQueue::batchSize, first - 1}) EXPECT_TRUE(found(word(i)).empty()) << i;

        add(queue, first, first + 5);
        EXPECT_EQ(queue.drain(), static_cast<std::int64_t>(first + 5 - IndexQueue::batchSize));
        EXPECT_EQ(queue.pending(), 0u);
        EXPECT_EQ(index->count(), static_cast<std::int64_t>(first + 5));
        const std::size_t staged = (first + 4) / 3 * 3;  // one added during the drain
        ASSERT_GE(staged, first);
        EXPECT_EQ(found(word(staged)), std::vector<std::string>{"/nowhere/" + std::to_string(staged) + ".txt"});
        EXPECT_TRUE(fs::is_empty(hold));

        // Used again after it was emptied.
        add(queue, first + 5, first + 10);
        EXPECT_EQ(queue.drain(), 5);
    }
    {
        IndexQueue dropped(index, feeder, hold.string(), {}, 1);
        add(dropped, 200, 210);
        EXPECT_FALSE(fs::is_empty(hold));  // the links of the staged files
    }
    EXPECT_TRUE(fs::is_empty(hold));
}

// A drain writes its small batches of files through one write batch: a
// transaction per 1,024 items, not one per small batch (each commit costs
// FTS5 a new segment), and every item is written and found.
TEST_F(IndexQueueTest, ADrainCommitsOncePerWriteBatchNotPerSmallBatch) {
    int commits = 0;
    sqlite3_commit_hook(
        index->db().handle(),
        [](void* counter) {
            ++*static_cast<int*>(counter);
            return 0;
        },
        &commits);
    const struct {
        std::size_t items;
        int commits;
    } cases[] = {
        {1, 1},
        {IndexQueue::batchSize + 1, 1},
        {5 * IndexQueue::batchSize + 3, 1},
        {OnDeviceIndex::Batch::maxChanges + 10, 2},
    };
    std::size_t next = 0;
    for (const auto& c : cases) {
        IndexQueue queue(index, feeder, hold.string());
        std::vector<ManifestEntry> entries;
        for (std::size_t i = 0; i < c.items; ++i, ++next) {
            const fs::path file = dir / ("n-" + std::to_string(next) + ".txt");
            test::writeFile(file, "item" + std::to_string(next) + " words");
            entries.push_back(queueFileEntry("e-" + std::to_string(next), file.string()));
        }
        queue.add(entries, {});
        commits = 0;
        EXPECT_EQ(queue.drain(), static_cast<std::int64_t>(c.items)) << c.items;
        EXPECT_EQ(commits, c.commits) << c.items;
        EXPECT_EQ(found("item" + std::to_string(next - 1)).size(), 1u) << c.items;
    }
    EXPECT_EQ(index->count(), static_cast<std::int64_t>(next));
    sqlite3_commit_hook(index->db().handle(), nullptr, nullptr);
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

// A stop between two items of one small batch leaves the rest queued, in
// their order, for the next drain.
TEST_F(IndexQueueTest, AStopBetweenItemsLeavesTheRestInOrder) {
    IndexQueue queue(index, feeder, hold.string());
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> refs;
    for (int i = 0; i < 4; ++i) {
        const fs::path file = dir / ("s-" + std::to_string(i) + ".txt");
        test::writeFile(file, "word" + std::string(1, static_cast<char>('a' + i)));
        entries.push_back(queueFileEntry("e-" + std::to_string(i), "/nowhere/" + std::to_string(i) + ".txt"));
        refs["e-" + std::to_string(i)] = file.string();
    }
    queue.add(entries, refs);
    std::size_t asked = 0;
    EXPECT_EQ(queue.drain([&] { return asked++ == 2; }), 2);
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(found("worda").size(), 1u);
    EXPECT_EQ(found("wordb").size(), 1u);
    EXPECT_TRUE(found("wordc").empty());
    EXPECT_EQ(queue.drain(), 2);
    EXPECT_EQ(found("wordc"), std::vector<std::string>{"/nowhere/2.txt"});
    EXPECT_EQ(found("wordd"), std::vector<std::string>{"/nowhere/3.txt"});
    EXPECT_TRUE(fs::is_empty(hold));
}

// The hold folder is emptied at start: a link planted in its place (to the
// custodian's own folder) or another account's folder is refused, and what
// either holds or points at is left byte for byte. This user's folder, too
// open, is tightened and emptied.
TEST_F(IndexQueueTest, AHoldFolderThatIsALinkOrAStrangersIsRefusedAndLeftAlone) {
    const fs::path documents = dir / "Documents";
    fs::create_directories(documents / "sub");
    test::writeFile(documents / "letter.txt", "the custodian's letter");
    test::writeFile(documents / "sub" / "notes.txt", "notes");
    fs::create_directories(hold.parent_path());

    fs::create_directory_symlink(documents, hold);
    EXPECT_THROW(IndexQueue(index, feeder, hold.string()), FileSystemError);
    EXPECT_TRUE(fs::is_symlink(hold));
    fs::remove(hold);

    fs::create_directory(hold);
    test::writeFile(hold / "planted", "someone's");
    fs::permissions(hold, fs::perms::all);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(hold.c_str(), 54321, 54321), 0);
        EXPECT_THROW(IndexQueue(index, feeder, hold.string()), FileSystemError);
        EXPECT_EQ(test::readFile(hold / "planted"), "someone's");
        ASSERT_EQ(::chown(hold.c_str(), 0, 0), 0);
    }
    {
        IndexQueue queue(index, feeder, hold.string());
        struct stat st {};
        ASSERT_EQ(::stat(hold.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(hold));
    }
    EXPECT_EQ(test::readFile(documents / "letter.txt"), "the custodian's letter");
    EXPECT_EQ(test::readFile(documents / "sub" / "notes.txt"), "notes");
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to make";
}

}  // namespace
}  // namespace orvo
