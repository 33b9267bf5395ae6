#include "ORVO_Collector/QueueReadiness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// What the window is told of a queue before it opens one: only a queue of
// this code's version is ready; one that cannot be read at all is never
// ready (opening it would fail on the window's thread and say nothing), and
// is logged.
TEST(QueueReadinessTest, OnlyAQueueThatReadsIsReady) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        QueueReadiness readiness;
    };
    const Case cases[] = {
        {"no file", [](const fs::path&) {}, QueueReadiness::absent},
        {"a queue of this version",
         [](const fs::path& p) {
             CollectorStore store(p.string());
             store.close();
         },
         QueueReadiness::ready},
        {"an older version",
         [](const fs::path& p) {
             CollectorStore store(p.string());
             StoreTestAccess::setMeta(store, "schema_version", std::string("1"));
             store.close();
         },
         QueueReadiness::moving},
        {"an empty file, a queue still to be made", [](const fs::path& p) { writeFile(p, ""); },
         QueueReadiness::moving},
        {"not a database", [](const fs::path& p) { writeFile(p, std::string(4096, 'x')); },
         QueueReadiness::unreadable},
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         QueueReadiness::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path queue = dir / "queue.sqlite";
        c.make(queue);
        CapturingLogSink lines;
        EXPECT_EQ(queueReadiness(queue.string(), CollectorLog(lines.sink())), c.readiness);
        EXPECT_EQ(queueReadiness(queue.string()), c.readiness);
        const std::vector<std::string> logged = lines.lines();
        if (c.readiness == QueueReadiness::unreadable) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_TRUE(logged[0].starts_with("app.queue_unread step=readiness failure=")) << logged[0];
        } else {
            EXPECT_TRUE(logged.empty()) << logged.front();
        }
    }
}

}  // namespace
}  // namespace orvo::test
