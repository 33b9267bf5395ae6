#pragma once
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The bearer credential the server issued for the device key, kept in the
// secret store as JSON {"device_id", "credential", "key_id", "issued_at"}.
struct DeviceCredential {
    std::string deviceId;
    std::string credential;
    std::string keyId;     // id of the key the credential belongs to
    std::string issuedAt;  // when this system stored it (RFC 3339, UTC)

    JSONValue toJSON() const;
    // Every member is required and must be text; other members are ignored.
    // Throws DecodingError.
    static DeviceCredential fromJSON(const JSONValue& value);
    bool operator==(const DeviceCredential&) const = default;
};

}  // namespace orvo
