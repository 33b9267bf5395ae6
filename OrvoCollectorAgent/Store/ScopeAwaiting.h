#pragma once

#include <cstdint>
#include <string>

namespace orvo {

// A scope the firm published that this device has not accepted yet: no pass
// runs until the custodian accepts it, whichever program met it first.
struct ScopeAwaiting {
    std::int64_t version = 0;
    std::string digest;
    bool operator==(const ScopeAwaiting&) const = default;
};

}  // namespace orvo
