#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::pass {

// What the last collection pass left undone, so the caller (a one-shot run,
// the agent) can tell a finished collection from one that only stopped.
struct PassReport {
    bool walkSent = false;              // every manifest part of the pass's walk was accepted
    bool walkFrozen = false;            // its freeze was requested
    std::int64_t partsSent = 0;         // parts of the walk the server has taken
    std::int64_t partsTotal = 0;
    std::int64_t waitingForTier = 0;    // needed items whose tier may not move now
    std::int64_t leftQueued = 0;        // needed items that met a passing failure and stay queued
    std::int64_t unconfirmed = 0;       // of those, items sent whose completion the server did not answer
    std::int64_t walksNotFrozen = 0;    // completed walks (this one included) with no freeze requested
    bool revoked = false;               // the pass stopped because the device was revoked
    bool sending = false;               // the pass reached the sending of a walk
    bool walkFailed = false;            // the walk itself could not be made (store or walker failed)
    std::vector<std::string> stillToSend;  // the lines that said what is still to send and why
    // Kinds the firm's scope names that this pass's sources left out.
    std::vector<std::string> kindsNotCollected;

    // The walk is frozen and nothing of it waits for a later pass. A pass held
    // by a pause has sent nothing: neither complete nor stopped by a failure.
    bool complete() const noexcept { return walkSent && walkFrozen && waitingForTier == 0 && leftQueued == 0; }
    // Something stopped the pass short that is not a wait for the device's
    // conditions: an unreachable or refusing server, a store that failed.
    bool stoppedByFailure() const noexcept {
        if (walkFailed) return true;
        return sending && !revoked && (!walkSent || leftQueued > 0 || (!walkFrozen && waitingForTier == 0));
    }
};

}  // namespace orvo::pass
