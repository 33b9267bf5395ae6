#include "OrvoCollectorKit/Wire/ManifestBody.h"

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

constexpr auto manifestBodyFields = std::tuple{
    required("spec", &ManifestBody::spec),
    required("kind", &ManifestBody::kind),
    required("manifest_id", &ManifestBody::manifestId),
    required("device_id", &ManifestBody::deviceId),
    required("holding", &ManifestBody::holding),
    required("sequence", &ManifestBody::sequence),
    optional("previous_digest", &ManifestBody::previousDigest, Absent::null),
    required("walk", &ManifestBody::walk),
    required("scope", &ManifestBody::scope),
    required("exclusions_version", &ManifestBody::exclusionsVersion),
    required("collector", &ManifestBody::collector),
    optional("live_query_id", &ManifestBody::liveQueryId, Absent::null),
    required("entries_sha256", &ManifestBody::entriesSha256),
    required("entries", &ManifestBody::entries),
};

}  // namespace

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

JSONValue ManifestBody::toJSON() const { return WireFields::write(*this, manifestBodyFields); }

ManifestBody ManifestBody::fromJSON(const JSONValue& value) {
    ManifestBody b{Raw{}};
    WireFields::readInto(b, value, manifestBodyFields);
    return b;
}

}  // namespace orvo
