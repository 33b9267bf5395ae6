// The agent's upload drain beside its loop, over a queue the test counts
// and drains it scripts: rounds go on while entries stay queued, each after
// the back-off of the rounds before it, and a pass holds the drain.
#include "orvo_collect/AgentUploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

using namespace std::chrono_literals;

// The queue as the drain sees it: how many entries may move, and what each
// round settles (the script's next number; none left: nothing).
struct ScriptedQueue {
    std::mutex lock;
    std::int64_t queued = 0;
    std::vector<std::int64_t> settledByRound;
    std::vector<std::int64_t> backoffs;  // the rounds the back-off was asked for
    std::int64_t drains = 0;
    std::function<void(const std::function<bool()>&)> duringDrain;

    AgentUploads::Operations operations() {
        AgentUploads::Operations ops;
        ops.sendable = [this] {
            const std::lock_guard held(lock);
            return queued;
        };
        ops.drain = [this](const std::function<bool()>& yield) {
            std::function<void(const std::function<bool()>&)> during;
            {
                const std::lock_guard held(lock);
                const std::size_t round = static_cast<std::size_t>(drains++);
                if (round < settledByRound.size()) queued -= settledByRound[round];
                during = duringDrain;
            }
            if (during) during(yield);
        };
        ops.backoff = [this](std::int64_t rounds) {
            const std::lock_guard held(lock);
            backoffs.push_back(rounds);
            return std::uint64_t{0};
        };
        return ops;
    }
    std::int64_t count(std::int64_t ScriptedQueue::*member) {
        const std::lock_guard held(lock);
        return this->*member;
    }
};

// Entries that stay queued are tried again without a poke or a pass: after a
// round that settled none the back-off grows, after one that settled some it
// starts again; once the queue is empty the rounds stop.
TEST(AgentUploads, RoundsGoOnUntilTheQueueIsEmptyWithTheBackOffOfFruitlessRounds) {
    ScriptedQueue queue;
    queue.queued = 3;
    queue.settledByRound = {0, 0, 1, 2};
    AgentUploads uploads(queue.operations());
    uploads.start();
    ASSERT_TRUE(test::eventually([&] { return queue.count(&ScriptedQueue::queued) == 0 && uploads.rounds() >= 4; }));
    EXPECT_EQ(queue.count(&ScriptedQueue::drains), 4);
    const std::lock_guard held(queue.lock);
    EXPECT_EQ(queue.backoffs, (std::vector<std::int64_t>{1, 2, 1}));
}

// Nothing to send: a timed look costs a count only, no drain; a poke (a turn
// of the loop) drains all the same, for the freezes that may be due.
TEST(AgentUploads, AnEmptyQueueIsOnlyLookedAtUnlessAPokeAsksForTheDrain) {
    ScriptedQueue queue;
    queue.settledByRound = {0, 1};
    AgentUploads uploads(queue.operations());
    uploads.start();
    ASSERT_TRUE(test::eventually([&] { return uploads.rounds() >= 1; }));
    EXPECT_EQ(queue.count(&ScriptedQueue::drains), 0);
    uploads.poke();
    ASSERT_TRUE(test::eventually([&] { return queue.count(&ScriptedQueue::drains) == 1; }));
    ASSERT_TRUE(test::eventually([&] { return uploads.rounds() >= 2; }));
    {
        const std::lock_guard held(queue.lock);
        queue.queued = 1;
    }
    uploads.poke();
    ASSERT_TRUE(test::eventually([&] { return queue.count(&ScriptedQueue::queued) == 0; }));
    EXPECT_EQ(queue.count(&ScriptedQueue::drains), 2);
}

// A pass holds the drain: the round under way is asked to take no further
// entry and hold() returns once it has ended; no round runs while the hold
// lasts, and its release lets the drain look again at once.
TEST(AgentUploads, APassHoldsTheDrainAndTheRoundUnderWayYields) {
    ScriptedQueue queue;
    queue.queued = 2;
    queue.settledByRound = {0, 2};
    std::promise<void> roundBegan;
    std::atomic<bool> holding{false};
    std::atomic<bool> drainedWhileHeld{false};
    std::atomic<int> yieldedRounds{0};
    queue.duringDrain = [&](const std::function<bool()>& yield) {
        if (holding) drainedWhileHeld = true;
        if (queue.count(&ScriptedQueue::drains) != 1) return;
        roundBegan.set_value();
        // Uploads in flight: the round ends only once it is asked to yield.
        while (!yield()) std::this_thread::sleep_for(1ms);
        ++yieldedRounds;
    };
    AgentUploads uploads(queue.operations());
    uploads.start();
    roundBegan.get_future().wait();
    {
        const AgentUploads::Hold held = uploads.hold();
        holding = true;
        EXPECT_EQ(yieldedRounds, 1);
        uploads.poke();
        EXPECT_EQ(queue.count(&ScriptedQueue::drains), 1);
        holding = false;
    }
    ASSERT_TRUE(test::eventually([&] { return queue.count(&ScriptedQueue::queued) == 0; }));
    EXPECT_FALSE(drainedWhileHeld);
    EXPECT_EQ(queue.count(&ScriptedQueue::drains), 2);
    // A round that yielded to a pass is not a failure: no back-off was asked for.
    const std::lock_guard held(queue.lock);
    EXPECT_TRUE(queue.backoffs.empty());
}

// Stopping ends a round that waits on its uploads (it is asked to yield) and
// the thread with it; a stopped drain starts no more.
TEST(AgentUploads, StopEndsTheRoundUnderWayAndTheThread) {
    ScriptedQueue queue;
    queue.queued = 1;
    std::promise<void> roundBegan;
    queue.duringDrain = [&](const std::function<bool()>& yield) {
        roundBegan.set_value();
        while (!yield()) std::this_thread::sleep_for(1ms);
    };
    AgentUploads uploads(queue.operations());
    uploads.start();
    roundBegan.get_future().wait();
    uploads.stop();
    EXPECT_EQ(uploads.rounds(), 1);
    uploads.start();
    uploads.poke();
    EXPECT_EQ(queue.count(&ScriptedQueue::drains), 1);
}

}  // namespace
}  // namespace orvo::collect
