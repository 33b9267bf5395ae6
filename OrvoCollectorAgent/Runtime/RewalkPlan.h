#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Runtime/FileChange.h"

namespace orvo {

// What the file events ask to re-walk: everything, or a list of folders none
// of which lies inside another.
struct RewalkPlan {
    bool full = false;
    std::vector<std::string> roots;  // always empty when `full`

    // More pending folders than this become one full re-walk.
    static constexpr std::size_t maxPendingRoots = 256;

    friend bool operator==(const RewalkPlan&, const RewalkPlan&) = default;

    // The path without one trailing "/" ("/" itself stays).
    static std::string trimmed(std::string_view path);
    // True when `path` is `root` or lies under it.
    static bool contains(std::string_view root, std::string_view path) noexcept;
    // The folder one event asks to re-walk: the item's parent folder, or the
    // item itself for a folder or a must-scan event; for a must-scan event over
    // a folder that holds scope roots, the first such root. None outside the
    // scope. `scopeRoots` are trimmed, in scope order.
    static std::optional<std::string> rewalkRoot(std::string_view path, FileEventFlags flags,
                                                 const std::vector<std::string>& scopeRoots);
    // Every folder one event asks to re-walk: as rewalkRoot, except that a
    // must-scan event over a folder holding several scope roots asks for all
    // of them (in scope order), since any of them may have changed.
    static std::vector<std::string> rewalkRoots(std::string_view path, FileEventFlags flags,
                                                const std::vector<std::string>& scopeRoots);
    // Without duplicates, sorted by text, and without any root inside another.
    static std::vector<std::string> minimalRoots(std::vector<std::string> roots);

    // The plan after one batch of changes is folded into `pending` (none:
    // nothing pending), each event giving its rewalkRoots. A lost-events flag makes it full; beyond
    // `maxPendingRoots` folders it becomes full too.
    static RewalkPlan folding(const std::optional<RewalkPlan>& pending, const std::vector<FileChange>& changes,
                              const std::vector<std::string>& scopeRoots);
    // The pending roots, in order, that no re-walked root covers.
    static std::vector<std::string> uncovered(const std::vector<std::string>& pending,
                                              const std::vector<std::string>& rewalked);
};

}  // namespace orvo
