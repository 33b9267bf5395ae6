/*
 * Makes the relay's collection decisions against the queue store. isPaused treats a pause state it
 * cannot read as paused. inScope admits hits from the configured providers; for "fs" it admits
 * only absolute, non-excluded paths under a root. prioritise marks the hit, wakes the agent and
 * looks the entry up under the store lock.
 */
#include "OrvoCollectorAgent/Index/CollectorLiveActions.h"

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

CollectorLiveActions::CollectorLiveActions(std::shared_ptr<CollectorStore> store, std::set<std::string> providers,
                                           std::vector<std::string> fsRoots, ExclusionMatcher matcher,
                                           std::function<void()> wake, CollectorLog log)
    : store_(std::move(store)),
      providers_(std::move(providers)),
      fsRoots_(std::move(fsRoots)),
      matcher_(std::move(matcher)),
      wake_(std::move(wake)),
      log_(std::move(log)) {}

bool CollectorLiveActions::isPaused() {
    try {
        return !PauseController(store_).flags().isCollecting();
    } catch (...) {
        // Never act on a state that cannot be read.
        logCaught(log_, "pause.flags_unreadable");
        return true;
    }
}

// Matches whole path components: root /a admits /a and /a/b but not /ab, because the character
// after the prefix must be '/'.
bool CollectorLiveActions::underRoot(const std::string& path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (path == root) return true;
        // Handled apart because with "/" the character after the prefix is never a separator, so
        // the general test would reject every path.
        if (root == "/") {
            if (path.starts_with("/")) return true;
            continue;
        }
        if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return true;
    }
    return false;
}

bool CollectorLiveActions::inScope(const LiveIndexHit& hit) {
    if (!providers_.contains(hit.provider)) return false;
    // Only "fs" keys are paths, so hits from the other providers skip the path checks.
    if (hit.provider != "fs") return true;
    if (!hit.key.starts_with("/")) return false;
    if (matcher_.match(hit.key)) return false;
    return underRoot(hit.key, fsRoots_);
}

std::optional<std::string> CollectorLiveActions::prioritise(const LiveIndexHit& hit) {
    // The mark and the wake come before the entry lookup, so they happen even when no id is
    // returned.
    store_->setLivePrioritised(hit.key);
    if (wake_) wake_();
    if (!hit.entryID) return std::nullopt;
    std::optional<CollectorStore::QueueItem> item;
    {
        // The lock covers only this lookup and is released before the result is checked.
        CollectorStore::Lock held(store_->lock());
        item = store_->queueItemLocked(held, *hit.entryID);
    }
    // Yields no id when the entry is missing or still in the hashed state.
    if (!item || item->state == EntryState::hashed) return std::nullopt;
    return hit.entryID;
}

}  // namespace orvo
