#include "orvo_collect/AgentLoop.h"

#include <algorithm>

#include "OrvoCollectorAgent/Index/LiveQueryFreeze.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::collect {

std::string actionPassKind(const std::optional<JSONValue>& params) {
    if (params && params->isObject()) {
        const JSONValue* kind = params->member("kind");
        if (kind && kind->ifString() && *kind->ifString() == "delta") return "delta";
    }
    return "full";
}

AgentLoop::AgentLoop(std::shared_ptr<CollectorStore> store, FileEventJournal journal, std::int64_t intervalSeconds,
                     CollectorLog log, AgentLoopOperations operations)
    : store_(std::move(store)),
      journal_(std::move(journal)),
      interval_(intervalSeconds),
      log_(std::move(log)),
      ops_(std::move(operations)) {}

void AgentLoop::run() {
    while (!stopping()) turn();
}

void AgentLoop::turn() {
    if (stopping()) return;
    if (revoked()) {
        ops_.wipe();
        return;
    }
    fetchFailed_ = false;
    if (!checkAwaitedScope()) return;
    bool ranPass = false;
    if (!handleActions(ranPass)) return;
    // Every fetch still owed was asked for on this turn.
    scopeFailures_ = fetchFailed_ ? scopeFailures_ + 1 : 0;
    if (stopping()) return;
    // The firm's scope command that arrived during this turn is taken on the
    // next, at once: no pass runs under the scope it replaces.
    if (scopeCommandWaits()) return;
    // A scope that waits for acceptance holds every pass; the drain is still
    // asked for, and holds itself while the queue records a scope waiting.
    if (!ranPass && !awaitingScope_ && !queueAwaiting_ && !timedPassOrRewalk()) return;
    if (stopping()) return;
    ops_.drainQueue();
    ops_.pokeHeartbeat();
    if (stopping()) return;
    // A scope that could not be fetched is asked for again after the back-off, not a whole interval later.
    ops_.sleep(scopeFailures_ > 0 && ops_.retryPause ? std::min(interval_, ops_.retryPause(scopeFailures_))
                                                      : interval_);
}

bool AgentLoop::scopeFetchFailed() {
    if (!stopping()) logCaught(log_, "scope.refresh_failed");
    // Wiped by the operation that ends the agent's machinery first.
    if (revoked()) {
        ops_.wipe();
        return false;
    }
    fetchFailed_ = true;
    return true;
}

bool AgentLoop::revoked() {
    if (ops_.revokedHeard && ops_.revokedHeard()) return true;
    try {
        return PauseController(store_).flags().revoked;
    } catch (...) {
        // Unreadable flags: go on as if nothing were set; the passes hold themselves.
        logCaught(log_, "pause.flags_unreadable");
        return false;
    }
}

bool AgentLoop::passResult(PassOutcome outcome) {
    if (outcome == PassOutcome::revoked) {
        ops_.wipe();
        return false;
    }
    return true;
}

bool AgentLoop::handleActions(bool& ranPass) {
    std::vector<CollectorStore::PendingAction> actions;
    if (ops_.takeScopeCommand) ops_.takeScopeCommand();
    try {
        actions = store_->pendingActions();
    } catch (...) {
        logCaught(log_, "action.read_failed");
    }
    // The scope first: a walk the firm asked for runs under the scope it sent since.
    std::stable_partition(actions.begin(), actions.end(),
                          [](const CollectorStore::PendingAction& action) { return action.type == "scope"; });
    const auto remove = [this](const CollectorStore::PendingAction& action) {
        try {
            store_->removeAction(action.commandID);
        } catch (...) {
            // The action comes back next turn and runs again.
            logCaught(log_, "action.remove_failed");
        }
    };
    for (const auto& action : actions) {
        if (stopping()) return false;
        if (action.type == "walk" || action.type == "snapshot") {
            // Walks wait, in the store, until the new scope is accepted.
            if (awaitingScope_ || queueAwaiting_) continue;
            const bool snapshot = action.type == "snapshot";
            std::string kind = actionPassKind(action.params);
            std::optional<std::string> liveQueryID;
            if (snapshot) {
                liveQueryID = LiveQueryFreeze::liveQueryID(action.params);
                if (liveQueryID) kind = "live_query_freeze";
            }
            const PassOutcome result = ops_.runPass(
                kind, snapshot ? std::optional<std::string>(action.commandID) : std::nullopt, std::nullopt, liveQueryID);
            if (!passResult(result)) return false;
            // A pass cut short by a stop runs again at the next start.
            if (stopping()) return false;
            // Cut short for the firm's new scope: it runs again once that scope is taken.
            if (scopeCommandWaits()) return true;
            // Removed also when the pass was held: the firm asks again if it still wants it.
            remove(action);
            ranPass = true;
        } else if (action.type == "rotate") {
            try {
                ops_.rotate();
                log_.emit("credential.rotated");
            } catch (...) {
                // A rotation cut short by a stop is tried again at the next start.
                if (stopping()) return false;
                log_.emit("credential.rotate_failed");
            }
            remove(action);
        } else if (action.type == "scope") {
            ScopeDecision decision;
            try {
                decision = ops_.refreshScope();
            } catch (...) {
                // The scope could not be fetched or did not match its digest
                // (the gate said so); the scope in use stays, and the action
                // is tried again next turn.
                if (!scopeFetchFailed()) return false;
                continue;
            }
            takeScope(decision);
            remove(action);
        } else {
            log_.emit("action.deferred");
            remove(action);
        }
    }
    return true;
}

