/*
 * Adapts the on-device index to the live-search interface: validation only parses the text, a
 * search clamps its limit, asks for no previews and copies each hit without its title, score or
 * snippet, and the item count takes the index's lock around an unlocked read.
 */
#include "OrvoCollectorAgent/Index/OnDeviceLiveIndex.h"

#include <algorithm>

namespace orvo {

void OnDeviceLiveIndex::validate(const std::string& text) const { (void)FTSGrammar::parse(text); }

LiveSearchResult OnDeviceLiveIndex::search(const std::string& text, std::int64_t limit) {
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, OnDeviceIndex::maxHits);
    const OnDeviceIndex::Result found = index_->search(text, clamped, false);
    LiveSearchResult result;
    result.totalHits = found.totalHits;
    result.truncated = found.truncated;
    result.freshAsOf = found.freshAsOf;
    result.hits.reserve(found.hits.size());
    for (const OnDeviceIndex::Hit& hit : found.hits)
        result.hits.push_back(LiveIndexHit{hit.hitRef, hit.key, hit.entryID, hit.kind, hit.provider, hit.primaryTime,
                                           hit.size, hit.sha256});
    return result;
}

std::int64_t OnDeviceLiveIndex::itemCount() {
    // readCount expects its caller to hold the lock, and the lock is not re-entrant, so it is
    // taken here.
    const std::lock_guard held(index_->lock());
    return index_->readCount();
}

}  // namespace orvo
