#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// What the gate made of the scope the server sent.
struct ScopeDecision {
    ScopeBlock block;       // the chosen block (pending, else effective)
    bool accepted = false;  // false only when asking was not possible (interactive false)
    bool acceptedNow = false;  // the custodian accepted it in this run
};

// Fetches the scope, checks its document against its digest and, when the
// custodian's acceptance is needed, asks at the terminal (interactive) or logs
// scope.awaiting_ack and gives accepted false (the agent). A scope that needs
// the acceptance is recorded in the queue as waiting until one. An acceptance is
// acknowledged to the server before it is stored; the caller sets the run up
// for an accepted block (setUpRun). Failures end the program with the gate's messages
// (CollectorExit).
ScopeDecision passScopeGate(CollectorRun& run, bool interactive);

// The lines shown before the custodian is asked, each ending in a line feed:
// what the scope collects, its dates, what is never collected, the digest.
// A provider in `notFound` (its store is absent here) is marked so, and one
// in `notCollected` (this run's sources leave it out; "fs" for the folders).
std::string scopeText(const ScopeDocument& document, std::int64_t version, const std::string& digest,
                      const std::vector<std::string>& notFound = {},
                      const std::vector<std::string>& notCollected = {});

}  // namespace orvo::collect
