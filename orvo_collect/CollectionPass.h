#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// How a pass ended: false, the device is revoked (the caller wipes); true,
// it stopped early (held by a pause, or failed); none, it ran to its end.
using PassResult = std::optional<bool>;

// The plan's roots as absolute folders ("~" expanded); roots that do not resolve are left out.
std::vector<std::string> resolvedRoots(const WalkPlan& plan);

// The source names passes walk: the known kinds in declaration order that are
// among the sources in effect and that the scope allows.
std::vector<std::string> selectSources(const std::set<std::string>& sourcesInEffect,
                                       const std::optional<ScopeDocument>& scope);

// One collection pass. Never throws, except CollectorExit when the server says
// this device's home or account is not the enrolled one.
PassResult runPass(CollectorRun& run, const std::string& kind, const std::optional<std::string>& commandID,
                   const std::optional<WalkPlan>& plan, const std::optional<std::string>& liveQueryID);

struct WalkOutcome {
    std::string walkID;
    std::vector<ManifestEntry> entries;
};

// Opens or resumes the walk of this kind and records every source not yet
// done, one transaction each; throws what the store, walker or a source throws.
WalkOutcome runWalk(CollectorRun& run, const WalkPlan& plan, const std::vector<std::string>& sources,
                    const std::string& kind, const std::optional<std::string>& commandID);

}  // namespace orvo::collect
