#include "OrvoCollectorKit/Wire/ManifestResponse.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue ManifestResponse::Dispositions::toJSON() const {
    JSONObject o;
    o.set("needed", intList(needed));
    o.set("held", intList(held));
    o.set("out_of_scope", intList(outOfScope));
    o.set("not_transferable", intList(notTransferable));
    return JSONValue(std::move(o));
}

ManifestResponse::Dispositions ManifestResponse::Dispositions::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return Dispositions{intList(o, "needed"), intList(o, "held"), intList(o, "out_of_scope"),
                        intList(o, "not_transferable")};
}

JSONValue ManifestResponse::toJSON() const {
    JSONObject o;
    o.set("manifest_id", manifestId);
    o.set("digest", digest);
    o.set("status", status);
    put(o, "audit_id", auditId, omitWhenAbsent);
    put(o, "received_at", receivedAt, omitWhenAbsent);
    put(o, "dispositions", dispositions, omitWhenAbsent, [](const Dispositions& d) { return d.toJSON(); });
    return JSONValue(std::move(o));
}

ManifestResponse ManifestResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    ManifestResponse r;
    r.manifestId = JSONRead::string(o, "manifest_id");
    r.digest = JSONRead::string(o, "digest");
    r.status = JSONRead::string(o, "status");
    r.auditId = JSONRead::optionalString(o, "audit_id");
    r.receivedAt = JSONRead::optionalString(o, "received_at");
    if (const JSONValue* d = JSONRead::optional(o, "dispositions")) r.dispositions = Dispositions::fromJSON(*d);
    return r;
}

}  // namespace orvo
