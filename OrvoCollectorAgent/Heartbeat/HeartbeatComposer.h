#pragma once
#include <chrono>
#include <memory>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatContext.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"

namespace orvo {

// Builds the heartbeat body from the store and the agent's context.
namespace HeartbeatComposer {

// While the custodian has paused collection, only the paused form leaves the
// Mac (device id, time, tool, state and the pending signed change). Otherwise
// the pause state, the queue per tier, the index, the last walk, conditions,
// permissions, counters and the unsent acknowledgements. Each store read holds
// the store's lock for that read only. Throws the store's errors, and JCSError
// when the pending pause-state record is damaged.
HeartbeatBody compose(const std::shared_ptr<CollectorStore>& store, const HeartbeatContext& context,
                      std::chrono::system_clock::time_point now);

}  // namespace HeartbeatComposer
}  // namespace orvo
