#pragma once
// What one walk could list: the folders it walked, the firm's excludes and
// its date window.
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// Kept with each walk, so that an item an earlier walk listed and a later
// one did not is said outside the scope when the later walk could not have
// listed it (a folder, an exclude or a kind it no longer has), by its own
// record, never by a look at the disk.
struct WalkReach {
    std::vector<std::string> roots;     // resolved folders
    std::vector<std::string> excludes;  // as the scope writes them
    std::optional<std::string> dateStart;
    std::optional<std::string> dateEnd;
    // The providers the scope asked for; none recorded: not known.
    std::optional<std::vector<std::string>> kinds;

    // Whether a walk of this reach could have listed the item of `provider`
    // at `locator` that a walk of reach `earlier` listed (none: not known,
    // as for a walk of an earlier release: then only a reach with no
    // exclude and no window, which cannot have narrowed, could).
    bool couldList(const std::string& provider, const std::string& locator,
                   const std::optional<WalkReach>& earlier) const;

    bool operator==(const WalkReach&) const = default;
};

}  // namespace orvo
