/*
 * Turns an Apple reference-date value into RFC 3339 text, splitting nanosecond-scale values into
 * seconds and a non-negative remainder.
 */
#include "OrvoCollectorAgent/Sources/AppleEpoch.h"

#include <limits>

#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::AppleEpoch {

std::optional<std::string> rfc3339(std::int64_t value) {
    if (value == 0) return std::nullopt;
    std::int64_t seconds = value;
    std::int64_t nanoseconds = 0;
    // |value| >= threshold, written so that INT64_MIN needs no negation.
    if (value >= nanosecondThreshold || value <= -nanosecondThreshold) {
        seconds = value / 1000000000;
        nanoseconds = value % 1000000000;
        // Division truncates toward zero: -1,000,000,000,500 gives -1000 s and -500 ns, which
        // becomes -1001 s and 999,999,500 ns.
        if (nanoseconds < 0) {
            seconds -= 1;
            nanoseconds += 1000000000;
        }
    }
    // Keeps the addition of the offset from overflowing.
    if (seconds > std::numeric_limits<std::int64_t>::max() - unixOffset) return std::nullopt;
    return RFC3339::format(seconds + unixOffset, nanoseconds);
}

}  // namespace orvo::AppleEpoch
