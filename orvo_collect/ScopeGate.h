#pragma once
#include <cstdint>
#include <stdexcept>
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

// Why the gate reached no decision, for a caller that waits it out (the
// agent): what() says what failed in words for the custodian ("could not
// fetch the firm's scope: " and the server's failure, when known).
class ScopeUnavailableError : public std::runtime_error {
public:
    enum class Case {
        notFetched,       // the server refused the request or its answer could not be read
        notMatchingDigest,  // the scope document does not match its digest
        revoked,          // the firm revoked this computer (nothing is wiped yet)
        stopped,          // the program was told to stop as it fetched
    };
    ScopeUnavailableError(Case c, const std::string& words) : std::runtime_error(words), case_(c) {}
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// The gate for the agent (never asks): as passScopeGate, but a scope that
// cannot be fetched or verified, a revocation or a stop throws
// ScopeUnavailableError, and nothing ends the program or wipes the device.
ScopeDecision decideScope(CollectorRun& run);

// The pause in seconds before the agent fetches a scope again after
// `failures` failed fetches in a row: the client's back-off, at least 1 s.
std::int64_t scopeRetrySeconds(std::int64_t failures);

// The lines shown before the custodian is asked, each ending in a line feed:
// what the scope collects, its dates, what is never collected, the digest.
// A provider in `notFound` (its store is absent here) is marked so, and one
// in `notCollected` (this run's sources leave it out; "fs" for the folders).
std::string scopeText(const ScopeDocument& document, std::int64_t version, const std::string& digest,
                      const std::vector<std::string>& notFound = {},
                      const std::vector<std::string>& notCollected = {});

}  // namespace orvo::collect
