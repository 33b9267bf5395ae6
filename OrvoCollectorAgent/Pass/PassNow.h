#pragma once

#include <string>

#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

// What the pass's steps ask of the moment: the time as text, and whether the
// custodian's collector has been revoked meanwhile.
namespace orvo::collect::passnow {

inline std::string nowText(const PassEnvironment& run) { return RFC3339::string(run.now()); }

// A store that cannot be read counts as not revoked: the server says so again.
// Asked before every upload, so it reads the one flag, not all the pause state.
inline bool revokedNow(const PassEnvironment& run) {
    try {
        CollectorStore::Lock held(run.store->lock());
        return PauseFlags::flagValue(run.store->metaValueLocked(held, PauseFlags::revokedKey));
    } catch (...) {
        return false;
    }
}

}  // namespace orvo::collect::passnow
