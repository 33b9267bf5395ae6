/*
 * Finds the kinds the firm's scope document names that the run's selected sources leave out, then
 * turns that list into one line for the custodian.
 */
#include "OrvoCollectorAgent/Pass/KindsNotCollected.h"

#include <algorithm>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"

namespace orvo::pass {

std::vector<std::string> kindsNotCollected(const ScopeSetup& scope) {
    if (!scope.block.document) return {};
    std::vector<std::string> left;
    // Kinds come in the order kindsInScope yields them; one is kept when its raw name matches no
    // entry of selectedSources.
    for (const CollectorSourceKind kind : CollectorSources::kindsInScope(CollectorSourceKinds::allCases,
                                                                        scope.block.document)) {
        const std::string name(rawValue(kind));
        if (std::find(scope.selectedSources.begin(), scope.selectedSources.end(), name) == scope.selectedSources.end())
            left.push_back(name);
    }
    return left;
}

std::string notCollectedLine(const std::vector<std::string>& kinds, bool lastPass) {
    if (kinds.empty()) return {};
    std::string line = std::string("Not collected by ") + (lastPass ? "the last pass" : "this run") +
                       " (the firm's scope names them; add them with --sources): ";
    // Only names after the first get ", " before them, so {"a", "b"} ends the line with "a, b".
    for (std::size_t i = 0; i < kinds.size(); ++i) line += (i ? ", " : "") + kinds[i];
    return line;
}

}  // namespace orvo::pass
