#include "OrvoCollectorKit/Wire/ServerKey.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue ServerKey::toJSON() const {
    JSONObject o;
    o.set("key_id", keyId);
    o.set("alg", alg);
    o.set("public_key_spki", publicKeySpki);
    o.set("purposes", stringList(purposes));
    put(o, "not_after", notAfter, omitWhenAbsent);
    return JSONValue(std::move(o));
}

ServerKey ServerKey::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return ServerKey{JSONRead::string(o, "key_id"), JSONRead::string(o, "alg"), JSONRead::string(o, "public_key_spki"),
                     stringList(o, "purposes"), JSONRead::optionalString(o, "not_after")};
}

}  // namespace orvo
