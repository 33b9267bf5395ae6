#pragma once

#include <string>

#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

// What the pass's steps ask of the moment: the time as text, and whether the
// custodian's collector has been revoked meanwhile.
namespace orvo::pass::passnow {

inline std::string nowText(const PassEnvironment& env) { return RFC3339::string(env.now()); }

// A store that cannot be read counts as not revoked: the server says so again.
// Asked before every upload, so it reads the one flag, not all the pause state.
// Revoked also when any answer of the run's client said so (the heartbeat
// stores the flag; an upload, a part or a freeze request only hears it).
inline bool revokedNow(const PassEnvironment& env) {
    if (env.client && env.client->revoked()) return true;
    try {
        return env.store->revoked();
    } catch (...) {
        logCaught(env.log, "pass.flags_unread");
        return false;
    }
}

}  // namespace orvo::pass::passnow
