/*
 * Gives the scope wire bodies their JSON shape: the scope block the server sends, the state answer
 * holding an effective and a pending block, and the acknowledgement sent back. Each type's toJSON
 * and fromJSON share one field table. The block and state tables leave unset optionals out, while
 * every acknowledgement member is required.
 */
#include "OrvoCollectorKit/Wire/ScopeBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

constexpr auto scopeBlockFields = std::tuple{
    required("version", &ScopeBlock::version),
    required("digest", &ScopeBlock::digest),
    optional("document", &ScopeBlock::document, Absent::omit),
    optional("requires_ack", &ScopeBlock::requiresAck, Absent::omit),
};

// Both blocks are optional, so an answer with neither is written as an empty object.
constexpr auto scopeStateFields = std::tuple{
    optional("effective", &ScopeStateResponse::effective, Absent::omit),
    optional("pending", &ScopeStateResponse::pending, Absent::omit),
};

constexpr auto scopeAckFields = std::tuple{
    required("spec", &ScopeAckBody::spec),
    required("kind", &ScopeAckBody::kind),
    required("device_id", &ScopeAckBody::deviceId),
    required("version", &ScopeAckBody::version),
    required("scope_digest", &ScopeAckBody::scopeDigest),
    required("acknowledged_at", &ScopeAckBody::acknowledgedAt),
};

}  // namespace

JSONValue ScopeBlock::toJSON() const { return WireFields::write(*this, scopeBlockFields); }

ScopeBlock ScopeBlock::fromJSON(const JSONValue& value) { return WireFields::read<ScopeBlock>(value, scopeBlockFields); }

JSONValue ScopeStateResponse::toJSON() const { return WireFields::write(*this, scopeStateFields); }

ScopeStateResponse ScopeStateResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<ScopeStateResponse>(value, scopeStateFields);
}

// spec and kind are fixed here, so callers supply only the device, version, digest and
// acknowledgement time.
ScopeAckBody::ScopeAckBody(std::string deviceIdValue, std::int64_t versionValue, std::string scopeDigestValue,
                           std::string acknowledgedAtValue)
    : spec("quintar-collector/1"),
      kind("scope_ack"),
      deviceId(std::move(deviceIdValue)),
      version(versionValue),
      scopeDigest(std::move(scopeDigestValue)),
      acknowledgedAt(std::move(acknowledgedAtValue)) {}

JSONValue ScopeAckBody::toJSON() const { return WireFields::write(*this, scopeAckFields); }

// The default constructor is private; fromJSON uses it with readInto, so spec and kind come from
// the wire rather than the constructor's fixed values.
ScopeAckBody ScopeAckBody::fromJSON(const JSONValue& value) {
    ScopeAckBody b;
    WireFields::readInto(b, value, scopeAckFields);
    return b;
}

}  // namespace orvo
