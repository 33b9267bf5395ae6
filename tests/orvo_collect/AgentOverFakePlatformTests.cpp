// The agent's loop turning in-process over the fake platform: the shipped
// agent operations (pass, drain, heartbeat poke) and the drain beside the
// loop, with every request recorded.
#include <gtest/gtest.h>

#include "orvo_collect/Agent.h"
#include "orvo_collect/AgentLoop.h"
#include "tests/orvo_collect/RunFixture.h"

namespace orvo::collect {
namespace {

using test::RunFixture;

TEST(AgentOverFakePlatform, AFirstTurnMakesTheTimedPassToItsFreezeAndALaterTurnWaitsForThePlatformsClock) {
    RunFixture f;
    f.file("Documents/a.txt", "alpha");
    Agent agent(*f.run, f.run->platform);
    AgentLoopOperations ops = agent.loopOperations();
    std::int64_t slept = 0;
    ops.sleep = [&slept](std::int64_t seconds) { slept += seconds; };
    AgentLoop loop(f.run->env.store, FileEventJournal(f.run->env.store, f.run->scope->plan.roots), 3600, f.run->env.log, ops);

    loop.turn();
    // The part, the item's upload begun, sent and completed, and the freeze.
    EXPECT_EQ(f.session->exchangesTo("/manifests").size(), 3u);
    EXPECT_EQ(f.session->exchangesTo("/tus").size(), 2u);
    EXPECT_EQ(f.session->exchangesTo("/snapshots").size(), 1u);
    ASSERT_EQ(f.manifestBodies().size(), 1u);
    EXPECT_EQ(f.run->env.store->walk(f.manifestBodies()[0].member("walk")->member("walk_id")->asString())->kind, "delta");
    EXPECT_EQ(slept, 3600);
    EXPECT_TRUE(f.events("pass.held").empty());

    // Nothing is due and no file changed: the turn sends nothing and sleeps again.
    const auto requests = f.session->exchanges().size();
    loop.turn();
    EXPECT_EQ(f.session->exchanges().size(), requests);
    EXPECT_EQ(slept, 7200);

    // The platform's clock says the interval has passed: the next turn makes the timed pass.
    f.fakes.clock->advance(std::chrono::seconds(3600));
    loop.turn();
    EXPECT_EQ(f.manifestBodies().size(), 2u);
    EXPECT_EQ(slept, 10800);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// Uploads the pass leaves queued (the server refused their chunks) are sent by
// the drain beside the loop after the back-off, with no further turn, and the
// walk's freeze is asked for then.
TEST(AgentOverFakePlatform, UploadsThePassLeftQueuedAreSentBesideTheLoopWithoutAnotherTurn) {
    RunFixture f;
    f.file("Documents/a.txt", "alpha");
    f.file("Documents/b.txt", "beta");
    f.server->injectFault(R"({"route":"tus_patch","status":503,"code":"unavailable","count":2})");
    Agent agent(*f.run, f.run->platform);
    AgentLoopOperations ops = agent.loopOperations();
    ops.sleep = [](std::int64_t) {};
    AgentLoop loop(f.run->env.store, FileEventJournal(f.run->env.store, f.run->scope->plan.roots), 3600, f.run->env.log, ops);
    const auto queued = [&] {
        return f.run->env.store->queue({Tier::T1, Tier::T2, Tier::T3}, {EntryState::declared, EntryState::uploaded}, -1)
            .size();
    };

    loop.turn();
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(agent.sendableUploads(), 2);
    EXPECT_TRUE(f.session->exchangesTo("/snapshots").empty());

    // Only the drain runs from here on: no turn, no heartbeat.
    agent.uploads().start();
    ASSERT_TRUE(test::eventually([&] { return queued() == 0 && f.session->exchangesTo("/snapshots").size() == 1; },
                                 std::chrono::seconds(120)))
        << f.server->counts();
    EXPECT_EQ(agent.sendableUploads(), 0);
    EXPECT_EQ(f.manifestBodies().size(), 1u);
    agent.stop();
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

}  // namespace
}  // namespace orvo::collect
