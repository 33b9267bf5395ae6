/*
 * Builds a live_query_freeze manifest from a live search. `liveQueryID` recognises the command.
 * `select` pairs each hit with a walked entry through `matches`, which compares times via
 * `primaryTime`, and then adds every descendant. `body` renumbers the selection and wraps it with
 * the builder's identity and a new manifest id.
 */
#include "OrvoCollectorAgent/Index/LiveQueryFreeze.h"

#include <set>
#include <string_view>

#include "OrvoCollectorKit/Wire/InternetDateTime.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {
namespace LiveQueryFreeze {

namespace {

// Time names in the order they are tried for each kind. Any kind not listed falls back to "mtime",
// so a mail without a usable "sent" answers with "received".
std::vector<std::string_view> timeNames(std::string_view kind) {
    if (kind == "mail" || kind == "message") return {"sent", "received"};
    if (kind == "photo") return {"captured", "birthtime"};
    if (kind == "calendar_event") return {"start"};
    return {"mtime"};
}

}  // namespace

std::optional<std::string> liveQueryID(const std::optional<JSONValue>& params) {
    if (!params || !params->isObject()) return std::nullopt;
    const JSONValue* k = params->member("kind");
    // `kind` is the namespace constant "live_query_freeze". A missing, non-text or different kind
    // refuses the parameters.
    if (!k || !k->ifString() || *k->ifString() != kind) return std::nullopt;
    const JSONValue* id = params->member("live_query_id");
    if (!id || !id->ifString()) return std::nullopt;
    return *id->ifString();
}

std::optional<std::string> primaryTime(const ManifestEntry& entry) {
    if (!entry.times) return std::nullopt;
    for (const std::string_view name : timeNames(entry.source.kind)) {
        const auto it = entry.times->values.find(std::string(name));
        // A value that does not parse as a date is skipped, so a later name can still answer. The
        // text is returned as written, not reformatted.
        if (it != entry.times->values.end() && InternetDateTime::parse(it->second)) return it->second;
    }
    return std::nullopt;
}

bool matches(const ManifestEntry& entry, const LiveIndexHit& hit) {
    if (entry.observation != "present") return false;
    if (entry.source.kind != hit.kind || entry.source.provider != hit.provider) return false;
    // Each hit field is optional. When the hit has it, the entry must carry the same value, and an
    // entry lacking it fails.
    if (hit.size && (!entry.size || *entry.size != *hit.size)) return false;
    if (hit.sha256 && (!entry.sha256 || *entry.sha256 != *hit.sha256)) return false;
    if (hit.primaryTime) {
        const auto entryTime = primaryTime(entry);
        if (!entryTime) return false;
        const auto a = InternetDateTime::parse(*entryTime);
        const auto b = InternetDateTime::parse(*hit.primaryTime);
        // Both times are parsed and compared as instants rather than as text. An unparseable time
        // on either side fails.
        if (!a || !b || *a != *b) return false;
    }
    return true;
}

std::vector<ManifestEntry> select(const std::vector<LiveIndexHit>& hits, const std::vector<ManifestEntry>& entries) {
    std::vector<ManifestEntry> selection;
    std::set<std::string> usedHits;
    std::set<std::string> selected;
    // Every entry is matched, children too: a hit may be an attachment or a
    // message row as much as a top-level item.
    for (const ManifestEntry& entry : entries) {
        for (const LiveIndexHit& hit : hits) {
            // A used hit selects nothing more, so two entries with the same locator need two hits.
            if (usedHits.contains(hit.hitRef)) continue;
            if (hit.key != entry.locator || !matches(entry, hit)) continue;
            // Reached only when an earlier entry with the same entry id was selected. That entry
            // takes no hit, which leaves the hit free for a later entry.
            if (!selected.insert(entry.entryId).second) break;
            selection.push_back(entry);
            usedHits.insert(hit.hitRef);
            break;
        }
    }
    // Then whatever was derived from a selected entry, at any depth: passes over
    // the walk in its order, each taking every entry whose parent is selected by
    // then, until a pass adds nothing.
    for (bool added = true; added;) {
        added = false;
        for (const ManifestEntry& child : entries) {
            if (!child.parentEntryId || !selected.contains(*child.parentEntryId)) continue;
            if (!selected.insert(child.entryId).second) continue;
            selection.push_back(child);
            added = true;
        }
    }
    return selection;
}

ManifestBody body(const ManifestBuilder& builder, const std::string& liveQueryID,
                  const std::vector<ManifestEntry>& entries, const std::string& walkID, const std::string& startedAt,
                  const std::string& completedAt, std::int64_t sequence, std::optional<std::string> previousDigest) {
    std::vector<ManifestEntry> numbered = entries;
    // Ordinals are reassigned from 0 in selection order, replacing the walk's own ordinals.
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].ordinal = static_cast<std::int64_t>(i);
    WalkInfo walk{walkID, 0, true, startedAt, completedAt};
    return ManifestBody(kind, UUIDv7::now(), builder.deviceID, builder.holding, sequence, std::move(previousDigest),
                        std::move(walk), builder.scope, builder.collector, liveQueryID, std::move(numbered));
}

ManifestBody body(const ManifestBuilder& builder, const std::string& liveQueryID,
                  const std::vector<ManifestEntry>& entries, const WalkResult& walk, std::int64_t sequence,
                  std::optional<std::string> previousDigest) {
    // Only the walk result's id and times are used.
    return body(builder, liveQueryID, entries, walk.walkID, walk.startedAt, walk.completedAt, sequence,
                std::move(previousDigest));
}

}  // namespace LiveQueryFreeze
}  // namespace orvo
