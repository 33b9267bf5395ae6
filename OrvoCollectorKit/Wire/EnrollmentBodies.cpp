#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

namespace {
constexpr const char* specTag = "quintar-collector/1";
}

EnrollBody::EnrollBody(std::string_view enrollmentToken, const CollectorSigner& signer, std::string platform,
                       std::string osVersion, std::string tool, std::string deviceLabel, std::string requestedAt,
                       std::optional<std::string> home, std::optional<std::string> accountId)
    : spec(specTag),
      kind("enroll"),
      // The token is hashed exactly as given: no trimming, no case change.
      enrollmentTokenSha256(CollectorDigest::sha256Hex(enrollmentToken)),
      publicKeySpki(Base64URL::encode(signer.publicKeyDER())),
      keyProtection(signer.protection()),
      platform(std::move(platform)),
      osVersion(std::move(osVersion)),
      tool(std::move(tool)),
      deviceLabel(std::move(deviceLabel)),
      requestedAt(std::move(requestedAt)),
      home(std::move(home)),
      accountId(std::move(accountId)) {}

JSONValue EnrollBody::toJSON() const {
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("enrollment_token_sha256", enrollmentTokenSha256);
    o.set("public_key_spki", publicKeySpki);
    o.set("key_protection", keyProtectionToJSON(keyProtection));
    o.set("platform", platform);
    o.set("os_version", osVersion);
    o.set("tool", tool);
    o.set("device_label", deviceLabel);
    o.set("requested_at", requestedAt);
    put(o, "home", home, nullWhenAbsent);
    put(o, "account_id", accountId, nullWhenAbsent);
    return JSONValue(std::move(o));
}

EnrollBody EnrollBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    EnrollBody b;
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.enrollmentTokenSha256 = JSONRead::string(o, "enrollment_token_sha256");
    b.publicKeySpki = JSONRead::string(o, "public_key_spki");
    b.keyProtection = keyProtectionFromJSON(JSONRead::required(o, "key_protection"));
    b.platform = JSONRead::string(o, "platform");
    b.osVersion = JSONRead::string(o, "os_version");
    b.tool = JSONRead::string(o, "tool");
    b.deviceLabel = JSONRead::string(o, "device_label");
    b.requestedAt = JSONRead::string(o, "requested_at");
    b.home = JSONRead::optionalString(o, "home");
    b.accountId = JSONRead::optionalString(o, "account_id");
    return b;
}

JSONValue EnrollResponse::toJSON() const {
    JSONObject o;
    o.set("device_id", deviceId);
    o.set("credential", credential);
    o.set("key_id", keyId);
    o.set("holding", holding.toJSON());
    o.set("scope", scope.toJSON());
    o.set("exclusions_version", exclusionsVersion);
    put(o, "policy", policy, omitWhenAbsent);
    o.set("limits", limits.toJSON());
    put(o, "server_keys", serverKeys, omitWhenAbsent,
        [](const std::vector<ServerKey>& keys) { return recordList(keys); });
    put(o, "min_spec", minSpec, omitWhenAbsent);
    put(o, "heartbeat_interval_s", heartbeatIntervalS, omitWhenAbsent);
    put(o, "audit_id", auditId, omitWhenAbsent);
    return JSONValue(std::move(o));
}

EnrollResponse EnrollResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    EnrollResponse r;
    r.deviceId = JSONRead::string(o, "device_id");
    r.credential = JSONRead::string(o, "credential");
    r.keyId = JSONRead::string(o, "key_id");
    r.holding = Holding::fromJSON(JSONRead::required(o, "holding"));
    r.scope = ScopeBlock::fromJSON(JSONRead::required(o, "scope"));
    r.exclusionsVersion = JSONRead::string(o, "exclusions_version");
    r.policy = optionalValue(o, "policy");
    r.limits = CollectorLimits::fromJSON(JSONRead::required(o, "limits"));
    r.serverKeys = optionalList<ServerKey>(o, "server_keys", [](const JSONValue& v) { return ServerKey::fromJSON(v); });
    r.minSpec = JSONRead::optionalString(o, "min_spec");
    r.heartbeatIntervalS = JSONRead::optionalInteger(o, "heartbeat_interval_s");
    r.auditId = JSONRead::optionalString(o, "audit_id");
    return r;
}

RotateBody::RotateBody(std::string deviceId, const CollectorSigner& newSigner, std::string requestedAt)
    : spec(specTag),
      kind("rotate"),
      deviceId(std::move(deviceId)),
      publicKeySpki(Base64URL::encode(newSigner.publicKeyDER())),
      requestedAt(std::move(requestedAt)) {}

JSONValue RotateBody::toJSON() const {
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("device_id", deviceId);
    o.set("public_key_spki", publicKeySpki);
    o.set("requested_at", requestedAt);
    return JSONValue(std::move(o));
}

RotateBody RotateBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    RotateBody b;
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.deviceId = JSONRead::string(o, "device_id");
    b.publicKeySpki = JSONRead::string(o, "public_key_spki");
    b.requestedAt = JSONRead::string(o, "requested_at");
    return b;
}

JSONValue RotateResponse::toJSON() const {
    JSONObject o;
    o.set("credential", credential);
    o.set("key_id", keyId);
    put(o, "grace_until", graceUntil, omitWhenAbsent);
    put(o, "audit_id", auditId, omitWhenAbsent);
    return JSONValue(std::move(o));
}

RotateResponse RotateResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return RotateResponse{JSONRead::string(o, "credential"), JSONRead::string(o, "key_id"),
                          JSONRead::optionalString(o, "grace_until"), JSONRead::optionalString(o, "audit_id")};
}

}  // namespace orvo
