/*
 * Returns no sources, reports every pass as stopped early, and throws on any walk.
 */
#include "orvo_collect/CollectionPass.h"

namespace orvo::collect {

std::vector<std::string> selectSources(const std::set<std::string>&, const std::optional<ScopeDocument>&) {
    return {};
}

PassResult runPass(CollectorRun&, const std::string&, const std::optional<std::string>&,
                   const std::optional<WalkPlan>&, const std::optional<std::string>&) {
    // True is the PassResult of a pass that stopped early, so callers never see a pass that ran to
    // its end or a revocation.
    return true;
}

WalkOutcome runWalk(CollectorRun&, const WalkPlan&, const std::vector<std::string>&, const std::string&,
                    const std::optional<std::string>&) {
    throw std::runtime_error("not built");
}

}  // namespace orvo::collect
