/*
 * Turns file events into the folders under the scope roots that must be walked again, or into a
 * full re-walk. `rewalkRoot` picks one folder per event, `rewalkRoots` widens a must-scan event
 * over several roots, and `folding` gathers a batch into the pending plan. `minimalRoots` then
 * sorts, deduplicates and drops nested folders. `uncovered` says which pending roots a finished
 * re-walk missed. Every containment test goes through `contains`.
 */
#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"

#include <algorithm>

namespace orvo {

std::string RewalkPlan::trimmed(std::string_view path) {
    // The size test keeps "/" as it is; only one slash goes, so "/a/" becomes "/a".
    if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

bool RewalkPlan::contains(std::string_view root, std::string_view path) noexcept {
    if (root == path) return true;
    // The general test below would look for "//", so the root "/" is handled here as holding every
    // absolute path.
    if (root == "/") return path.starts_with('/');
    // The slash after the prefix keeps "/ab" from counting as under "/a".
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

namespace {
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return path;  // not absolute: nothing above it
    // A top-level item such as "/a" has "/" as its parent.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

std::optional<std::string> RewalkPlan::rewalkRoot(std::string_view path, FileEventFlags flags,
                                                  const std::vector<std::string>& scopeRoots) {
    std::string folder = trimmed(path);
    const bool mustScan = flags.contains(FileEventFlags::mustScanSubDirs);
    // A file's event re-walks its parent: "/s/doc.txt" gives "/s".
    if (!mustScan && !flags.contains(FileEventFlags::itemIsDir)) folder = parentOf(folder);
    for (const auto& root : scopeRoots)
        if (contains(root, folder)) return folder;
    // A must-scan event above the scope answers with the first root it holds: event "/" with roots
    // "/s", "/t" gives "/s".
    if (mustScan)
        for (const auto& root : scopeRoots)
            if (contains(folder, root)) return root;
    return std::nullopt;
}

std::vector<std::string> RewalkPlan::rewalkRoots(std::string_view path, FileEventFlags flags,
                                                 const std::vector<std::string>& scopeRoots) {
    auto first = rewalkRoot(path, flags, scopeRoots);
    if (!first) return {};
    std::vector<std::string> roots{std::move(*first)};
    if (!flags.contains(FileEventFlags::mustScanSubDirs)) return roots;
    const std::string folder = trimmed(path);
    // Inside a scope root, the folder itself was the answer; over several
    // roots, every root under it is.
    if (roots.front() == folder) return roots;
    // The first root is already in the list, so it is skipped here.
    for (const auto& root : scopeRoots)
        if (root != roots.front() && contains(folder, root)) roots.push_back(root);
    return roots;
}

std::vector<std::string> RewalkPlan::minimalRoots(std::vector<std::string> roots) {
    // Byte order of UTF-8 is Unicode scalar order.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    std::vector<std::string> kept;
    kept.reserve(roots.size());
    // After sorting, a folder comes before the folders inside it, so checking each root against
    // those already kept drops every nested one: {"/a/b", "/a", "/a"} becomes ["/a"].
    for (auto& root : roots) {
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return contains(k, root); });
        if (!covered) kept.push_back(std::move(root));
    }
    return kept;
}

RewalkPlan RewalkPlan::folding(const std::optional<RewalkPlan>& pending, const std::vector<FileChange>& changes,
                               const std::vector<std::string>& scopeRoots) {
    RewalkPlan plan = pending.value_or(RewalkPlan{});
    for (const auto& change : changes) {
        if (change.flags.meets(FileEventFlags::needsFullRewalk)) {
            plan.full = true;
        } else if (change.flags.contains(FileEventFlags::historyDone)) {
            continue;
        } else if (!plan.full) {
            for (auto& root : rewalkRoots(change.path, change.flags, scopeRoots)) plan.roots.push_back(std::move(root));
        }
    }
    plan.roots = minimalRoots(std::move(plan.roots));
    // The cap is tested after nesting is removed, so only distinct outer folders count.
    if (plan.roots.size() > maxPendingRoots) plan.full = true;
    // This keeps `roots` empty whenever `full` is set.
    if (plan.full) plan.roots.clear();
    return plan;
}

std::vector<std::string> RewalkPlan::uncovered(const std::vector<std::string>& pending,
                                               const std::vector<std::string>& rewalked) {
    std::vector<std::string> left;
    for (const auto& root : pending) {
        const bool covered =
            std::any_of(rewalked.begin(), rewalked.end(), [&](const std::string& r) { return contains(r, root); });
        if (!covered) left.push_back(root);
    }
    return left;
}

}  // namespace orvo
