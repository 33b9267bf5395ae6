/*
 * Maps each AgentService::State to a fixed name spelled as its enumerator, without allocating or
 * throwing.
 */
#include "ORVO_Collector/AgentService.h"

namespace orvo {

std::string_view text(AgentService::State state) noexcept {
    switch (state) {
        case AgentService::State::running: return "running";
        case AgentService::State::notRegistered: return "notRegistered";
        case AgentService::State::stopped: return "stopped";
        case AgentService::State::needsApproval: return "needsApproval";
        case AgentService::State::notFound: return "notFound";
    }
    // Only a value outside the five enumerators gets here; it reads as notRegistered, the state
    // that also covers anything unmapped.
    return "notRegistered";
}

}  // namespace orvo
