#pragma once
#include <cstddef>

namespace orvo::detail {

// How many slabs the blocks of JSON values have been carved from in this
// process so far (slabs are never given back): a look at the allocator's
// growth, for its tests.
std::size_t jsonSlabsMade() noexcept;

}  // namespace orvo::detail
