/*
 * Converts a signature block between the struct and JSON. toJSON and fromJSON share one field
 * table. parse reads the block from an envelope and returns nothing instead of throwing when the
 * shape is wrong.
 */
#include "OrvoCollectorKit/Wire/SignatureBlock.h"

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

constexpr auto signatureFields = std::tuple{
    WireFields::required("alg", &SignatureBlock::alg),
    WireFields::required("key_id", &SignatureBlock::keyId),
    WireFields::required("value", &SignatureBlock::value),
};

}  // namespace

JSONValue SignatureBlock::toJSON() const { return WireFields::write(*this, signatureFields); }

SignatureBlock SignatureBlock::fromJSON(const JSONValue& v) { return WireFields::read<SignatureBlock>(v, signatureFields); }

std::optional<SignatureBlock> SignatureBlock::parse(const JSONObject& envelope) {
    const JSONValue* sig = envelope.find("signature");
    const JSONObject* o = sig ? sig->ifObject() : nullptr;
    if (!o) return std::nullopt;
    const JSONValue* alg = o->find("alg");
    const JSONValue* keyId = o->find("key_id");
    const JSONValue* value = o->find("value");
    // A missing or non-text member yields no block rather than an error, so SignedObject::verify
    // sees a failed check instead of an exception.
    if (!alg || !keyId || !value || !alg->isString() || !keyId->isString() || !value->isString()) return std::nullopt;
    return SignatureBlock{alg->asString(), keyId->asString(), value->asString()};
}

}  // namespace orvo
