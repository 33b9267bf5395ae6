// The agent loop's turns over a real queue store, with passes, drains, the
// heartbeat, the clock and the sleep replaced by fakes that record each call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "orvo_collect/AgentLoop.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

using namespace std::chrono_literals;

struct PassCall {
    std::string kind;
    std::optional<std::string> commandID;
    std::optional<std::vector<std::string>> roots;  // none: the default plan
    std::optional<std::string> liveQueryID;
    bool operator==(const PassCall&) const = default;
};

class AgentLoopTest : public ::testing::Test {
protected:
    static constexpr std::int64_t interval = 900;
    const std::string docs = "/home/c/Documents";
    const std::string desk = "/home/c/Desktop";

    void SetUp() override { makeLoop(); }

    void makeLoop() {
        AgentLoopOperations ops;
        ops.runPass = [this](const std::string& kind, const std::optional<std::string>& commandID,
                             const std::optional<WalkPlan>& plan, const std::optional<std::string>& liveQueryID) {
            passes.push_back({kind, commandID, plan ? std::optional(plan->roots) : std::nullopt, liveQueryID});
            calls.push_back("pass");
            if (duringPass) duringPass();
            return passResult;
        };
        ops.drainQueue = [this] { calls.push_back("drain"); };
        ops.wipe = [this] { calls.push_back("wipe"); };
        ops.rotate = [this] {
            calls.push_back("rotate");
            if (stopDuringRotate) stopped = true;
            if (rotateFails) throw std::runtime_error("refused");
        };
        ops.refreshScope = [this] {
            calls.push_back("scope");
            if (revokeAtFetch) revokedHeard = true;
            if (!scopeAnswer) throw std::runtime_error("could not fetch the scope");
            return *scopeAnswer;
        };
        ops.retryPause = [](std::int64_t failures) { return 10 * failures; };
        ops.revokedHeard = [this] { return revokedHeard; };
        ops.adoptScope = [this](const ScopeBlock& block) {
            calls.push_back("adopt");
            adopted.push_back(block);
        };
        ops.defaultPlan = [this] {
            WalkPlan plan;
            plan.home = "/home/c";
            plan.roots = {docs, desk};
            return plan;
        };
        ops.pokeHeartbeat = [this] { calls.push_back("heartbeat"); };
        ops.now = [this] { return clock; };
        ops.sleep = [this](std::int64_t seconds) {
            calls.push_back("sleep " + std::to_string(seconds));
        };
        ops.stopping = [this] { return stopped; };
        ops.scopeCommandWaits = [this] { return scopeNews; };
        ops.takeScopeCommand = [this] { scopeNews = false; };
        loop = std::make_unique<AgentLoop>(store, journal, interval, CollectorLog(log.sink()), std::move(ops));
    }

    // One turn, with the calls and passes of that turn only.
    void turn() {
        calls.clear();
        passes.clear();
        loop->turn();
    }

    void enqueue(const std::string& id, const std::string& type, const std::optional<std::string>& params = {}) {
        store->enqueueAction(id, type, params ? std::optional(JCS::parse(*params)) : std::nullopt,
                             "2026-01-01T00:00:0" + std::to_string(received++) + ".000Z");
    }

    std::vector<std::string> pendingIDs() {
        std::vector<std::string> ids;
        for (const auto& a : store->pendingActions()) ids.push_back(a.commandID);
        return ids;
    }

    FileChange dirEvent(const std::string& path, std::uint64_t id) {
        return FileChange{path, FileEventFlags::itemIsDir, id};
    }

