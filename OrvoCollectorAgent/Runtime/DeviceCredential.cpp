#include "OrvoCollectorAgent/Runtime/DeviceCredential.h"

#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

JSONValue DeviceCredential::toJSON() const {
    JSONObject o;
    o.set("device_id", JSONValue(deviceId));
    o.set("credential", JSONValue(credential));
    o.set("key_id", JSONValue(keyId));
    o.set("issued_at", JSONValue(issuedAt));
    return JSONValue(std::move(o));
}

DeviceCredential DeviceCredential::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return {JSONRead::string(o, "device_id"), JSONRead::string(o, "credential"), JSONRead::string(o, "key_id"),
            JSONRead::string(o, "issued_at")};
}

}  // namespace orvo
