#include "OrvoCollectorKit/Wire/SignatureBlock.h"

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

JSONValue SignatureBlock::toJSON() const {
    JSONObject o;
    o.reserve(3);
    o.insert("alg", alg);
    o.insert("key_id", keyId);
    o.insert("value", value);
    return JSONValue(std::move(o));
}

SignatureBlock SignatureBlock::fromJSON(const JSONValue& v) {
    const JSONObject& o = JSONRead::object(v);
    return SignatureBlock{JSONRead::string(o, "alg"), JSONRead::string(o, "key_id"), JSONRead::string(o, "value")};
}

std::optional<SignatureBlock> SignatureBlock::parse(const JSONObject& envelope) {
    const JSONValue* sig = envelope.find("signature");
    const JSONObject* o = sig ? sig->ifObject() : nullptr;
    if (!o) return std::nullopt;
    const JSONValue* alg = o->find("alg");
    const JSONValue* keyId = o->find("key_id");
    const JSONValue* value = o->find("value");
    if (!alg || !keyId || !value || !alg->isString() || !keyId->isString() || !value->isString()) return std::nullopt;
    return SignatureBlock{alg->asString(), keyId->asString(), value->asString()};
}

}  // namespace orvo