    bool logged(const std::string& line) const {
        const auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::TempDir dir;
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>((dir / "queue.sqlite").string());
    FileEventJournal journal{store, {docs, desk}};
    CapturingLogSink log;
    std::unique_ptr<AgentLoop> loop;

    AgentLoopOperations::Clock::time_point clock{std::chrono::hours(1000)};
    PassOutcome passResult = PassOutcome::finished;
    std::function<void()> duringPass;
    bool rotateFails = false;
    bool stopped = false;
    bool stopDuringRotate = false;
    bool revokeAtFetch = false;  // the scope's fetch hears that the firm revoked this computer
    bool revokedHeard = false;
    bool scopeNews = false;  // the heartbeat heard the firm's scope command, not taken yet
    std::optional<ScopeDecision> scopeAnswer;
    std::vector<ScopeBlock> adopted;
    std::vector<std::string> calls;
    std::vector<PassCall> passes;
    int received = 0;
};

const std::vector<std::string> quietTurn = {"drain", "heartbeat", "sleep 900"};
const std::vector<std::string> passTurn = {"pass", "drain", "heartbeat", "sleep 900"};

TEST_F(AgentLoopTest, TimedDeltaPassOnTheFirstTurnAndAgainOnceTheIntervalHasPassed) {
    turn();
    EXPECT_EQ(calls, passTurn);
    EXPECT_EQ(passes, (std::vector<PassCall>{{"delta", std::nullopt, std::nullopt, std::nullopt}}));

    // Woken early: the interval has not passed since that pass, so the turn only drains.
    clock += 899s;
    turn();
    EXPECT_EQ(calls, quietTurn);

    clock += 1s;
    turn();
    EXPECT_EQ(calls, passTurn);

    // A pass that stopped early (held, or failed) still counts as the timed pass.
    passResult = PassOutcome::stopped;
    clock += 900s;
    turn();
    EXPECT_EQ(calls, passTurn);
    clock += 899s;
    turn();
    EXPECT_EQ(calls, quietTurn);
}

TEST_F(AgentLoopTest, AClockSetBackBeforeTheLastPassMakesThePassDue) {
    turn();
    EXPECT_EQ(calls, passTurn);
    // Set back by hand or by a time sync: the loop does not wait for the
    // clock to catch up with the last pass.
    clock -= 3600s;
    turn();
    EXPECT_EQ(calls, passTurn);
    clock += 1s;
    turn();
    EXPECT_EQ(calls, quietTurn);
}

TEST_F(AgentLoopTest, WalkActionsRunAPassOfTheKindTheirParametersGive) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {R"({"kind":"delta"})", "delta"},
        {R"({"kind":"DELTA"})", "full"},
        {R"({"kind":5})", "full"},
        {R"({"kind":"full"})", "full"},
        {R"({"kind":"weekly","roots":["/etc"]})", "full"},
        {R"({})", "full"},
        {R"("delta")", "full"},
        {std::nullopt, "full"},
    };
    int n = 0;
    for (const auto& [params, kind] : cases) {
        const std::string id = "walk-" + std::to_string(n++);
        enqueue(id, "walk", params);
        turn();
        // The walk's pass takes the place of the timed pass (due on the first turn).
        EXPECT_EQ(calls, passTurn) << params.value_or("none");
        EXPECT_EQ(passes, (std::vector<PassCall>{{kind, std::nullopt, std::nullopt, std::nullopt}}))
            << params.value_or("none");
        EXPECT_TRUE(pendingIDs().empty());
    }
}

TEST_F(AgentLoopTest, SnapshotActionsCarryTheirCommandIDAndTheLiveQuery) {
    enqueue("snap-1", "snapshot", R"({"kind":"live_query_freeze","live_query_id":"lq-7"})");
    enqueue("snap-2", "snapshot", R"({"kind":"delta"})");
    enqueue("snap-3", "snapshot", R"({"kind":"live_query_freeze","live_query_id":7})");
    enqueue("snap-4", "snapshot");
    turn();
    EXPECT_EQ(passes, (std::vector<PassCall>{
                          {"live_query_freeze", "snap-1", std::nullopt, "lq-7"},
                          {"delta", "snap-2", std::nullopt, std::nullopt},
                          {"full", "snap-3", std::nullopt, std::nullopt},
                          {"full", "snap-4", std::nullopt, std::nullopt},
                      }));
    EXPECT_TRUE(pendingIDs().empty());
}

TEST_F(AgentLoopTest, TwoWalksRunOneAfterTheOtherAndHeldPassesRemoveTheirActions) {
    passResult = PassOutcome::stopped;  // held by a pause
    enqueue("w-1", "walk");
    enqueue("w-2", "walk", R"({"kind":"delta"})");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"pass", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(passes[0].kind, "full");
    EXPECT_EQ(passes[1].kind, "delta");
    EXPECT_TRUE(pendingIDs().empty());

    // No timed pass has been made yet, so the next turn makes it.
    turn();
    EXPECT_EQ(calls, passTurn);
}

TEST_F(AgentLoopTest, UnknownActionsAreDeferredAndDroppedWithoutAPass) {
    turn();  // the first timed pass
    enqueue("x-1", "freeze_now");
    enqueue("x-2", "Walk");
    turn();
    EXPECT_EQ(calls, quietTurn);
    EXPECT_TRUE(pendingIDs().empty());
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "action.deferred"), 2);
}

TEST_F(AgentLoopTest, RotationIsLoggedAndRemovedWhetherOrNotItSucceeds) {
    turn();
    enqueue("r-1", "rotate");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"rotate", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(logged("credential.rotated"));
    EXPECT_TRUE(pendingIDs().empty());

    rotateFails = true;
    enqueue("r-2", "rotate");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"rotate", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(logged("credential.rotate_failed"));
    EXPECT_TRUE(pendingIDs().empty());
}

