#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/PassOutcome.h"
#include "OrvoCollectorAgent/Pass/PassReport.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::pass {

// The plan's roots as absolute folders ("~" expanded); roots that do not resolve are left out.
std::vector<std::string> resolvedRoots(const WalkPlan& plan);
// The providers the accepted scope names, each once; none without a scope.
std::optional<std::vector<std::string>> scopeKinds(const ScopeSetup& scope);

// The source names passes walk: the known kinds in declaration order that are
// among the sources in effect and that the scope allows.
std::vector<std::string> selectSources(const std::set<std::string>& sourcesInEffect,
                                       const std::optional<ScopeDocument>& scope);

// One collection pass of the scope in use: kind, command id, plan (none: the
// scope's), live query id. What it leaves undone goes into `report`. Never throws.
PassOutcome runPass(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report, const std::string& kind,
                    const std::optional<std::string>& commandID, const std::optional<WalkPlan>& plan,
                    const std::optional<std::string>& liveQueryID);

struct WalkOutcome {
    std::string walkID;
    std::int64_t entries = 0;  // the walk's entries in the store; read them back from there
};

// Opens or resumes a walk and records every source not yet done: the files
// as they are walked, a batch per transaction, each other source in one
// transaction. A walk of the whole scope (`wholeScope`: the scope's plan and
// sources) resumes the latest open walk of the whole scope, of any kind; any
// other resumes the latest open walk when it is of its kind and not of the
// whole scope. Throws what the store, walker or a source throws.
// `kinds`: the providers the scope asks for, recorded with the walk's reach.
// An open walk of the whole scope begun under another reach is walked anew.
WalkOutcome runWalk(const PassEnvironment& env, const WalkPlan& plan, const std::vector<std::string>& sources,
                    const std::string& kind, const std::optional<std::string>& commandID, bool wholeScope = false,
                    const std::optional<std::vector<std::string>>& kinds = std::nullopt);

}  // namespace orvo::pass
