#pragma once
#include <cstdint>
#include <string>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// How many searches the firm has run on this computer: the "received" entries of
// the local query log (one canonical JSON object per line). Lines that are not
// JSON objects, or carry another event, do not count; a missing or unreadable
// file counts 0. Reads the whole file.
std::int64_t countReceivedSearches(const std::string& path, const CollectorLog& log = {}) noexcept;

}  // namespace orvo
