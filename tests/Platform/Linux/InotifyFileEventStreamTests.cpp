/*
 * These tests drive the inotify-based file event stream over temporary folders. A thread-safe
 * collector (Batches) records each batch the stream hands to its callback, and tests block on it
 * with waitForPath or force delivery with flushSync. They then check the reported paths, flags and
 * event IDs, and the RewalkPlan that folding the batches in order produces: a list of folders, or
 * one full rewalk when renumbered history, kernel overflow, a deleted root or an oversized batch
 * makes changes uncertain.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"
#include "Platform/Linux/InotifyFileEventStream.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects the batches the handler receives.
class Batches {
public:
    // Called on the stream's thread; notify_all wakes any waitForPath blocked on the test thread.
    void operator()(std::vector<FileChange> batch) {
        std::lock_guard guard(lock_);
        batches_.push_back(std::move(batch));
        changed_.notify_all();
    }
    // Returns a copy, so callers can look through the batches without holding the lock.
    std::vector<std::vector<FileChange>> all() {
        std::lock_guard guard(lock_);
        return batches_;
    }
    // Flattened in delivery order, which the event-ID check relies on.
    std::vector<FileChange> changes() {
        std::vector<FileChange> out;
        for (auto& b : all()) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // Gives up after 10 s and returns false, so an ASSERT fails instead of the test hanging.
    bool waitForPath(const std::string& path) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] {
            for (const auto& b : batches_)
                for (const auto& c : b)
                    if (c.path == path) return true;
            return false;
        });
    }
    // Prefix match, used to show that a path or anything below a folder was never reported.
    bool sawPath(const std::string& prefix) {
        for (const auto& c : changes())
            if (c.path.starts_with(prefix)) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<FileChange>> batches_;
};

// Appends instead of truncating, so each call is a write to an existing file, or creates the file
// if it is missing.
void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

// The plan that the journal would make of everything the stream reported.
RewalkPlan planOf(const std::vector<std::vector<FileChange>>& batches, const std::vector<std::string>& roots) {
    // The first fold starts from nullopt; with no batches at all the default plan is returned.
    std::optional<RewalkPlan> plan;
    for (const auto& b : batches) plan = RewalkPlan::folding(plan, b, roots);
    return plan.value_or(RewalkPlan{});
}

}  // namespace

TEST(InotifyFileEventStream, CreationsRenamesAndDeletionsReachThePlan) {
    TempDir tmp;
    const std::string docs = (tmp / "Documents").string(), desk = (tmp / "Desktop").string();
    fs::create_directories(docs + "/Projects/x");
    fs::create_directories(docs + "/Old/sub");
    fs::create_directories(docs + "/keep");
    fs::create_directories(desk + "/notes");
    touch(docs + "/Old/sub/file.txt");
    touch(docs + "/keep/a.txt");

    Batches batches;
    InotifyFileEventStream stream(std::ref(batches));
    // One root has a trailing slash and one does not; reported paths are checked without a doubled
    // slash either way.
    ASSERT_TRUE(stream.start({docs + "/", desk}, std::nullopt, 0.05));

    touch(docs + "/Projects/x/report.txt");
    fs::rename(docs + "/keep/a.txt", desk + "/notes/b.txt");
    fs::remove_all(docs + "/Old");
    // A new folder is followed as soon as its creation has been seen.
    fs::create_directory(docs + "/Projects/Fresh");
    // Waiting until the new folder's creation is reported means inner.txt is written after the
    // stream has had the chance to watch the folder.
    ASSERT_TRUE(batches.waitForPath(docs + "/Projects/Fresh"));
    touch(docs + "/Projects/Fresh/inner.txt");
    // A moved folder is followed under its new name.
    fs::rename(docs + "/Projects/x", docs + "/Projects/y");
    ASSERT_TRUE(batches.waitForPath(docs + "/Projects/y"));
    touch(docs + "/Projects/y/after.txt");
    stream.flushSync();

    const auto changes = batches.changes();
    auto has = [&](const std::string& path, FileEventFlags flags) {
        return std::any_of(changes.begin(), changes.end(), [&](const FileChange& c) { return c.path == path && c.flags == flags; });
    };
    const auto file = FileEventFlags::itemIsFile, dir = FileEventFlags::itemIsDir;
    EXPECT_TRUE(has(docs + "/Projects/x/report.txt", file));
    // A rename across roots is reported at both its old and its new path.
    EXPECT_TRUE(has(docs + "/keep/a.txt", file));
    EXPECT_TRUE(has(desk + "/notes/b.txt", file));
    // remove_all reports the file and each folder it removed.
    EXPECT_TRUE(has(docs + "/Old/sub/file.txt", file));
    EXPECT_TRUE(has(docs + "/Old/sub", dir));
    EXPECT_TRUE(has(docs + "/Old", dir));
    EXPECT_TRUE(has(docs + "/Projects/Fresh/inner.txt", file));
    EXPECT_TRUE(has(docs + "/Projects/x", dir));
    EXPECT_TRUE(has(docs + "/Projects/y/after.txt", file));
    // After the rename, writes are reported under the folder's new name, never the old one.
    EXPECT_FALSE(batches.sawPath(docs + "/Projects/x/after.txt"));

    // Ids are our own: they start after nothing and only grow.
    std::uint64_t last = 0;
    for (const auto& c : changes) {
        EXPECT_GT(c.eventID, last);
        last = c.eventID;
    }

    // Example: report.txt gives Projects/x, a.txt gives keep, b.txt gives notes, and the removed
    // Old and Old/sub with its file fold into Old alone; the expected list, sorted, has six
    // folders and no full rewalk.
    EXPECT_EQ(planOf(batches.all(), {docs, desk}),
              (RewalkPlan{false,
                          {desk + "/notes", docs + "/Old", docs + "/Projects/Fresh", docs + "/Projects/x",
                           docs + "/Projects/y", docs + "/keep"}}));
}

TEST(InotifyFileEventStream, ChangesWithinTheLatencyAreCoalescedIntoOneBatch) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    Batches batches;
    InotifyFileEventStream stream(std::ref(batches));
    // With a 30 s latency nothing arrives on its own; flushSync forces the one batch.
    ASSERT_TRUE(stream.start({root}, std::nullopt, 30.0));
    touch(root + "/busy.log", "line\n");
    touch(root + "/other.txt");
    // One hundred writes to busy.log become a single change.
    for (int i = 0; i < 99; ++i) touch(root + "/busy.log", "line\n");
    EXPECT_TRUE(batches.all().empty()) << "nothing is delivered before the latency has passed";
    stream.flushSync();
    const auto all = batches.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].size(), 2u);
    EXPECT_EQ(all[0][0].path, root + "/busy.log");
    EXPECT_EQ(all[0][0].flags, FileEventFlags::itemIsFile);
    // busy.log was seen first, so it is listed first, but its later writes give it an ID above
    // that of other.txt.
    EXPECT_GT(all[0][0].eventID, all[0][1].eventID) << "the coalesced change carries its latest id";
}

TEST(InotifyFileEventStream, AStoredEventIdMeansOneFullRewalk) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    Batches batches;
    InotifyFileEventStream stream(std::ref(batches));
    // Any stored event ID (41 here) makes the stream report changes that fold into a full rewalk,
    // and new IDs continue above it.
    ASSERT_TRUE(stream.start({root}, 41, 0.05));
    stream.flushSync();
    const auto changes = batches.changes();
    ASSERT_FALSE(changes.empty());
    for (const auto& c : changes) EXPECT_GT(c.eventID, 41u);
    EXPECT_EQ(planOf(batches.all(), {root}), (RewalkPlan{true, {}}));
}

TEST(InotifyFileEventStream, KernelQueueOverflowAsksForAFullRewalk) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limitFile >> limit;
    // Skips when the limit cannot be read or is too large to fill quickly.
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit << " too large to overflow here";

    TempDir tmp;
    const std::string root = tmp.path().string();
    fs::create_directory(root + "/sub");
    std::promise<void> release;
    auto released = release.get_future().share();
    Batches batches;
    // The handler blocks on the first batch until release, so the kernel queue fills while the
    // stream reads nothing.
    InotifyFileEventStream stream([&](std::vector<FileChange> batch) {
        const bool first = batches.all().empty();
        batches(std::move(batch));
        if (first) released.wait();  // the stream reads nothing meanwhile
    });
    ASSERT_TRUE(stream.start({root}, std::nullopt, 0.01));
    touch(root + "/first.txt");
    // The flood starts only once the handler is blocked.
    ASSERT_TRUE(batches.waitForPath(root + "/first.txt"));
    // Each new file is two events (created, closed): more than the kernel keeps.
    for (long i = 0; i < limit; ++i) {
        const int fd = open((root + "/sub/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    release.set_value();
    stream.flushSync();

    const auto changes = batches.changes();
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const FileChange& c) {
        // An overflow is reported as one change with both kernelDropped and mustScanSubDirs set.
        return c.flags.contains(FileEventFlags::kernelDropped) && c.flags.contains(FileEventFlags::mustScanSubDirs);
    }));
    EXPECT_EQ(planOf(batches.all(), {root}), (RewalkPlan{true, {}}));
}

TEST(InotifyFileEventStream, ADeletedRootAsksForAFullRewalk) {
    TempDir tmp;
    const std::string a = (tmp / "a").string(), b = (tmp / "b").string();
    fs::create_directories(a + "/deep");
    fs::create_directories(b);
    Batches batches;
    InotifyFileEventStream stream(std::ref(batches));
    ASSERT_TRUE(stream.start({a, b}, std::nullopt, 0.05));
    fs::remove_all(b);
    // Removing a root is reported at the root's own path.
    ASSERT_TRUE(batches.waitForPath(b));
    stream.flushSync();
    EXPECT_EQ(planOf(batches.all(), {a, b}), (RewalkPlan{true, {}}));
}

TEST(InotifyFileEventStream, BatchesBeyondTheLimitAskForAFullRewalk) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    Batches batches;
    // maxBatch 10 against 30 new files: at most 11 changes arrive, and the plan becomes a full
    // rewalk so none of the changes beyond the limit is lost.
    InotifyFileEventStream stream(std::ref(batches), {.unwatched = {}, .maxBatch = 10});
    ASSERT_TRUE(stream.start({root}, std::nullopt, 30.0));
    for (int i = 0; i < 30; ++i) touch(root + "/f" + std::to_string(i));
    stream.flushSync();
    const auto changes = batches.changes();
    EXPECT_LE(changes.size(), 11u);
    EXPECT_EQ(planOf(batches.all(), {root}), (RewalkPlan{true, {}}));
}

TEST(InotifyFileEventStream, UnwatchedFoldersStayQuiet) {
    TempDir tmp;
    const std::string root = tmp.path().string(), state = root + "/state";
    fs::create_directories(state + "/inner");
    Batches batches;
    // The unwatched folder is given with a trailing slash; files in it and in folders below it are
    // never reported.
    InotifyFileEventStream stream(std::ref(batches), {.unwatched = {state + "/"}});
    ASSERT_TRUE(stream.start({root}, std::nullopt, 0.05));
    touch(state + "/queue.sqlite");
    touch(state + "/inner/x");
    touch(root + "/seen.txt");
    ASSERT_TRUE(batches.waitForPath(root + "/seen.txt"));
    stream.flushSync();
    EXPECT_FALSE(batches.sawPath(state + "/"));
}

TEST(InotifyFileEventStream, StartStopAndRestart) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    Batches batches;
    InotifyFileEventStream stream(std::ref(batches));
    stream.flushSync();  // nothing runs: returns at once
    // No roots, or only missing roots, fail to start; one existing root is enough.
    EXPECT_FALSE(stream.start({}, std::nullopt, 0.05));
    EXPECT_FALSE(stream.start({root + "/missing"}, std::nullopt, 0.05));
    ASSERT_TRUE(stream.start({root, root + "/missing"}, std::nullopt, 0.05));
    EXPECT_FALSE(stream.start({root}, std::nullopt, 0.05)) << "already running";
    stream.stop();
    touch(root + "/while-stopped.txt");
    // A second stop while already stopped is allowed.
    stream.stop();
    ASSERT_TRUE(stream.start({root}, std::nullopt, 0.05));
    touch(root + "/after-restart.txt");
    ASSERT_TRUE(batches.waitForPath(root + "/after-restart.txt"));
    // Changes made while stopped are not reported after a restart.
    EXPECT_FALSE(batches.sawPath(root + "/while-stopped.txt"));
}
