// Indexing beside the passes: requests never wait for documents, a spent
// budget leaves the rest in order, and a stop ends the worker at once.
#include "OrvoCollectorAgent/Index/IndexDrainer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/IndexQueue.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ManifestEntry drainerEntry(const std::string& id, const std::string& locator) {
    return ManifestEntry({.entryId = id, .observation = "present", .source = EntrySource{"file", "fs"},
                          .locator = locator, .size = 5, .sha256 = std::string(64, 'a'), .tier = Tier::T1});
}

bool processGone(pid_t pid) {
    // Gone, or a zombie its parent has not reaped yet (it runs no more).
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    std::error_code ec;
    if (!fs::exists(stat, ec)) return true;
    try {
        const std::string text = test::readFile(stat);
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    } catch (...) {
        return true;
    }
}

class IndexDrainerTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<OnDeviceIndex> index =
        std::make_shared<OnDeviceIndex>((dir / "state/index.sqlite").string(), std::nullopt);

    std::shared_ptr<ExtractionWorker> makeWorker(const std::string& program) {
        ExtractionWorker::Options o;
        o.program = program;
        return std::make_shared<ExtractionWorker>(o);
    }
    // A worker program that says hello, notes its id and that of a child it
    // leaves in its group, then never answers.
    std::string hangingWorker() {
        const fs::path script = dir / "hanging-worker";
        test::writeFile(script, "#!/bin/sh\nprintf '\\117' >&3\nsleep 600 &\necho $! > '" + (dir / "child.pid").string() +
                                    "'\necho $$ > '" + (dir / "worker.pid").string() + ".tmp'\nmv '" +
                                    (dir / "worker.pid").string() + ".tmp' '" + (dir / "worker.pid").string() +
                                    "'\nexec sleep 600\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }
    pid_t pidIn(const std::string& name) { return static_cast<pid_t>(std::stol(test::readFile(dir / name))); }
    std::vector<std::string> found(const std::string& text) {
        std::vector<std::string> keys;
        for (const auto& hit : index->search(text, 50, false).hits) keys.push_back(hit.key);
        return keys;
    }
    void queueDocuments(IndexQueue& queue, int count) {
        std::vector<ManifestEntry> entries;
        std::map<std::string, std::string> refs;
        for (int i = 0; i < count; ++i) {
            const fs::path file = dir / ("doc-" + std::to_string(i) + ".txt");
            test::writeFile(file, "drained" + std::string(1, static_cast<char>('a' + i)));
            entries.push_back(drainerEntry("e-" + std::to_string(i), "/nowhere/" + std::to_string(i) + ".txt"));
            refs["e-" + std::to_string(i)] = file.string();
        }
        queue.add(entries, refs);
    }
};

// A request returns at once; the documents are indexed beside it. A budget
// that is spent leaves every item queued for the next request, in order.
TEST_F(IndexDrainerTest, RequestsDrainBesideTheCallerWithinTheirBudget) {
    auto worker = makeWorker(ExtractionWorker::programBesideThisOne());
    auto feeder = std::make_shared<IndexFeeder>(worker, [](const std::string&, const std::string&) {});
    auto queue = std::make_shared<IndexQueue>(index, feeder, (dir / "state/index-pending").string());
    queueDocuments(*queue, 3);
    {
        IndexDrainer spent(queue, nullptr, 0s);  // its end would end the worker for good
        spent.request();
        EXPECT_FALSE(spent.waitIdle(60s));
        EXPECT_EQ(spent.pending(), 3u);
    }
    IndexDrainer drainer(queue, worker);
    drainer.request();
    EXPECT_TRUE(drainer.waitIdle(120s));
    EXPECT_EQ(index->count(), 3);
    EXPECT_EQ(found("drainedc"), std::vector<std::string>{"/nowhere/2.txt"});
    EXPECT_EQ(found("draineda"), std::vector<std::string>{"/nowhere/0.txt"});
}

// A stop ends a worker that never answers at once, with what it left in its
// group; the drainer ends without waiting for the item's own time limit.
TEST_F(IndexDrainerTest, AStopEndsTheWorkerAndItsGroupAtOnce) {
    auto worker = makeWorker(hangingWorker());
    auto feeder = std::make_shared<IndexFeeder>(worker, [](const std::string&, const std::string&) {});
    auto queue = std::make_shared<IndexQueue>(index, feeder, (dir / "state/index-pending").string());
    queueDocuments(*queue, 2);
    auto drainer = std::make_unique<IndexDrainer>(queue, worker);
    drainer->request();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "worker.pid"); }));
    const pid_t workerPID = pidIn("worker.pid");
    const pid_t childPID = pidIn("child.pid");
    EXPECT_EQ(::getpgid(workerPID), workerPID);
    // The items in the worker's hands are not indexed yet: a run ending now counts them.
    EXPECT_EQ(drainer->pending(), 2u);
    drainer->stop();
    drainer.reset();  // joins the drainer's thread
    EXPECT_TRUE(processGone(workerPID));
    EXPECT_TRUE(test::eventually([&] { return processGone(childPID); }));
    // The item after the one in hand waits for the next drain.
    EXPECT_EQ(queue->pending(), 1u);
}

// The worker dies with the process that started it, however that ends.
TEST_F(IndexDrainerTest, TheWorkerDiesWithItsParent) {
    const std::string program = hangingWorker();
    const fs::path document = dir / "doc.txt";
    test::writeFile(document, "words");
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ExtractionWorker::Options o;
        o.program = program;
        ExtractionWorker worker(o);
        const int fd = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
        worker.extract(fd, "doc.txt", std::nullopt);
        ::_exit(0);
    }
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "worker.pid"); }));
    const pid_t workerPID = pidIn("worker.pid");
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(test::eventually([&] { return processGone(workerPID); }));
    ::kill(pidIn("child.pid"), SIGKILL);
}

}  // namespace
}  // namespace orvo
