#pragma once
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// What the gate made of the scope the server sent.
struct ScopeDecision {
    ScopeBlock block;       // the chosen block (pending, else effective)
    bool accepted = false;  // false only when asking was not possible (interactive false)
};

// Fetches the scope, checks its document against its digest and, when the
// custodian's acceptance is needed, asks at the terminal (interactive) or logs
// scope.awaiting_ack and gives accepted false (the agent). An acceptance is
// acknowledged to the server before it is stored. Failures end the program
// with the gate's messages (CollectorExit).
ScopeDecision passScopeGate(CollectorRun& run, bool interactive);

}  // namespace orvo::collect
