#include "OrvoCollectorKit/Wire/ScopeBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue ScopeBlock::toJSON() const {
    JSONObject o;
    o.set("version", version);
    o.set("digest", digest);
    put(o, "document", document, omitWhenAbsent, [](const ScopeDocument& d) { return d.toJSON(); });
    put(o, "requires_ack", requiresAck, omitWhenAbsent);
    return JSONValue(std::move(o));
}

ScopeBlock ScopeBlock::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    ScopeBlock b;
    b.version = JSONRead::integer(o, "version");
    b.digest = JSONRead::string(o, "digest");
    if (const JSONValue* d = JSONRead::optional(o, "document")) b.document = ScopeDocument::fromJSON(*d);
    b.requiresAck = JSONRead::optionalBoolean(o, "requires_ack");
    return b;
}

JSONValue ScopeStateResponse::toJSON() const {
    JSONObject o;
    put(o, "effective", effective, omitWhenAbsent, [](const ScopeBlock& b) { return b.toJSON(); });
    put(o, "pending", pending, omitWhenAbsent, [](const ScopeBlock& b) { return b.toJSON(); });
    return JSONValue(std::move(o));
}

ScopeStateResponse ScopeStateResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    ScopeStateResponse r;
    if (const JSONValue* b = JSONRead::optional(o, "effective")) r.effective = ScopeBlock::fromJSON(*b);
    if (const JSONValue* b = JSONRead::optional(o, "pending")) r.pending = ScopeBlock::fromJSON(*b);
    return r;
}

ScopeAckBody::ScopeAckBody(std::string deviceId, std::int64_t version, std::string scopeDigest,
                           std::string acknowledgedAt)
    : spec("quintar-collector/1"),
      kind("scope_ack"),
      deviceId(std::move(deviceId)),
      version(version),
      scopeDigest(std::move(scopeDigest)),
      acknowledgedAt(std::move(acknowledgedAt)) {}

JSONValue ScopeAckBody::toJSON() const {
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("device_id", deviceId);
    o.set("version", version);
    o.set("scope_digest", scopeDigest);
    o.set("acknowledged_at", acknowledgedAt);
    return JSONValue(std::move(o));
}

ScopeAckBody ScopeAckBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    ScopeAckBody b;
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.deviceId = JSONRead::string(o, "device_id");
    b.version = JSONRead::integer(o, "version");
    b.scopeDigest = JSONRead::string(o, "scope_digest");
    b.acknowledgedAt = JSONRead::string(o, "acknowledged_at");
    return b;
}

}  // namespace orvo
