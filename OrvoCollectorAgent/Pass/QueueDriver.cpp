#include "OrvoCollectorAgent/Pass/QueueDriver.h"

#include "OrvoCollectorAgent/Pass/AllowedTiers.h"
#include "OrvoCollectorAgent/Pass/FreezeRequests.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::pass {

void drainQueue(const PassEnvironment& env, const ScopeSetup& scope) noexcept {
    try {
        PauseFlags flags;
        try {
            flags = PauseController(env.store).flags();
        } catch (...) {
            logCaught(env.log, "queue.flags_unread");
            return;  // counted as the custodian's pause
        }
        if (!flags.isCollecting()) return;
        const std::set<Tier> allowed = allowedTiersNow(env, flags);
        if (scope.queueDrain) {
            const QueueDrain::Result result = scope.queueDrain->run(allowed, 10000);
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
        logCaught(env.log, "queue.drain_failed");
    }
}

}  // namespace orvo::pass
