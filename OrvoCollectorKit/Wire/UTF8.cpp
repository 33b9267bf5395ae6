/*
 * Repairs possibly ill-formed UTF-8 by keeping each well-formed sequence and writing one U+FFFD
 * per maximal ill-formed subpart.
 */
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::UTF8 {

std::string lossy(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (isValid(p, n)) return std::string(bytes);
    std::string out;
    out.reserve(n + 8);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t length = sequenceLength(p + i, n - i);
        if (length == 0) {
            out += replacementText;
            // Example: E0 80 gives two U+FFFD, because E0 needs A0-BF next, so each byte is its
            // own subpart.
            i += invalidLength(p + i, n - i);
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace orvo::UTF8
