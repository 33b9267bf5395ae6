#include "orvo_collect/AgentStartup.h"

#include "orvo_collect/CollectorExit.h"

namespace orvo::collect {

void runAgent(CollectorRun& run) {
    run.term().fail("the agent is not available in this build", 1);
}

}  // namespace orvo::collect