// Told to stop (SIGTERM) during a walk the server asked for: nothing more
// begins, the loop returns, and the walk stays queued for the next start.
TEST_F(AgentLoopTest, AStopDuringAPassEndsTheLoopAndKeepsTheActionQueued) {
    turn();
    enqueue("w-1", "walk");
    enqueue("w-2", "walk");
    duringPass = [this] { stopped = true; };
    calls.clear();
    loop->run();
    EXPECT_EQ(calls, (std::vector<std::string>{"pass"}));
    EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"w-1", "w-2"}));

    // Stopped before a turn: nothing at all runs.
    turn();
    EXPECT_TRUE(calls.empty());
}

// A rotation cut short by the stop is neither logged as failed nor dropped.
TEST_F(AgentLoopTest, ARotationCutShortByAStopStaysQueued) {
    turn();
    enqueue("r-1", "rotate");
    rotateFails = true;
    stopDuringRotate = true;
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"rotate"}));
    EXPECT_FALSE(logged("credential.rotate_failed"));
    EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"r-1"}));

    // Started again, the rotation is still there and is carried out.
    stopped = stopDuringRotate = rotateFails = false;
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"rotate", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(pendingIDs().empty());
}

TEST_F(AgentLoopTest, RevocationWipesBeforeAnythingElse) {
    enqueue("w-1", "walk");
    store->markRevoked();
    turn();
    EXPECT_EQ(calls, std::vector<std::string>{"wipe"});

    // A pass that finds the device revoked ends the turn with the wipe too.
    store->setPauseFlag(CollectorStore::PauseFlag::revoked, false);
    passResult = PassOutcome::revoked;
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"pass", "wipe"}));
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"pass", "wipe"})) << "the walk's pass: the timed one never ran";
}

TEST_F(AgentLoopTest, ATimedPassClearsAPendingPlanOnlyWhenNoEventArrivedMeanwhile) {
    journal.record({FileChange{docs, FileEventFlags::kernelDropped, 10}});
    ASSERT_EQ(journal.pendingPlan(), (RewalkPlan{true, {}}));
    turn();
    EXPECT_EQ(passes, (std::vector<PassCall>{{"delta", std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);

    // An event recorded while the timed pass runs keeps the plan for later.
    journal.record({FileChange{docs, FileEventFlags::kernelDropped, 11}});
    duringPass = [&] { journal.record({dirEvent(desk + "/new", 12)}); };
    clock += 900s;
    turn();  // the interval has passed: the timed pass again
    EXPECT_EQ(calls, passTurn);
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{true, {}}));

    // A timed pass that stops early leaves the plan too.
    duringPass = nullptr;
    passResult = PassOutcome::stopped;
    clock += 900s;
    turn();
    EXPECT_EQ(calls, passTurn);
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{true, {}}));
}

TEST_F(AgentLoopTest, FileEventsBetweenTimedPassesAreRewalkedByTheirRoots) {
    turn();  // the first timed pass
    journal.record({dirEvent(docs + "/a", 1), dirEvent(desk + "/b", 2)});
    turn();
    EXPECT_TRUE(logged("fsevents.rewalk full=0 roots=2"));
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0], (PassCall{"delta", std::nullopt, std::vector<std::string>{desk + "/b", docs + "/a"},
                                   std::nullopt}));
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);

    // A folder whose event arrives during the re-walk, outside what it covers, stays.
    journal.record({dirEvent(docs + "/c", 3)});
    duringPass = [&] { journal.record({dirEvent(desk + "/d", 4)}); };
    turn();
    EXPECT_EQ(passes[0].roots, std::vector<std::string>{docs + "/c"});
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{false, {desk + "/d"}}));

    // A re-walk that stops early leaves its plan pending and does not count as the timed pass.
    duringPass = nullptr;
    passResult = PassOutcome::stopped;
    turn();
    EXPECT_EQ(passes[0].roots, std::vector<std::string>{desk + "/d"});
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{false, {desk + "/d"}}));

    // A full plan re-walks the default plan.
    passResult = PassOutcome::finished;
    journal.record({FileChange{docs, FileEventFlags::userDropped, 5}});
    turn();
    EXPECT_TRUE(logged("fsevents.rewalk full=1 roots=0"));
    EXPECT_EQ(passes, (std::vector<PassCall>{{"delta", std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);
}

TEST_F(AgentLoopTest, RootsOutsideTheScopeInUseAreNeverWalked) {
    turn();
    // Left over from an earlier scope: /home/c/Old is no root of the plan in use.
    const FileEventJournal oldScope(store, {"/home/c/Old", docs});
    oldScope.record({dirEvent("/home/c/Old/x", 1), dirEvent(docs + "/y", 2)});
    turn();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].roots, std::vector<std::string>{docs + "/y"});
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);

    oldScope.record({dirEvent("/home/c/Old/z", 3)});
    turn();
    EXPECT_EQ(calls, quietTurn);
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);
}

