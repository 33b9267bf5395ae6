#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Live/LiveCollectorActions.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// The relay's collection side over the queue store: the pause state, the
// scope test of a hit, and prioritising a hit. Takes the store's lock
// itself, never across the wake.
class CollectorLiveActions final : public LiveCollectorActions {
public:
    static constexpr const char* prioritisedKey = MetaKeys::livePrioritised;

    CollectorLiveActions(std::shared_ptr<CollectorStore> store, std::set<std::string> providers,
                         std::vector<std::string> fsRoots, ExclusionMatcher matcher, std::function<void()> wake,
                         CollectorLog log = {});

    // Also true when the pause state cannot be read.
    bool isPaused() override;
    bool inScope(const LiveIndexHit& hit) override;
    // Records the hit's key under "live.prioritised", wakes the agent loop and
    // returns the entry id once the entry has been declared to the server.
    // Throws the store's errors.
    std::optional<std::string> prioritise(const LiveIndexHit& hit) override;

    // The path equals a root or lies under one ("/" admits every absolute path).
    static bool underRoot(const std::string& path, const std::vector<std::string>& roots);

private:
    std::shared_ptr<CollectorStore> store_;
    std::set<std::string> providers_;
    std::vector<std::string> fsRoots_;
    ExclusionMatcher matcher_;
    std::function<void()> wake_;
    CollectorLog log_;
};

}  // namespace orvo
