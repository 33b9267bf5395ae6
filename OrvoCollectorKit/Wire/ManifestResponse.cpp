/*
 * Binds the server's answer to a posted manifest, and its dispositions object, to JSON. Each type
 * has one field table that its toJSON and fromJSON share. Here the optionals use Absent::omit, so
 * an unset audit_id, received_at or dispositions is left out of the written object rather than
 * written as null. The dispositions object has its own table of four ordinal lists.
 */
#include "OrvoCollectorKit/Wire/ManifestResponse.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;
using Dispositions = ManifestResponse::Dispositions;

constexpr auto dispositionsFields = std::tuple{
    required("needed", &Dispositions::needed),
    required("held", &Dispositions::held),
    required("out_of_scope", &Dispositions::outOfScope),
    required("not_transferable", &Dispositions::notTransferable),
};

// Only the identity, digest and status are required.
constexpr auto responseFields = std::tuple{
    required("manifest_id", &ManifestResponse::manifestId),
    required("digest", &ManifestResponse::digest),
    required("status", &ManifestResponse::status),
    optional("audit_id", &ManifestResponse::auditId, Absent::omit),
    optional("received_at", &ManifestResponse::receivedAt, Absent::omit),
    optional("dispositions", &ManifestResponse::dispositions, Absent::omit),
};

}  // namespace

JSONValue Dispositions::toJSON() const { return WireFields::write(*this, dispositionsFields); }

Dispositions Dispositions::fromJSON(const JSONValue& value) {
    return WireFields::read<Dispositions>(value, dispositionsFields);
}

JSONValue ManifestResponse::toJSON() const { return WireFields::write(*this, responseFields); }

ManifestResponse ManifestResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<ManifestResponse>(value, responseFields);
}

}  // namespace orvo
