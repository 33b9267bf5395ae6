/*
 * Reads and writes CollectorLimits as JSON through a single WireFields table, so both directions
 * use the same five keys.
 */
#include "OrvoCollectorKit/Wire/CollectorLimits.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::required;

// All five entries use required, unlike the omitted-when-absent fields of other records.
constexpr auto limitsFields = std::tuple{
    required("max_manifest_entries", &CollectorLimits::maxManifestEntries),
    required("max_manifest_bytes", &CollectorLimits::maxManifestBytes),
    required("max_object_bytes", &CollectorLimits::maxObjectBytes),
    required("t1_max_bytes", &CollectorLimits::t1MaxBytes),
    required("t2_max_bytes", &CollectorLimits::t2MaxBytes),
};

}  // namespace

JSONValue CollectorLimits::toJSON() const { return WireFields::write(*this, limitsFields); }

CollectorLimits CollectorLimits::fromJSON(const JSONValue& value) {
    return WireFields::read<CollectorLimits>(value, limitsFields);
}

}  // namespace orvo
