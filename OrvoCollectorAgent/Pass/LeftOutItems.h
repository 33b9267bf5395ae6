#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::collect {

// Lines naming the walked items left out for a reason the custodian can act
// on (too large for the firm's limits, unreadable): a few paths each, then how
// many more. Nothing when none was left out.
std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries);

}  // namespace orvo::collect
