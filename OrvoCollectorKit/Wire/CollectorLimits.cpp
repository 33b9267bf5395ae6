#include "OrvoCollectorKit/Wire/CollectorLimits.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

JSONValue CollectorLimits::toJSON() const {
    JSONObject o;
    o.set("max_manifest_entries", maxManifestEntries);
    o.set("max_manifest_bytes", maxManifestBytes);
    o.set("max_object_bytes", maxObjectBytes);
    o.set("t1_max_bytes", t1MaxBytes);
    o.set("t2_max_bytes", t2MaxBytes);
    return JSONValue(std::move(o));
}

CollectorLimits CollectorLimits::fromJSON(const JSONValue& value) {
    using namespace WireFields;
    const JSONObject& o = JSONRead::object(value);
    return CollectorLimits{JSONRead::integer(o, "max_manifest_entries"), JSONRead::integer(o, "max_manifest_bytes"),
                           JSONRead::integer(o, "max_object_bytes"), JSONRead::integer(o, "t1_max_bytes"),
                           JSONRead::integer(o, "t2_max_bytes")};
}

}  // namespace orvo
