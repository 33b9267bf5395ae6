#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// The plan's roots resolved and held to the collection root, in scope order.
std::vector<std::string> confineRoots(const WalkPlan& plan, const std::string& collectionRoot);

// The run's plan, sources, manifest builder, conditions probe, entry
// transfer and queue drain for the accepted scope block in run.scope.
// Called once after the gate, and again when the agent accepts a new scope.
void setUpRun(CollectorRun& run);

// Whether a queue drain stops before its next entry: the program was told to
// stop, or the device was revoked (or its flags cannot be read).
bool drainShouldStop(CollectorRun& run) noexcept;

// One "full" pass, then the end of the program: 0 when the pass finished or
// waits only for the device's conditions, 1 when a failure cut it short, or the wipe.
[[noreturn]] void runOneShot(CollectorRun& run);

// Closes the store, wipes the device's collector state (the query log is
// kept), prints the revocation notice and ends the program with 0.
[[noreturn]] void wipeAfterRevoke(CollectorRun& run);

}  // namespace orvo::collect
