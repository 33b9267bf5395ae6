/*
 * Narrows a freeze pass to what the live hits touch. `sources` keeps the pass's kind names whose
 * provider occurs among the hits. `fsRoots` maps "fs" hits with absolute keys to their parent
 * folders and keeps those inside the scope roots. Both read only their arguments.
 */
#include "OrvoCollectorAgent/Index/LiveFreezePlan.h"

#include <algorithm>
#include <set>

#include "OrvoCollectorAgent/Index/CollectorLiveActions.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"

namespace orvo {
namespace LiveFreezePlan {

namespace {

// Trailing slashes go first, so "/a/b/" gives "/a". A path without a slash, or one directly under
// the root such as "/a", gives "/".
std::string parentFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<std::string> sources(const std::vector<LiveIndexHit>& hits, const std::vector<std::string>& among) {
    std::set<std::string, std::less<>> providers;
    for (const LiveIndexHit& hit : hits) providers.insert(hit.provider);
    std::vector<std::string> out;
    for (const CollectorSourceKind kind : CollectorSourceKinds::allCases) {
        const std::string name(rawValue(kind));
        if (std::find(among.begin(), among.end(), name) != among.end() && providers.contains(provider(kind)))
            out.push_back(name);
    }
    return out;
}

std::optional<std::vector<std::string>> fsRoots(const std::vector<LiveIndexHit>& hits,
                                                const std::vector<std::string>& scopeRoots) {
    std::set<std::string> folders;
    for (const LiveIndexHit& hit : hits)
        if (hit.provider == "fs" && hit.key.starts_with("/")) folders.insert(parentFolder(hit.key));
    // None only when there is no file hit. Hits that all lie outside the scope give an empty list
    // instead, which narrows the pass to no folder.
    if (folders.empty()) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& folder : folders)
        if (CollectorLiveActions::underRoot(folder, scopeRoots)) kept.push_back(folder);
    return kept;  // the set keeps them sorted by text
}

}  // namespace LiveFreezePlan
}  // namespace orvo
