// Sleep and wake marks and the sleep counter in the queue store.
#include <gtest/gtest.h>

#include <chrono>

#include "OrvoCollectorAgent/Runtime/SleepCheckpoint.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;

// 2025-03-01T08:15:30Z
const system_clock::time_point march1 = system_clock::time_point(seconds(1740816930));

// Each test opens a new queue file in its own temporary directory.
class SleepCheckpointTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
    CollectorStore store{path.string()};
};

TEST_F(SleepCheckpointTest, SleepsAreCountedAndBothTimesKeepTheirMilliseconds) {
    // 250 ms is written as .25 and 7 ms as .007. Trailing zeros are dropped but leading ones are
    // kept, and a whole second gets no fraction.
    SleepCheckpoint::willSleep(store, march1 + milliseconds(250));
    EXPECT_EQ(test::metaRow(store.path(), "power.slept_at"), "2025-03-01T08:15:30.25Z");
    EXPECT_EQ(test::metaRow(store.path(), "counter.sleeps"), "1");
    // Going to sleep writes no wake time.
    EXPECT_EQ(test::metaRow(store.path(), "power.woke_at"), std::nullopt);

    // Waking records its own time and leaves the sleep counter alone.
    SleepCheckpoint::didWake(store, march1 + hours(1));
    EXPECT_EQ(test::metaRow(store.path(), "power.woke_at"), "2025-03-01T09:15:30Z");
    SleepCheckpoint::willSleep(store, march1 + hours(2) + milliseconds(7));
    // As another reader of the file sees it.
    EXPECT_EQ(test::sqliteTool(path, "SELECT key, value FROM meta WHERE key IN "
                                     "('power.slept_at', 'power.woke_at', 'counter.sleeps') ORDER BY key;"),
              "counter.sleeps|2\npower.slept_at|2025-03-01T10:15:30.007Z\npower.woke_at|2025-03-01T09:15:30Z\n");
    // counter("sleeps") reads the same counter.sleeps row that the meta table shows.
    EXPECT_EQ(store.counter("sleeps"), 2);
}

TEST_F(SleepCheckpointTest, AStoredCounterThatIsNoIntegerRestartsAtOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "1"}, {"", "1"}, {"1.5", "1"}, {"41", "42"}, {"+7", "8"}, {"9223372036854775807", "9223372036854775807"}};
    for (const auto& [stored, next] : cases) {
        test::setMetaRow(store.path(), "counter.sleeps", stored);
        SleepCheckpoint::willSleep(store, march1);
        EXPECT_EQ(test::metaRow(store.path(), "counter.sleeps"), next) << stored;
    }
}

TEST_F(SleepCheckpointTest, StoreFailuresAreThrownAndLeaveTheLockFree) {
    test::setMetaRow(store.path(), "counter.sleeps", std::string("3"));
    // A trigger that refuses the time makes the write fail; the counter stays.
    test::sqliteTool(path, "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'power.slept_at' "
                           "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // The counter increment and the time write succeed or fail together. The failure surfaces as
    // SQLiteError.
    EXPECT_THROW(SleepCheckpoint::willSleep(store, march1), SQLiteError);
    EXPECT_EQ(test::metaRow(store.path(), "counter.sleeps"), "3");
    EXPECT_EQ(test::metaRow(store.path(), "power.slept_at"), std::nullopt);

    store.close();
    // Unary plus turns each captureless lambda into a plain function pointer, so both fit in one
    // initializer list.
    for (auto call : {+[](CollectorStore& s) { SleepCheckpoint::willSleep(s, march1); },
                      +[](CollectorStore& s) { SleepCheckpoint::didWake(s, march1); }}) {
        try {
            call(store);
            FAIL() << "a closed store took a checkpoint";
        } catch (const SQLiteError& e) {
            // 21 is SQLite's misuse code, returned for work on a closed connection.
            EXPECT_EQ(e.code(), 21);
        }
        // The lock was released on the way out.
        EXPECT_TRUE(store.lock().try_lock());
        store.lock().unlock();
    }
}

}  // namespace
}  // namespace orvo
