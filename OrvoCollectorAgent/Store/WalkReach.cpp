#include "OrvoCollectorAgent/Store/WalkReach.h"

#include <algorithm>

namespace orvo {

namespace {

// The provider of the files walk, whose locators are paths.
constexpr std::string_view fileProvider = "fs";

bool under(const std::string& root, const std::string& path) {
    if (root == "/") return path.starts_with('/');
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

bool WalkReach::couldList(const std::string& provider, const std::string& locator,
                          const std::optional<WalkReach>& earlier) const {
    if (provider == fileProvider) {
        if (std::none_of(roots.begin(), roots.end(), [&](const std::string& root) { return under(root, locator); }))
            return false;
        // An exclude the earlier walk did not have may be what left it out;
        // with the earlier walk's reach not known, any exclude may be new.
        if (!earlier) return excludes.empty();
        for (const std::string& exclude : excludes)
            if (std::find(earlier->excludes.begin(), earlier->excludes.end(), exclude) == earlier->excludes.end())
                return false;
        return true;
    }
    // With the earlier walk's window not known, any window may have moved.
    if (!earlier) return !dateStart && !dateEnd;
    // Days compare as their text (YYYY-MM-DD): this window must hold the earlier one whole.
    const bool startHolds = !dateStart || (earlier->dateStart && *dateStart <= *earlier->dateStart);
    const bool endHolds = !dateEnd || (earlier->dateEnd && *earlier->dateEnd <= *dateEnd);
    return startHolds && endHolds;
}

}  // namespace orvo
