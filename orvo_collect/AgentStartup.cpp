/*
 * Starts the agent's machinery for the run, then runs its loop.
 */
#include "orvo_collect/AgentStartup.h"

#include "orvo_collect/Agent.h"

namespace orvo::collect {

void runAgent(CollectorRun& run) {
    Agent agent(run, run.platform);
    agent.start();
    agent.runLoop();
}

}  // namespace orvo::collect
