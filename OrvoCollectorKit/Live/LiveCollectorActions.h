#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorKit/Live/LiveRecords.h"

namespace orvo {

// The collection side of live search, as the relay reaches it.
class LiveCollectorActions {
public:
    virtual ~LiveCollectorActions() = default;

    // True while collection is held on this device for any reason, and when
    // that cannot be told.
    virtual bool isPaused() = 0;
    virtual bool inScope(const LiveIndexHit& hit) = 0;
    // Moves the hit's item forward; the entry id when the server already
    // knows the entry. Throws when it cannot.
    virtual std::optional<std::string> prioritise(const LiveIndexHit& hit) = 0;
};

}  // namespace orvo
