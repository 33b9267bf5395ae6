/*
 * Maps ServerKey to and from JSON through one field table. WireFields::write and WireFields::read
 * both use it, so the JSON names and which members are required stay in step. An absent not_after
 * is omitted when writing.
 */
#include "OrvoCollectorKit/Wire/ServerKey.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

constexpr auto serverKeyFields = std::tuple{
    required("key_id", &ServerKey::keyId),
    required("alg", &ServerKey::alg),
    required("public_key_spki", &ServerKey::publicKeySpki),
    required("purposes", &ServerKey::purposes),
    optional("not_after", &ServerKey::notAfter, Absent::omit),
};

}  // namespace

JSONValue ServerKey::toJSON() const { return WireFields::write(*this, serverKeyFields); }

ServerKey ServerKey::fromJSON(const JSONValue& value) { return WireFields::read<ServerKey>(value, serverKeyFields); }

}  // namespace orvo
