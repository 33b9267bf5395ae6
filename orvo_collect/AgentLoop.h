#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorAgent/Pass/PassOutcome.h"
#include "orvo_collect/ScopeGate.h"

namespace orvo::collect {

// What the agent loop does with the world outside the store. The agent
// start-up hands in the real ones; tests hand in fakes.
struct AgentLoopOperations {
    // The wall clock (the platform's): unlike a monotonic clock it goes on
    // while the computer sleeps, so a pass is due after a long sleep.
    using Clock = std::chrono::system_clock;

    // One collection pass: kind, command id, plan (none: the default plan),
    // live query id.
    std::function<PassOutcome(const std::string&, const std::optional<std::string>&, const std::optional<WalkPlan>&,
                             const std::optional<std::string>&)>
        runPass;
    // Asks for what may move now to be uploaded, and for the freezes then
    // due: the agent's drain does it beside the loop (and goes on retrying
    // after the back-off), so this returns at once. Must not throw.
    std::function<void()> drainQueue;
    // Stops the agent's concurrent machinery, wipes the device after its
    // revocation and ends the program. Expected never to return.
    std::function<void()> wipe;
    // Rotates the device key and puts the new key and credential in use
    // everywhere; throws when the rotation failed.
    std::function<void()> rotate;
    // Fetches the scope again and runs the acceptance gate without asking
    // (it logs scope.awaiting_ack itself); throws when the scope cannot be
    // fetched or verified, and when the fetch heard a revocation (the loop
    // then wipes: it never wipes itself).
    std::function<ScopeDecision()> refreshScope;
    // The seconds to sleep after `failures` scope fetches failed in a row,
    // when shorter than the interval (none: the interval).
    std::function<std::int64_t(std::int64_t failures)> retryPause = {};
    // Takes an accepted scope block into use for every later pass.
    std::function<void(const ScopeBlock&)> adoptScope;
    // The plan of the scope in use, whose roots a re-walk replaces.
    std::function<WalkPlan()> defaultPlan;
    // Asks the heartbeat for a beat now, without waiting for it.
    std::function<void()> pokeHeartbeat;
    std::function<Clock::time_point()> now;
    // Sleeps for the interval or until poked.
    std::function<void(std::int64_t seconds)> sleep;
    // Whether the firm's command to fetch the scope arrived and was not taken
    // yet (a pass stops for it); none: never.
    std::function<bool()> scopeCommandWaits = {};
    // Called before the loop reads the firm's commands: a scope command among
    // them is taken, and only one that arrives later is announced again.
    std::function<void()> takeScopeCommand = {};
    // True once the agent was told to stop (SIGTERM, SIGINT); none: never.
    std::function<bool()> stopping;
    // True once any answer of the server said the device is revoked, before
    // the store's flag may say it; none: the store's flag alone.
    std::function<bool()> revokedHeard = {};
};

// The pass kind of a "walk" or "snapshot" action: "delta" only when the
// parameters are an object whose "kind" is exactly the string "delta".
std::string actionPassKind(const std::optional<JSONValue>& params);

// The background agent's loop: turn by turn it checks for revocation, carries
// out the actions the server queued, makes the timed pass or the re-walk that
// file events asked for, asks for the transfer queue to be drained, nudges the
// heartbeat and sleeps for the whole interval or until something pokes it.
// Uploads that a turn leaves waiting are not its concern: the drain beside
// the loop retries them, so no turn waits on a flaky network.
//
// Runs on one thread; other threads only poke its sleep or write the store,
// and the loop sees their changes at its next turn.
class AgentLoop {
public:
    AgentLoop(std::shared_ptr<CollectorStore> store, FileEventJournal journal, std::int64_t intervalSeconds,
              CollectorLog log, AgentLoopOperations operations);

    // One turn, ending with the sleep. Returns early when the wipe returned
    // (it never does in the program) or the agent is stopping: then no
    // further step begins, and an action cut short stays queued for the
    // next start.
    void turn();
    // Turns until the agent is stopping (then returns), or the wipe ends the
    // process.
    void run();

    // The scope block that waits for the custodian's acceptance; while one
    // waits (or the queue says one does), no pass runs.
    const std::optional<ScopeBlock>& awaitingScope() const noexcept { return awaitingScope_; }

private:
    bool stopping() const { return ops_.stopping && ops_.stopping(); }
    bool scopeCommandWaits() const { return ops_.scopeCommandWaits && ops_.scopeCommandWaits(); }
    bool revoked();
    // False when the turn must end (the wipe returned).
    bool handleActions(bool& ranPass);
    bool timedPassOrRewalk();
    // False when the turn must end (the wipe returned).
    bool checkAwaitedScope();
    // After a scope fetch failed (noted for this turn): false when it heard
    // a revocation, and the wipe (which returned) was called.
    bool scopeFetchFailed();
    void takeScope(const ScopeDecision& decision);
    bool passResult(PassOutcome outcome);

    std::shared_ptr<CollectorStore> store_;
    FileEventJournal journal_;
    std::int64_t interval_;
    CollectorLog log_;
    AgentLoopOperations ops_;
    std::optional<AgentLoopOperations::Clock::time_point> lastPass_;  // none: before the first timed pass
    std::optional<ScopeBlock> awaitingScope_;
    // The queue's word at this turn: a scope waits for the custodian (met by
    // this agent or by another program).
    bool queueAwaiting_ = false;
    // The accepted digest read at the last turn; none before the first.
    std::optional<std::optional<std::string>> seenAccepted_;
    // Turns in a row whose fetch of the scope failed: the next turn comes after the back-off.
    std::int64_t scopeFailures_ = 0;
    bool fetchFailed_ = false;  // on this turn
    // The queue's word asked for the scope and the fetch failed: asked again next turn.
    bool awaitedRefreshOwed_ = false;
};

}  // namespace orvo::collect
