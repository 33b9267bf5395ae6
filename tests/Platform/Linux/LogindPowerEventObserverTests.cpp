#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Linux/LogindPowerEventObserver.h"
#include "Platform/Linux/SdBusConnection.h"
#include "tests/Platform/Linux/FakeSystemBus.h"

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;

namespace {

// What the handler saw, and on which thread.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PowerTransition> transitions;
    std::thread::id thread;

    void add(PowerTransition t) {
        std::lock_guard guard(lock);
        transitions.push_back(t);
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return transitions.size() >= count; });
    }
};

// Asks the fake logind to suspend; the answer comes after the wake.
std::future<int> suspend(const std::string& address) {
    return std::async(std::launch::async, [address] {
        SdBusConnection bus(address);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Suspend", &error, nullptr, "b", 0);
        sd_bus_error_free(&error);
        return r;
    });
}

}  // namespace

TEST(LogindPowerEventObserver, SleepWaitsForTheHandlerThenWakeIsReported) {
    FakeSystemBus bus;
    auto logind = bus.startPeer("fake_logind.py", {"10"});

    Seen seen;
    std::promise<void> letSleep;
    auto sleepAllowed = letSleep.get_future().share();
    LogindPowerEventObserver observer(
        [&](PowerTransition t) {
            if (t == PowerTransition::willSleep) sleepAllowed.wait();
            seen.add(t);
        },
        bus.address());
    ASSERT_TRUE(observer.start());
    EXPECT_EQ(logind->readLine(), "inhibit sleep delay");

    auto answer = suspend(bus.address());
    EXPECT_EQ(logind->readLine(), "prepare true");
    // The handler has not returned: the delay inhibitor still holds the sleep back.
    EXPECT_EQ(logind->readLine(300ms), std::nullopt);
    letSleep.set_value();
    EXPECT_EQ(logind->readLine(), "released");
    EXPECT_EQ(logind->readLine(), "woke");
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.transitions, (std::vector{PowerTransition::willSleep, PowerTransition::didWake}));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_GE(answer.get(), 0);

    // After the wake a new inhibitor holds the next sleep back.
    EXPECT_EQ(logind->readLine(), "inhibit sleep delay");
    auto second = suspend(bus.address());
    EXPECT_EQ(logind->readLine(), "prepare true");
    EXPECT_EQ(logind->readLine(), "released");
    EXPECT_EQ(logind->readLine(), "woke");
    ASSERT_TRUE(seen.waitFor(4));
    EXPECT_GE(second.get(), 0);
}

TEST(LogindPowerEventObserver, StartTwiceRegistersOnceAndStopLetsSleepGo) {
    FakeSystemBus bus;
    auto logind = bus.startPeer("fake_logind.py", {"10"});
    Seen seen;
    LogindPowerEventObserver observer([&](PowerTransition t) { seen.add(t); }, bus.address());
    ASSERT_TRUE(observer.start());
    ASSERT_TRUE(observer.start());
    EXPECT_EQ(logind->readLine(), "inhibit sleep delay");
    EXPECT_EQ(logind->readLine(300ms), std::nullopt) << "a second registration";

    observer.stop();
    observer.stop();
    auto answer = suspend(bus.address());
    EXPECT_EQ(logind->readLine(), "prepare true");
    EXPECT_EQ(logind->readLine(), "released") << "no inhibitor is left behind";
    EXPECT_EQ(logind->readLine(), "woke");
    EXPECT_GE(answer.get(), 0);
    {
        std::lock_guard guard(seen.lock);
        EXPECT_TRUE(seen.transitions.empty());
    }

    // A stopped observer starts again.
    ASSERT_TRUE(observer.start());
    EXPECT_EQ(logind->readLine(), "inhibit sleep delay");
    auto again = suspend(bus.address());
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_GE(again.get(), 0);
}

TEST(LogindPowerEventObserver, StartFailsWithoutLogindOrBus) {
    FakeSystemBus bus;
    LogindPowerEventObserver noLogind([](PowerTransition) {}, bus.address());
    EXPECT_FALSE(noLogind.start());
    noLogind.stop();
    LogindPowerEventObserver noBus([](PowerTransition) {}, "unix:path=/nonexistent/orvo-bus");
    EXPECT_FALSE(noBus.start());
    LogindPowerEventObserver none([](PowerTransition) {}, std::nullopt);
    EXPECT_FALSE(none.start());
}