TEST_F(AgentLoopTest, ActionPassesTakeThePlaceOfTheTimedPassAndTheRewalk) {
    journal.record({dirEvent(docs + "/a", 1)});
    enqueue("w-1", "walk");
    turn();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].kind, "full");
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{false, {docs + "/a"}}));
    // The timed pass comes next turn and clears the plan.
    turn();
    EXPECT_EQ(passes, (std::vector<PassCall>{{"delta", std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);
}

TEST_F(AgentLoopTest, ANewScopeIsTakenIntoUseOnlyOnceAccepted) {
    turn();
    ScopeBlock block;
    block.version = 2;
    block.digest = std::string(64, 'b');
    scopeAnswer = ScopeDecision{block, false};
    enqueue("s-1", "scope");
    enqueue("w-1", "walk");
    turn();
    // Awaiting acceptance: no pass at all, the walk waits in the store, the drain is still asked for.
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(pendingIDs(), std::vector<std::string>{"w-1"});
    ASSERT_TRUE(loop->awaitingScope());
    EXPECT_EQ(loop->awaitingScope()->version, 2);

    // The interval has passed, but no timed pass runs either.
    clock += 900s;
    turn();
    EXPECT_EQ(calls, quietTurn);

    // Another digest accepted is not this scope's: the server is asked again
    // which scope is in force, and this one still waits.
    store->setAcceptedScopeDigest(std::string(64, 'c'));
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
    turn();
    EXPECT_EQ(calls, quietTurn);

    // Accepted (by the application): taken into use, then the waiting walk runs.
    store->setAcceptedScopeDigest(block.digest);
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(adopted, std::vector<ScopeBlock>{block});
    EXPECT_EQ(passes[0].kind, "full");
    EXPECT_TRUE(pendingIDs().empty());
    EXPECT_FALSE(loop->awaitingScope());
    // And the new scope gets its timed pass.
    turn();
    EXPECT_EQ(calls, passTurn);
}

// The firm asks again for the scope accepted before: the queue records it
// waiting though its digest is the accepted one, and no pass runs until the
// custodian accepts it once more.
TEST_F(AgentLoopTest, TheScopeAcceptedBeforeAskedForAgainHoldsThePassesUntilAcceptedAgain) {
    ScopeBlock block;
    block.version = 1;
    block.digest = std::string(64, 'a');
    store->recordScopeAcceptance(block.digest, {docs});
    turn();
    EXPECT_EQ(calls, passTurn);
    // As the gate leaves it (met here or by the application): recorded waiting, not accepted.
    store->recordScopeAwaiting({1, block.digest});
    scopeAnswer = ScopeDecision{block, false};
    enqueue("w-1", "walk");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
    clock += 900s;
    turn();
    EXPECT_EQ(calls, quietTurn);
    EXPECT_EQ(pendingIDs(), std::vector<std::string>{"w-1"});
    ASSERT_TRUE(loop->awaitingScope());

    // Accepted again: the queue no longer records it waiting.
    store->recordScopeAcceptance(block.digest, {docs});
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(pendingIDs().empty());
}

// The firm's scope command heard during a pass (which stops for it) is taken
// on the very next turn, before any pass or sleep; a walk the firm asked for
// waits for it and runs under the scope it brings.
TEST_F(AgentLoopTest, AScopeCommandHeardDuringAPassIsTakenAtOnce) {
    ScopeBlock block;
    block.version = 2;
    block.digest = std::string(64, 'b');
    scopeAnswer = ScopeDecision{block, true};
    enqueue("w-1", "walk");
    duringPass = [this] {
        duringPass = nullptr;
        enqueue("s-1", "scope");
        scopeNews = true;
        passResult = PassOutcome::stopped;
    };
    turn();
    EXPECT_EQ(calls, std::vector<std::string>{"pass"});
    EXPECT_EQ(pendingIDs(), (std::vector<std::string>{"w-1", "s-1"}));
    passResult = PassOutcome::finished;
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(adopted, std::vector<ScopeBlock>{block});
    EXPECT_TRUE(pendingIDs().empty());
    EXPECT_FALSE(scopeNews);
}

// The queue says a scope waits, whichever program met it: the agent holds
// its passes, asks the server for it, and takes it once it is accepted
// (here by another program, which clears the waiting scope with it).
TEST_F(AgentLoopTest, AScopeAnotherProgramMetHoldsThePassesUntilItIsAccepted) {
    turn();
    ScopeBlock block;
    block.version = 2;
    block.digest = std::string(64, 'b');
    store->recordScopeAwaiting({2, block.digest});
    clock += 900s;
    // Asking fails: the passes are held all the same, and it is asked again after the back-off.
    enqueue("w-1", "walk");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 10"}));
    EXPECT_EQ(pendingIDs(), std::vector<std::string>{"w-1"});
    scopeAnswer = ScopeDecision{block, false};
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
    ASSERT_TRUE(loop->awaitingScope());
    // Held, and not asked again while the same scope waits.
    turn();
    EXPECT_EQ(calls, quietTurn);

    store->recordScopeAcceptance(block.digest, {docs});
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(adopted, std::vector<ScopeBlock>{block});
    EXPECT_TRUE(pendingIDs().empty());
}

// A scope accepted by another program before this agent met it: the agent
// asks the server and takes it into use.
TEST_F(AgentLoopTest, AScopeAcceptedElsewhereIsTakenIntoUse) {
    store->recordScopeAcceptance(std::string(64, 'a'), {docs});
    turn();
    EXPECT_EQ(calls, passTurn);
    ScopeBlock block;
    block.version = 2;
    block.digest = std::string(64, 'b');
    scopeAnswer = ScopeDecision{block, true};
    store->recordScopeAcceptance(block.digest, {docs, desk});
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_EQ(adopted, std::vector<ScopeBlock>{block});
}

TEST_F(AgentLoopTest, AnAcceptedScopeIsTakenIntoUseAndWalkedAtOnce) {
    turn();
    ScopeBlock block;
    block.version = 3;
    block.digest = std::string(64, 'd');
    scopeAnswer = ScopeDecision{block, true};
    enqueue("s-1", "scope");
    // The interval has not passed, yet the new scope is walked.
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "adopt", "pass", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(pendingIDs().empty());
    EXPECT_FALSE(logged("action.deferred"));
}

// Asked for again after the back-off, not a whole interval later, whether a
// scope command or the queue's word asked for it; the interval again once
// it was fetched.
TEST_F(AgentLoopTest, AScopeThatCannotBeFetchedIsTriedAgainAfterTheBackOff) {
    turn();
    enqueue("s-1", "scope");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 10"}));
    EXPECT_EQ(pendingIDs(), std::vector<std::string>{"s-1"});
    EXPECT_FALSE(loop->awaitingScope());
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 20"}));
    ScopeBlock block;
    block.version = 2;
    block.digest = std::string(64, 'b');
    scopeAnswer = ScopeDecision{block, false};
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
    EXPECT_TRUE(pendingIDs().empty());

    // Another program met a newer scope: the fetch that fails is asked again at the next turn.
    scopeAnswer.reset();
    store->recordScopeAwaiting({3, std::string(64, 'c')});
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 10"}));
    scopeAnswer = ScopeDecision{block, false};
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "drain", "heartbeat", "sleep 900"}));
}

// A fetch that heard the firm's revocation: the loop wipes at once, through
// the wipe that ends the agent's machinery first, and takes no further step.
TEST_F(AgentLoopTest, ARevocationHeardAtTheScopesFetchWipesAtOnce) {
    turn();
    revokeAtFetch = true;
    enqueue("s-1", "scope");
    enqueue("w-1", "walk");
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "wipe"}));

    revokedHeard = false;
    store->recordScopeAwaiting({2, std::string(64, 'b')});
    turn();
    EXPECT_EQ(calls, (std::vector<std::string>{"scope", "wipe"}));
}

TEST_F(AgentLoopTest, AnUnreadableStoreNeitherStopsTheLoopNorWipes) {
    turn();
    store->close();
    log.clear();
    turn();
    EXPECT_EQ(calls, quietTurn);
    // Each read that failed is told, by its kind.
    for (const char* line : {"pause.flags_unreadable failure=runtime_error", "action.read_failed failure=runtime_error",
                             "fsevents.journal_unreadable failure=runtime_error"})
        EXPECT_TRUE(logged(line)) << line;
    clock += 900s;
    turn();
    EXPECT_EQ(calls, passTurn);
}

}  // namespace
}  // namespace orvo::collect