void AgentLoop::takeScope(const ScopeDecision& decision) {
    if (!decision.accepted) {
        awaitingScope_ = decision.block;
        return;
    }
    awaitingScope_.reset();
    queueAwaiting_ = false;
    ops_.adoptScope(decision.block);
    // A scope taken into use is walked on this turn or the next.
    lastPass_.reset();
}

bool AgentLoop::checkAwaitedScope() {
    // The queue says which scope waits and which was accepted, whichever
    // program met or accepted it (the application, the terminal, this agent).
    std::optional<std::string> acked;
    std::optional<ScopeAwaiting> waiting;
    try {
        acked = store_->acceptedScopeDigest();
        waiting = store_->scopeAwaiting();
    } catch (...) {
        logCaught(log_, "scope.ack_unreadable");
        return true;
    }
    const bool acceptedChanged = seenAccepted_ && *seenAccepted_ != acked;
    seenAccepted_ = acked;
    queueAwaiting_ = waiting.has_value();
    // Accepted once the queue holds its digest and no longer records it
    // waiting: the firm may ask again for the scope accepted before.
    const bool stillAwaited = waiting && awaitingScope_ && waiting->digest == awaitingScope_->digest;
    if (awaitingScope_ && acked == awaitingScope_->digest && !stillAwaited) {
        ScopeDecision accepted;
        accepted.block = *awaitingScope_;
        accepted.accepted = true;
        takeScope(accepted);
        awaitedRefreshOwed_ = false;
        return true;
    }
    // A scope another program met, or accepted, that this agent does not
    // hold: the server's answer says which to take or wait for.
    const bool metElsewhere = waiting && (!awaitingScope_ || waiting->digest != awaitingScope_->digest);
    if (!metElsewhere && !acceptedChanged && !awaitedRefreshOwed_) return true;
    ScopeDecision decision;
    try {
        decision = ops_.refreshScope();
    } catch (...) {
        // Passes stay held while the queue says a scope waits; tried again next turn.
        awaitedRefreshOwed_ = true;
        return scopeFetchFailed();
    }
    awaitedRefreshOwed_ = false;
    takeScope(decision);
    return true;
}

bool AgentLoop::timedPassOrRewalk() {
    // Both read before any pass, so that markRewalked can tell events that
    // arrive during the pass from those it covered.
    std::optional<RewalkPlan> plan;
    std::optional<std::uint64_t> lastEventID;
    try {
        plan = journal_.pendingPlan();
    } catch (...) {
        logCaught(log_, "fsevents.journal_unreadable");
    }
    try {
        lastEventID = journal_.lastEventID();
    } catch (...) {
        logCaught(log_, "fsevents.journal_unreadable");
    }

    const auto now = ops_.now();
    // A clock set back before the last pass makes the pass due rather than
    // holding passes until it catches up again.
    const double elapsed = lastPass_ ? std::chrono::duration<double>(now - *lastPass_).count() : 0;
    const bool due = !lastPass_ || elapsed < 0 || elapsed >= static_cast<double>(interval_);
    if (due) {
        const PassOutcome result = ops_.runPass("delta", std::nullopt, std::nullopt, std::nullopt);
        if (!passResult(result)) return false;
        // Cut short for the firm's new scope: made again once that scope is taken.
        if (scopeCommandWaits()) return true;
        lastPass_ = ops_.now();
        if (result == PassOutcome::finished && plan) {
            try {
                journal_.markRewalked(true, {}, lastEventID);
            } catch (...) {
                logCaught(log_, "fsevents.mark_failed");
            }
        }
        return true;
    }
    if (!plan) return true;

    log_.emit("fsevents.rewalk", {{"full", CollectorLogValue::count(plan->full ? 1 : 0)},
                                  {"roots", CollectorLogValue::count(static_cast<std::int64_t>(plan->roots.size()))}});
    std::optional<WalkPlan> walkPlan;
    if (!plan->full) {
        WalkPlan rewalk = ops_.defaultPlan();
        // Only folders inside the scope in use: a root recorded under an
        // earlier scope is not walked.
        std::vector<std::string> roots;
        for (const auto& root : plan->roots) {
            const bool inScope = std::any_of(rewalk.roots.begin(), rewalk.roots.end(), [&](const std::string& r) {
                return RewalkPlan::contains(RewalkPlan::trimmed(r), root);
            });
            if (inScope) roots.push_back(root);
        }
        if (roots.empty()) {
            try {
                journal_.markRewalked(false, plan->roots, lastEventID);
            } catch (...) {
                logCaught(log_, "fsevents.mark_failed");
            }
            return true;
        }
        rewalk.roots = std::move(roots);
        walkPlan = std::move(rewalk);
    }
    const PassOutcome result = ops_.runPass("delta", std::nullopt, walkPlan, std::nullopt);
    if (!passResult(result)) return false;
    if (result == PassOutcome::finished) {
        try {
            journal_.markRewalked(plan->full, plan->roots, lastEventID);
        } catch (...) {
            logCaught(log_, "fsevents.mark_failed");
        }
    }
    return true;
}

}  // namespace orvo::collect
