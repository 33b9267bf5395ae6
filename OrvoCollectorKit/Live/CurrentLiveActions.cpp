/*
 * Holds a replaceable set of live collector actions under a lock and forwards each pause, scope
 * and priority question to whichever set is current at the time of the call.
 */
#include "OrvoCollectorKit/Live/CurrentLiveActions.h"

#include <stdexcept>

namespace orvo {

CurrentLiveActions::CurrentLiveActions(std::shared_ptr<LiveCollectorActions> actions) { replace(std::move(actions)); }

void CurrentLiveActions::replace(std::shared_ptr<LiveCollectorActions> actions) {
    // Null is refused here, and the constructor passes through replace too, so the forwarding
    // methods below can dereference current() without a check.
    if (!actions) throw std::invalid_argument("live actions are required");
    const std::lock_guard held(lock_);
    actions_ = std::move(actions);
}

std::shared_ptr<LiveCollectorActions> CurrentLiveActions::current() const {
    const std::lock_guard held(lock_);
    // Returning a copy of the shared pointer keeps that set alive for the caller even if replace
    // swaps it meanwhile.
    return actions_;
}

bool CurrentLiveActions::isPaused() { return current()->isPaused(); }

bool CurrentLiveActions::inScope(const LiveIndexHit& hit) { return current()->inScope(hit); }

std::optional<std::string> CurrentLiveActions::prioritise(const LiveIndexHit& hit) { return current()->prioritise(hit); }

}  // namespace orvo
