#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Live/LiveRecords.h"

namespace orvo {

// Narrows a live-query freeze pass to the sources and folders that the
// answered hits come from. Pure.
namespace LiveFreezePlan {

// The pass's kind names whose provider occurs among the hits, in the kinds'
// declaration order.
std::vector<std::string> sources(const std::vector<LiveIndexHit>& hits, const std::vector<std::string>& among);

// The parent folders of the file hits that lie within the scope roots,
// sorted; none when there is no file hit (the pass keeps its folders then).
std::optional<std::vector<std::string>> fsRoots(const std::vector<LiveIndexHit>& hits,
                                                const std::vector<std::string>& scopeRoots);

}  // namespace LiveFreezePlan
}  // namespace orvo
