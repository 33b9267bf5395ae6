/*
 * Maps the enrollment and key-rotation requests and answers to and from JSON. Each type has a
 * field table tying a member name to a struct member and its reader; toJSON and fromJSON only hand
 * that table to WireFields. The request constructors set the spec tag and kind and take the public
 * key, and for enrollment the protection, from the signer without signing. The requests' default
 * constructors are private, so their readers build an empty object from inside the type and fill
 * it with readInto, while the answers go through read<T>.
 */
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// The same text as CollectorSignature's domain; here it is only what the constructors put into
// spec.
constexpr const char* specTag = "quintar-collector/1";

// The credential, read straight from the answer's text into wiping memory
// (the caller wipes the parsed answer). Written as plain text, as any member.
struct CredentialText {
    static JSONValue write(const SecretText& s) { return JSONValue(s.reveal()); }
    static SecretText read(const JSONValue& v, std::string_view key) {
        // Copies the characters from the parsed string straight into SecretText; any non-string
        // fails as a type mismatch naming the key.
        if (const std::string* s = v.ifString()) return SecretText(s->data(), s->size());
        throw DecodingError::typeMismatch(std::string(key), "string");
    }
};

// The protection's text; a reader of any other value fails as keyProtectionFromJSON says.
struct KeyProtectionText {
    static JSONValue write(KeyProtection p) { return keyProtectionToJSON(p); }
    // The key is ignored, so any failure is the one keyProtectionFromJSON reports.
    static KeyProtection read(const JSONValue& v, std::string_view) { return keyProtectionFromJSON(v); }
};

// Only key_protection needs a custom reader, the enum's text; home and account_id use
// Absent::null, so an empty one is still sent.
constexpr auto enrollFields = std::tuple{
    required("spec", &EnrollBody::spec),
    required("kind", &EnrollBody::kind),
    required("enrollment_token_sha256", &EnrollBody::enrollmentTokenSha256),
    required("public_key_spki", &EnrollBody::publicKeySpki),
    required<KeyProtectionText>("key_protection", &EnrollBody::keyProtection),
    required("platform", &EnrollBody::platform),
    required("os_version", &EnrollBody::osVersion),
    required("tool", &EnrollBody::tool),
    required("device_label", &EnrollBody::deviceLabel),
    required("requested_at", &EnrollBody::requestedAt),
    optional("home", &EnrollBody::home, Absent::null),
    optional("account_id", &EnrollBody::accountId, Absent::null),
};

// credential goes through CredentialText so it lands in SecretText; limits is required, while
// policy, server_keys, min_spec, heartbeat_interval_s and audit_id may be missing and are then
// left out when written.
constexpr auto enrollResponseFields = std::tuple{
    required("device_id", &EnrollResponse::deviceId),
    required<CredentialText>("credential", &EnrollResponse::credential),
    required("key_id", &EnrollResponse::keyId),
    required("holding", &EnrollResponse::holding),
    required("scope", &EnrollResponse::scope),
    required("exclusions_version", &EnrollResponse::exclusionsVersion),
    optional("policy", &EnrollResponse::policy, Absent::omit),
    required("limits", &EnrollResponse::limits),
    optional("server_keys", &EnrollResponse::serverKeys, Absent::omit),
    optional("min_spec", &EnrollResponse::minSpec, Absent::omit),
    optional("heartbeat_interval_s", &EnrollResponse::heartbeatIntervalS, Absent::omit),
    optional("audit_id", &EnrollResponse::auditId, Absent::omit),
};

// Every member is required, so a rotation body missing any one of them fails to read.
constexpr auto rotateFields = std::tuple{
    required("spec", &RotateBody::spec),
    required("kind", &RotateBody::kind),
    required("device_id", &RotateBody::deviceId),
    required("public_key_spki", &RotateBody::publicKeySpki),
    required("requested_at", &RotateBody::requestedAt),
};

// Only credential and key_id are required; grace_until and audit_id may be missing.
constexpr auto rotateResponseFields = std::tuple{
    required<CredentialText>("credential", &RotateResponse::credential),
    required("key_id", &RotateResponse::keyId),
    optional("grace_until", &RotateResponse::graceUntil, Absent::omit),
    optional("audit_id", &RotateResponse::auditId, Absent::omit),
};

}  // namespace

// The token is only read to hash it; the body never stores it.
EnrollBody::EnrollBody(std::string_view enrollmentToken, const CollectorSigner& signer, std::string platformValue,
                       std::string osVersionValue, std::string toolValue, std::string deviceLabelValue,
                       std::string requestedAtValue, std::optional<std::string> homeValue,
                       std::optional<std::string> accountIdValue)
    : spec(specTag),
      kind("enroll"),
      // The token is hashed exactly as given: no trimming, no case change.
      enrollmentTokenSha256(CollectorDigest::sha256Hex(enrollmentToken)),
      publicKeySpki(Base64URL::encode(signer.publicKeyDER())),
      keyProtection(signer.protection()),
      platform(std::move(platformValue)),
      osVersion(std::move(osVersionValue)),
      tool(std::move(toolValue)),
      deviceLabel(std::move(deviceLabelValue)),
      requestedAt(std::move(requestedAtValue)),
      home(std::move(homeValue)),
      accountId(std::move(accountIdValue)) {}

JSONValue EnrollBody::toJSON() const { return WireFields::write(*this, enrollFields); }

// spec and kind come from the JSON as read, not from the constructor's fixed values.
EnrollBody EnrollBody::fromJSON(const JSONValue& value) {
    EnrollBody b;
    WireFields::readInto(b, value, enrollFields);
    return b;
}

JSONValue EnrollResponse::toJSON() const { return WireFields::write(*this, enrollResponseFields); }

// A missing or non-string credential fails here like any required member.
EnrollResponse EnrollResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<EnrollResponse>(value, enrollResponseFields);
}

// Takes only the new signer's public key; the signer is neither asked to sign nor kept.
RotateBody::RotateBody(std::string deviceIdValue, const CollectorSigner& newSigner, std::string requestedAtValue)
    : spec(specTag),
      kind("rotate"),
      deviceId(std::move(deviceIdValue)),
      publicKeySpki(Base64URL::encode(newSigner.publicKeyDER())),
      requestedAt(std::move(requestedAtValue)) {}

JSONValue RotateBody::toJSON() const { return WireFields::write(*this, rotateFields); }

// As for EnrollBody, spec and kind keep whatever the JSON holds.
RotateBody RotateBody::fromJSON(const JSONValue& value) {
    RotateBody b;
    WireFields::readInto(b, value, rotateFields);
    return b;
}

JSONValue RotateResponse::toJSON() const { return WireFields::write(*this, rotateResponseFields); }

RotateResponse RotateResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<RotateResponse>(value, rotateResponseFields);
}

}  // namespace orvo
