/*
 * Converts a ManifestBody to JSON and back through one table of field descriptors, so the writer
 * and the reader use the same names and order. The public constructor fills spec and
 * exclusions_version from the type's fixed tags and derives entries_sha256 from the entries.
 * fromJSON instead starts from an empty body made by the private Raw constructor and overwrites
 * every field from the JSON.
 */
#include "OrvoCollectorKit/Wire/ManifestBody.h"

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// This order is the order members are written in; the two optional fields are written as null when
// absent.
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

ManifestBody::ManifestBody(std::string kindValue, std::string manifestIdValue, std::string deviceIdValue,
                           Holding holdingValue, std::int64_t sequenceValue,
                           std::optional<std::string> previousDigestValue, WalkInfo walkValue, ScopeRef scopeValue,
                           CollectorInfo collectorValue, std::optional<std::string> liveQueryIdValue,
                           std::vector<ManifestEntry> entriesValue)
    : spec(specTag),
      kind(std::move(kindValue)),
      manifestId(std::move(manifestIdValue)),
      deviceId(std::move(deviceIdValue)),
      holding(std::move(holdingValue)),
      sequence(sequenceValue),
      previousDigest(std::move(previousDigestValue)),
      walk(std::move(walkValue)),
      scope(std::move(scopeValue)),
      exclusionsVersion(exclusionsTag),
      collector(std::move(collectorValue)),
      liveQueryId(std::move(liveQueryIdValue)),
      entriesSha256(CollectorDigest::entriesDigest(entriesValue)),
      entries(std::move(entriesValue)) {}

JSONValue ManifestBody::toJSON() const { return WireFields::write(*this, manifestBodyFields); }

ManifestBody ManifestBody::fromJSON(const JSONValue& value) {
    ManifestBody b{Raw{}};
    WireFields::readInto(b, value, manifestBodyFields);
    return b;
}

}  // namespace orvo
