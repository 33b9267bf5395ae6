// The stop request and the watcher that turns SIGINT and SIGTERM into it.
#include "orvo_collect/StopSignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

TEST(StopRequest, TheFirstSignalWinsAndEveryActionRunsOnce) {
    StopRequest stop;
    CapturingLogSink capture;
    stop.setLog(CollectorLog(capture.sink()));
    EXPECT_FALSE(stop.requested());
    EXPECT_EQ(stop.exitCode(), 0);
    int before = 0, after = 0;
    stop.onStop([&before] { ++before; });
    stop.onStop([] { throw std::runtime_error("an action that fails does not keep the others from running"); });
    stop.request(SIGTERM);
    stop.request(SIGINT);
    EXPECT_EQ(stop.signal(), SIGTERM);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"stop.action_failed failure=runtime_error"});
    // Registered after the request: runs at once.
    stop.onStop([&after] { ++after; });
    EXPECT_EQ(after, 1);
}

TEST(StopRequest, AOneShotRunEndsWith130Or143AndTheAgentWithZero) {
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        StopRequest oneShot;
        oneShot.request(signal);
        EXPECT_EQ(oneShot.exitCode(), code);
        StopRequest agent;
        agent.setAgent(true);
        agent.request(signal);
        EXPECT_EQ(agent.exitCode(), 0);
    }
}

// A SIGTERM sent to the process reaches the watcher's thread, which makes the
// request (and the process goes on: the watcher ends with its object).
TEST(StopSignals, ASignalToTheProcessBecomesTheStopRequest) {
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    auto request = std::make_shared<StopRequest>();
    std::atomic<int> cancelled{0};
    request->onStop([&cancelled] { ++cancelled; });
    {
        const StopSignals signals(request);
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(test::eventually([&] { return request->requested(); }));
    }
    EXPECT_EQ(request->signal(), SIGTERM);
    EXPECT_EQ(cancelled.load(), 1);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The first signal asks the program to stop; a second one while it settles
// ends the process at once with the stop's exit code.
TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        EXPECT_EXIT(
            {
                auto request = std::make_shared<StopRequest>();
                const StopSignals signals(request);
                ::kill(::getpid(), signal);
                if (!test::eventually([&] { return request->requested(); })) ::_exit(1);
                ::kill(::getpid(), signal);
                // Well before the grace would end it: only the second signal can.
                std::this_thread::sleep_for(StopSignals::grace / 2);
                ::_exit(1);
            },
            ::testing::ExitedWithCode(code), "");
    }
}

// The agent's last word: a second signal, which cannot wait for the program
// to settle, still runs it before the process ends.
TEST(StopSignalsDeathTest, ASecondSignalLeavesTheLastWordFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto request = std::make_shared<StopRequest>();
            request->setAgent(true);
            request->onForcedEnd([] {
                const char word[] = "the last word\n";
                [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, word, sizeof word - 1);
            });
            const StopSignals signals(request);
            ::kill(::getpid(), SIGTERM);
            if (!test::eventually([&] { return request->requested(); })) ::_exit(1);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(StopSignals::grace / 2);
            ::_exit(1);
        },
        ::testing::ExitedWithCode(0), "the last word");
}

}  // namespace
}  // namespace orvo::collect
