// The wake object the agent loop sleeps on: a poke ends a sleep at once, and
// a poke while nothing sleeps is forgotten; an alert is not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "orvo_collect/Wake.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

using namespace std::chrono_literals;

// A sleep on another thread, poked at the end of the test whatever happened,
// so that a failed expectation never leaves it sleeping for an hour.
class Sleeper {
public:
    Sleeper(Wake& wake, std::int64_t seconds)
        : wake_(wake), slept_(std::async(std::launch::async, [&wake, seconds] { return wake.sleep(seconds); })) {}
    ~Sleeper() {
        while (slept_.valid() && slept_.wait_for(10ms) != std::future_status::ready) wake_.poke();
    }
    std::future<bool>& result() { return slept_; }

private:
    Wake& wake_;
    std::future<bool> slept_;
};

// Waits until the wake object has a sleeper; false after a generous while.
bool waitForSleeper(const Wake& wake) {
    return test::eventually([&] { return wake.sleeping(); }, 60s, 5ms);
}

TEST(WakeTest, APokeEndsTheSleepAtOnce) {
    Wake wake;
    Sleeper sleeper(wake, 3600);
    ASSERT_TRUE(waitForSleeper(wake));
    wake.poke();
    ASSERT_EQ(sleeper.result().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(sleeper.result().get());
    EXPECT_FALSE(wake.sleeping());
}

// The agent told to stop: the sleep in progress ends, and every later one
// returns at once (unlike a poke, a stop is remembered).
TEST(WakeTest, AStopEndsTheSleepAndEveryLaterOne) {
    Wake wake;
    EXPECT_FALSE(wake.stopped());
    {
        Sleeper sleeper(wake, 3600);
        ASSERT_TRUE(waitForSleeper(wake));
        wake.stop();
        ASSERT_EQ(sleeper.result().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(sleeper.result().get());
    }
    EXPECT_TRUE(wake.stopped());
    for (int i = 0; i < 2; ++i) {
        Sleeper later(wake, 3600);
        ASSERT_EQ(later.result().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(later.result().get());
    }
    EXPECT_FALSE(wake.sleeping());
}

TEST(WakeTest, APokeWhileNothingSleepsIsNotRemembered) {
    Wake wake;
    wake.poke();
    wake.poke();
    // The whole second passes: the earlier pokes do not end this sleep.
    EXPECT_FALSE(wake.sleep(1));
    // Nor does a poke that came during a sleep carry over to the next one.
    {
        Sleeper sleeper(wake, 3600);
        ASSERT_TRUE(waitForSleeper(wake));
        wake.poke();
        ASSERT_TRUE(sleeper.result().get());
    }
    EXPECT_FALSE(wake.sleep(1));
}

// An alert (a revocation learnt while the loop was busy) is remembered: the
// next sleep returns at once, and only that one.
TEST(WakeTest, AnAlertWhileNothingSleepsEndsTheNextSleepOnly) {
    Wake wake;
    wake.alert();
    {
        Sleeper sleeper(wake, 3600);
        ASSERT_EQ(sleeper.result().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(sleeper.result().get());
    }
    EXPECT_FALSE(wake.sleep(1));
    // During a sleep it ends that sleep, and is not carried over.
    {
        Sleeper sleeper(wake, 3600);
        ASSERT_TRUE(waitForSleeper(wake));
        wake.alert();
        ASSERT_EQ(sleeper.result().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(sleeper.result().get());
    }
    EXPECT_FALSE(wake.sleep(1));
    EXPECT_FALSE(wake.stopped());
}

TEST(WakeTest, NoTimeAtAllReturnsAtOnce) {
    Wake wake;
    EXPECT_FALSE(wake.sleep(0));
    EXPECT_FALSE(wake.sleep(-5));
    EXPECT_FALSE(wake.sleep(std::numeric_limits<std::int64_t>::min()));
}

// An interval far beyond what the clock can count is cut down, not wrapped
// around into the past: the sleep lasts until a poke.
TEST(WakeTest, HugeIntervalsSleepUntilPoked) {
    for (const std::int64_t seconds : {std::numeric_limits<std::int64_t>::max(), std::int64_t{18446744074},
                                       Wake::maxSleepSeconds, Wake::maxSleepSeconds + 1}) {
        Wake wake;
        Sleeper sleeper(wake, seconds);
        ASSERT_TRUE(waitForSleeper(wake)) << seconds;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sleeper.result().wait_for(0s), std::future_status::timeout) << seconds;
        wake.poke();
        ASSERT_EQ(sleeper.result().wait_for(30s), std::future_status::ready) << seconds;
        EXPECT_TRUE(sleeper.result().get()) << seconds;
    }
}

}  // namespace
}  // namespace orvo::collect
