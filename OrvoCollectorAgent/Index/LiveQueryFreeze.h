#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Live/LiveRecords.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// Turns the answered hits of a live search into a manifest of kind
// "live_query_freeze": recognises the server's command, picks the walked
// entries that are the hits (with everything derived from them) and builds
// the unsigned body. Pure apart from the new manifest id; nothing throws.
namespace LiveQueryFreeze {

inline constexpr const char* kind = "live_query_freeze";

// The "live_query_id" of parameters {"kind": "live_query_freeze", "live_query_id": text}; none otherwise.
std::optional<std::string> liveQueryID(const std::optional<JSONValue>& params);

// The entry's first time, by its kind's time names, that reads as a date; as written.
std::optional<std::string> primaryTime(const ManifestEntry& entry);

// Present, same kind and provider, and the same size, digest and instant
// wherever the hit has them. Neither entry id nor locator is compared.
bool matches(const ManifestEntry& entry, const LiveIndexHit& hit);

// Each hit selects at most the first unselected entry whose locator is its
// key and that matches it, whatever the entry's parent; then every entry
// whose parent was selected follows, down to the last descendant. Each entry
// once: the matched entries in walk order, then the descendants as passes
// over the walk in its order take them.
std::vector<ManifestEntry> select(const std::vector<LiveIndexHit>& hits, const std::vector<ManifestEntry>& entries);

// The body: the builder's device, holding, scope and collector, a new
// manifest id, the walk as one final part 0, and the entries numbered from 0.
ManifestBody body(const ManifestBuilder& builder, const std::string& liveQueryID,
                  const std::vector<ManifestEntry>& entries, const std::string& walkID, const std::string& startedAt,
                  const std::string& completedAt, std::int64_t sequence, std::optional<std::string> previousDigest);
// The same, with the walk's id and times taken from its result.
ManifestBody body(const ManifestBuilder& builder, const std::string& liveQueryID,
                  const std::vector<ManifestEntry>& entries, const WalkResult& walk, std::int64_t sequence,
                  std::optional<std::string> previousDigest);

}  // namespace LiveQueryFreeze
}  // namespace orvo
