/*
 * Holds a signed record as body, digest and envelope, builds its JSON and canonical bytes, reads
 * it back and checks it. parse returns nothing on a wrong shape, and fromJSON turns that into a
 * DecodingError. verify recomputes the digest before checking the envelope's signature block.
 */
#include "OrvoCollectorKit/Wire/SignedObject.h"

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

JSONValue SignedObject::jsonValue() const {
    JSONObject o;
    o.reserve(3);
    o.insert("body", body);
    o.insert("digest", digest);
    o.insert("envelope", JSONValue(envelope));
    return JSONValue(std::move(o));
}

std::string SignedObject::canonicalData() const { return JCS::canonicalData(jsonValue()); }

std::optional<SignedObject> SignedObject::parse(const JSONValue& value) {
    const JSONObject* o = value.ifObject();
    if (!o) return std::nullopt;
    const JSONValue* body = o->find("body");
    const JSONValue* digest = o->find("digest");
    const JSONValue* envelope = o->find("envelope");
    if (!body || !digest || !envelope || !digest->isString() || !envelope->isObject()) return std::nullopt;
    return SignedObject{*body, digest->asString(), envelope->asObject()};
}

SignedObject SignedObject::fromJSON(const JSONValue& value) {
    if (auto parsed = parse(value)) return std::move(*parsed);
    throw DecodingError::dataCorrupted("not a signed object");
}

bool SignedObject::verify(const Bytes& publicKeyDER, SigningPurpose purpose) const noexcept {
    try {
        // The stored digest must equal one recomputed from the body. The signature is then checked
        // over that recomputed digest.
        std::string recomputed = CollectorDigest::jsonDigest(body);
        if (recomputed != digest) return false;
        auto block = signatureBlock();
        if (!block || block->alg != "ES256") return false;
        // The key id must be the hex SHA-256 of the given public key's DER, the same rule
        // CollectorSigner::keyID uses.
        if (block->keyId != CollectorDigest::sha256Hex(publicKeyDER)) return false;
        return CollectorSignature::verifySignature(block->value, publicKeyDER, purpose, recomputed);
    } catch (...) {
        return false;
    }
}

}  // namespace orvo
