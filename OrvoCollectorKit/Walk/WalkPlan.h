#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"

namespace orvo {

// Everything the walker needs to know about one walk of the custodian's files.
// Roots and excludes are kept exactly as the scope writes them; expansion and
// standardisation happen when they are used.
struct WalkPlan {
    std::string home;                          // absolute path of the custodian's home folder
    std::optional<std::string> accountID;      // for the hard exclusions ("{account}")
    std::vector<std::string> roots;            // folders to walk (may start with "~")
    std::vector<std::string> attorneyExcludes; // folders or files the firm excluded
    std::optional<std::string> dateStart;      // first day of the window, compared with YYYY-MM-DD
    std::optional<std::string> dateEnd;        // last day of the window
    CollectorLimits limits;
    // The system's own state folder wherever it lies (a `--state-dir`, as
    // given and as resolved): excluded as "X-SELF" with everything below it,
    // like the default place under the home.
    std::vector<std::string> selfFolders;

    // The scope's "fs" sources and excludes, in order, and its date range.
    static WalkPlan fromScope(const ScopeDocument& scope, std::string home, std::optional<std::string> accountID,
                              CollectorLimits limits, std::vector<std::string> selfFolders = {});

    // "~" and a leading "~/" expanded against `home` ("~name" is not), then
    // standardised; nothing for a root that is relative or climbs above "/".
    std::optional<std::string> resolveRoot(const std::string& root) const;

    // "~" and "~/..." against `home`; anything else unchanged.
    std::string expand(const std::string& root) const;

    bool operator==(const WalkPlan&) const = default;
};

}  // namespace orvo
