/*
 * Copies the scope's roots, excludes and date range into a plan exactly as written. Roots are
 * resolved only when used, by expanding a leading tilde against the home and then standardising.
 */
#include "OrvoCollectorKit/Walk/WalkPlan.h"

#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Walk/Walker.h"

namespace orvo {

WalkPlan WalkPlan::fromScope(const ScopeDocument& scope, std::string home, std::optional<std::string> accountID,
                             CollectorLimits limits, std::vector<std::string> selfFolders) {
    WalkPlan plan;
    plan.home = std::move(home);
    plan.accountID = std::move(accountID);
    plan.roots = scope.sources();
    plan.attorneyExcludes = scope.excludes();
    const ScopeDocument::DateRange range = scope.dateRange();
    plan.dateStart = range.start;
    plan.dateEnd = range.end;
    plan.limits = limits;
    plan.selfFolders = std::move(selfFolders);
    return plan;
}

std::string WalkPlan::expand(const std::string& root) const {
    if (root == "~") return home;
    // The slash is kept: home "/home/a" and root "~/Docs" give "/home/a/Docs".
    if (root.rfind("~/", 0) == 0) return home + root.substr(1);
    return root;
}

std::optional<std::string> WalkPlan::resolveRoot(const std::string& root) const {
    try {
        return Walker::standardizePath(expand(root));
    } catch (const PathNormalizer::Rejection&) {
        // A relative root, such as an unexpanded "~name", or one whose ".." climbs above "/"
        // yields nothing.
        return std::nullopt;
    }
}

}  // namespace orvo
