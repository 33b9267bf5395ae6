#pragma once

namespace orvo::pass {

// How a collection pass (or the sending of a walk) ended.
enum class PassOutcome {
    finished,          // it ran to its end
    stopped,           // it stopped early: held by a pause, failed, or told to stop
    revoked,           // the device is revoked; the caller wipes it
    identityMismatch,  // the server says this home or account is not the enrolled one; nothing more is sent
    chainElsewhere,    // the server's chain is another copy's of this state folder; nothing more is sent
};

}  // namespace orvo::pass
