#pragma once
#include <map>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// What one personal-data source returns for a walk: its entries in the order
// it produced them, and the staged content path of each entry whose content
// it staged (by entry id). An empty output has neither. Defined with the
// store, which records it, so that the sources above can hand it in.
struct SourceOutput {
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> contentRefs;

    bool operator==(const SourceOutput&) const = default;
};

}  // namespace orvo
