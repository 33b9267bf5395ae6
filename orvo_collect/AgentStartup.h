#pragma once
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// The background agent: its concurrent machinery, then the agent loop. Ends
// only by throwing CollectorExit (0 after a revocation wipe).
[[noreturn]] void runAgent(CollectorRun& run);

}  // namespace orvo::collect
