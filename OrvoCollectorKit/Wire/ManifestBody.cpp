#include "OrvoCollectorKit/Wire/ManifestBody.h"

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

ManifestBody::ManifestBody(std::string kind, std::string manifestId, std::string deviceId, Holding holding,
                           std::int64_t sequence, std::optional<std::string> previousDigest, WalkInfo walk,
                           ScopeRef scope, CollectorInfo collector, std::optional<std::string> liveQueryId,
                           std::vector<ManifestEntry> entries)
    : spec(specTag),
      kind(std::move(kind)),
      manifestId(std::move(manifestId)),
      deviceId(std::move(deviceId)),
      holding(std::move(holding)),
      sequence(sequence),
      previousDigest(std::move(previousDigest)),
      walk(std::move(walk)),
      scope(std::move(scope)),
      exclusionsVersion(exclusionsTag),
      collector(std::move(collector)),
      liveQueryId(std::move(liveQueryId)),
      entriesSha256(CollectorDigest::entriesDigest(entries)),
      entries(std::move(entries)) {}

JSONValue ManifestBody::toJSON() const {
    using namespace WireFields;
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("manifest_id", manifestId);
    o.set("device_id", deviceId);
    o.set("holding", holding.toJSON());
    o.set("sequence", sequence);
    put(o, "previous_digest", previousDigest, nullWhenAbsent);
    o.set("walk", walk.toJSON());
    o.set("scope", scope.toJSON());
    o.set("exclusions_version", exclusionsVersion);
    o.set("collector", collector.toJSON());
    put(o, "live_query_id", liveQueryId, nullWhenAbsent);
    o.set("entries_sha256", entriesSha256);
    o.set("entries", list(entries, [](const ManifestEntry& e) { return e.toJSON(); }));
    return JSONValue(std::move(o));
}

ManifestBody ManifestBody::fromJSON(const JSONValue& value) {
    using namespace WireFields;
    const JSONObject& o = JSONRead::object(value);
    ManifestBody b{Raw{}};
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.manifestId = JSONRead::string(o, "manifest_id");
    b.deviceId = JSONRead::string(o, "device_id");
    b.holding = Holding::fromJSON(JSONRead::required(o, "holding"));
    b.sequence = JSONRead::integer(o, "sequence");
    b.previousDigest = JSONRead::optionalString(o, "previous_digest");
    b.walk = WalkInfo::fromJSON(JSONRead::required(o, "walk"));
    b.scope = ScopeRef::fromJSON(JSONRead::required(o, "scope"));
    b.exclusionsVersion = JSONRead::string(o, "exclusions_version");
    b.collector = CollectorInfo::fromJSON(JSONRead::required(o, "collector"));
    b.liveQueryId = JSONRead::optionalString(o, "live_query_id");
    b.entriesSha256 = JSONRead::string(o, "entries_sha256");
    b.entries = list<ManifestEntry>(o, "entries",
                                    [](const JSONValue& v) { return ManifestEntry::fromJSON(v); });
    return b;
}

}  // namespace orvo
