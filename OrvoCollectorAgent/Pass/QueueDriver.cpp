/*
 * Drains the queue once for a pass or the agent. It reads the pause flags and works out which
 * tiers may move now. It runs the scope's queue drain with those tiers and logs what it moved. It
 * then asks for any freezes that are due, unless the drain could not record an upload's outcome.
 * earlierQueueLine turns a drain's result into the line a pass prints.
 */
#include "OrvoCollectorAgent/Pass/QueueDriver.h"

#include "OrvoCollectorAgent/Pass/AllowedTiers.h"
#include "OrvoCollectorAgent/Pass/FreezeRequests.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::pass {

void drainQueue(const PassEnvironment& env, const ScopeSetup& scope, bool sayTakenUp) noexcept {
    try {
        PauseFlags flags;
        try {
            flags = PauseController(env.store).flags();
        } catch (...) {
            logCaught(env.log, "queue.flags_unread");
            return;  // counted as the custodian's pause
        }
        // Any state that is not collecting returns before anything is uploaded or a freeze is
        // asked.
        if (!flags.isCollecting()) return;
        const std::set<Tier> allowed = allowedTiersNow(env, flags);
        // A scope without a drain still goes on to request freezes.
        if (scope.queueDrain) {
            const QueueDrain::Result result = scope.queueDrain->run(allowed, 10000);
            if (const auto line = sayTakenUp ? earlierQueueLine(result) : std::nullopt) env.output.printLine(*line);
            // Logged only when something moved or waits, so an empty drain leaves no log line.
            if (result.sent > 0 || result.waiting > 0)
                env.log.emit("queue.drained", {{"sent", CollectorLogValue::count(result.sent)},
                                               {"verified", CollectorLogValue::count(result.verified)},
                                               {"withheld", CollectorLogValue::count(result.withheld)},
                                               {"waiting", CollectorLogValue::count(result.waiting)},
                                               {"released", CollectorLogValue::count(result.released)}});
            // The queue did not take an upload's outcome: no freeze is asked over an entry it still lists.
            if (result.notRecorded) {
                env.log.emit("entry.not_recorded", {{"entry", CollectorLogValue::id(*result.notRecorded)}});
                return;
            }
        }
        requestFreeze(env);
    } catch (...) {
        // Failures from the drain or from requestFreeze are logged here and go no further, which
        // keeps the noexcept promise.
        logCaught(env.log, "queue.drain_failed");
    }
}

std::optional<std::string> earlierQueueLine(const QueueDrain::Result& drained) {
    // A drain that took nothing up, with sent at zero or below, says nothing.
    if (drained.sent <= 0) return std::nullopt;
    std::string line = "Left queued by an earlier walk: " + std::to_string(drained.sent) +
                       (drained.sent == 1 ? " item" : " items") + " taken up again, " +
                       std::to_string(drained.verified) + " verified by the server or already held by the firm";
    if (drained.withheld > 0) line += ", " + std::to_string(drained.withheld) + " left out";
    // Take sent 5, verified 3 and withheld 1: the line reads "5 items taken up again, 3 verified…,
    // 1 left out, 1 still queued."
    if (const std::int64_t queued = drained.sent - drained.verified - drained.withheld; queued > 0)
        line += ", " + std::to_string(queued) + " still queued";
    return line + ".";
}

}  // namespace orvo::pass
