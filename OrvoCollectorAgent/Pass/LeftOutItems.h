#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::collect {

// Lines naming the walked items left out for a reason the custodian can act
// on (too large for the firm's limits, unreadable): a few paths each, then how
// many more. Nothing when none was left out.
std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries);

// The same told the entries one at a time, in walk order, keeping only the
// paths it names and the counts.
class LeftOutTally {
public:
    void add(const ManifestEntry& entry);
    std::vector<std::string> lines() const;

private:
    struct Reason {
        std::vector<std::string> paths;
        std::size_t count = 0;
    };
    std::array<Reason, 2> reasons_;
};

}  // namespace orvo::collect
