// Several uploads at once: every item once, never more in flight than asked
// for, a stop that takes nothing more, and one item's failure alone.
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvo {
namespace {

// Counts the items in flight; the first ones wait until `holdUntil` are in
// flight together, so the largest number reached is the number allowed.
struct Gauge {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t holdUntil = 0;
    std::size_t now = 0;
    std::size_t most = 0;
    bool reached = false;
    std::vector<int> calls;

    explicit Gauge(std::size_t count, std::size_t hold) : holdUntil(hold), calls(count, 0) {}

    void enter(std::size_t item) {
        std::unique_lock held(mutex);
        ++calls[item];
        most = std::max(most, ++now);
        if (now >= holdUntil) reached = true;
        changed.notify_all();
        // Bounded, so a fault shows as a failed count rather than a hang.
        changed.wait_for(held, std::chrono::seconds(60), [this] { return reached; });
    }
    void leave() {
        const std::lock_guard held(mutex);
        --now;
    }
};

TEST(UploadWorkers, EveryItemOnceAndNeverMoreInFlightThanAllowed) {
    struct Case {
        std::int64_t inFlight;
        std::size_t count;
        std::size_t most;  // the number in flight at once that is reached
    };
    const std::vector<Case> cases = {
        {1, 25, 1}, {3, 25, 3}, {4, 25, 4}, {16, 25, 16}, {4, 2, 2},
        {0, 10, 1},    // below the range: one at a time
        {40, 25, 16},  // above it: the most there may be
        {4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inFlight) + " in flight, " + std::to_string(c.count) + " items");
        Gauge gauge(c.count, c.most);
        const std::size_t taken = UploadWorkers{c.inFlight}.run(c.count, {}, [&](std::size_t i) {
            gauge.enter(i);
            gauge.leave();
        });
        EXPECT_EQ(taken, c.count);
        EXPECT_EQ(gauge.calls, std::vector<int>(c.count, 1));
        EXPECT_EQ(gauge.most, c.most);
        EXPECT_EQ(gauge.now, 0u);
    }
}

TEST(UploadWorkers, AStopTakesNoFurtherItemAndOneFailureStopsNothing) {
    for (const std::int64_t inFlight : {1, 4}) {
        SCOPED_TRACE(inFlight);
        std::mutex mutex;
        std::vector<std::size_t> sent;
        std::size_t asked = 0;
        CapturingLogSink capture;
        // The seventh question says no: six items go, whatever the threads.
        const std::size_t taken = UploadWorkers{inFlight, CollectorLog(capture.sink())}.run(
            20, [&] { return ++asked <= 6; },
            [&](std::size_t i) {
                {
                    const std::lock_guard held(mutex);
                    sent.push_back(i);
                }
                if (i == 2) throw std::runtime_error("this item's failure");
            });
        EXPECT_EQ(taken, 6u);
        EXPECT_EQ(asked, 7u);  // never asked again after the no
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
        // The failure is told, by its kind.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"upload.send_failed failure=runtime_error"});
    }
}

TEST(UploadWorkers, AQuestionThatFailsHoldsTheWorkAndIsTold) {
    CapturingLogSink capture;
    std::size_t sent = 0;
    const std::size_t taken = UploadWorkers{1, CollectorLog(capture.sink())}.run(
        5, []() -> bool { throw std::system_error(EIO, std::generic_category(), "store"); },
        [&](std::size_t) { ++sent; });
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"upload.start_check_failed failure=system_error errno=5"});
}

}  // namespace
}  // namespace orvo
