#pragma once
#include <cstdint>
#include <string>

namespace orvo {

// Item-level failures travel as errno names ("EACCES", "ENOENT", "ELOOP", ...),
// taken from the host's own errno symbols.
namespace ErrnoName {

// The symbolic name of a host errno value; a value without one gives "E" and
// the value in decimal ("E0", "E-1", "E4095").
std::string name(std::int32_t value);

}  // namespace ErrnoName

}  // namespace orvo
