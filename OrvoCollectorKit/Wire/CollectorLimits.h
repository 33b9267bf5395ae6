#pragma once
#include <cstdint>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The server's limits, as enrollment returns them. No defaults and no range
// checks: every value comes from the server.
struct CollectorLimits {
    std::int64_t maxManifestEntries = 0;
    std::int64_t maxManifestBytes = 0;
    std::int64_t maxObjectBytes = 0;
    std::int64_t t1MaxBytes = 0;
    std::int64_t t2MaxBytes = 0;

    JSONValue toJSON() const;
    static CollectorLimits fromJSON(const JSONValue& value);
    bool operator==(const CollectorLimits&) const = default;
};

}  // namespace orvo
