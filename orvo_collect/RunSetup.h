#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// The plan's roots resolved and held to the collection root, in scope order.
std::vector<std::string> confineRoots(const WalkPlan& plan, const std::string& collectionRoot);

// Makes the scope in use for an accepted block (plan, sources, manifest
// builder, entry transfer, queue drain) and puts it in run.scope in place of
// the one before; makes the conditions probe on first use. Called once after
// the gate, and again when the agent accepts a new scope.
void setUpRun(CollectorRun& run, const ScopeBlock& block);

// Whether a queue drain stops before its next entry: the program was told to
// stop, or the device was revoked (or its flags cannot be read).
bool drainShouldStop(const CancellationToken& cancellation, const std::shared_ptr<CollectorStore>& store) noexcept;

// A pass whose outcome ends the program: the server said this home or
// account is not the enrolled one. Says so and ends with 1.
[[noreturn]] void endOnIdentityMismatch(const Terminal& terminal);

// One "full" pass, then the end of the program: 0 when the pass finished or
// waits only for the device's conditions, 1 when a failure cut it short, or the wipe.
[[noreturn]] void runOneShot(CollectorRun& run);

// Closes the store, wipes the device's collector state (the query log is
// kept), prints the revocation notice and ends the program with 0.
[[noreturn]] void wipeAfterRevoke(CollectorRun& run);

}  // namespace orvo::collect
