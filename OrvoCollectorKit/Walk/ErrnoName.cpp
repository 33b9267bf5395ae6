#include "OrvoCollectorKit/Walk/ErrnoName.h"

#include <cstring>

namespace orvo::ErrnoName {

std::string name(std::int32_t value) {
    // glibc knows every symbol of the host; it answers the bare number for 0.
    if (value > 0) {
        if (const char* symbol = ::strerrorname_np(value); symbol != nullptr && symbol[0] == 'E') return symbol;
    }
    return "E" + std::to_string(value);
}

}  // namespace orvo::ErrnoName
