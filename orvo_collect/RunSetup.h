#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// The plan's roots resolved and held to the collection root, in scope order.
std::vector<std::string> confineRoots(const WalkPlan& plan, const std::string& collectionRoot);

// The scope for an accepted block: its plan (roots held to the collection
// root), the sources in effect that it allows, the manifest builder naming
// this program, and the entry transfer and queue drain over `session`.
// Reads only what start-up fixed (the collection root, the sources in
// effect, the platform, the HTTP session and `run.env`).
std::shared_ptr<const ScopeSetup> setUpScope(const CollectorRun& run, const ScopeBlock& block);

// Puts the scope made for an accepted block in run.scope in place of the one
// before; makes the conditions probe on first use. Called once after the
// gate (the agent replaces the scope itself, under its lock).
void setUpRun(CollectorRun& run, const ScopeBlock& block);

// A pass whose outcome ends the program: the server said this home or
// account is not the enrolled one. Says so and ends with 1.
[[noreturn]] void endOnIdentityMismatch(const Terminal& terminal);

// What a copy of the state folder says once the firm's server took another
// copy's manifests as this device's (`stateFolder` is this copy's): that it
// does not collect, and how to collect from this folder.
std::string copyElsewhereWords(const std::string& stateFolder);

// A pass whose outcome ends the program: the server's chain is another
// copy's. Says so and ends with 1.
[[noreturn]] void endOnChainElsewhere(const CollectorRun& run);

// One "full" pass, then the end of the program: 0 when the pass finished or
// waits only for the device's conditions, 1 when a failure cut it short, or the wipe.
[[noreturn]] void runOneShot(CollectorRun& run);

// A one-shot run's indexing after its pass: at most the drain's budget, then
// the worker is ended; with --verbose says how many items were left.
void finishIndexing(CollectorRun& run);

// Rotates the device key and puts the new key and credential in use for every
// request, manifest, freeze and heartbeat from now on; throws when the
// rotation failed.
void rotateCredential(CollectorRun& run);

// Closes the store, wipes the device's collector state (the query log is
// kept), prints the revocation notice and ends the program with 0. The wipe
// leaves the word of the revocation beside the keyring items it removes, for
// a copy of the state folder that shares them; `learnedFromCopy` is that word
// when this wipe was learned from it (it is then taken away).
[[noreturn]] void wipeAfterRevoke(CollectorRun& run,
                                  const std::optional<DeviceIdentityStore::RevokedWord>& learnedFromCopy = std::nullopt);

}  // namespace orvo::collect
