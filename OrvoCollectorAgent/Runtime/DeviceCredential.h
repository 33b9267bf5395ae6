#pragma once
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Wire/SecretBytes.h"

namespace orvo {

// The bearer credential the server issued for the device key, kept in the
// secret store as JSON {"device_id", "credential", "key_id", "issued_at"}.
// The credential lives only in wiping memory: every copy is wiped when it goes
// away, so a rotation leaves no readable trace of the old one.
struct DeviceCredential {
    std::string deviceId;
    SecretText credential;
    std::string keyId;     // id of the key the credential belongs to
    std::string issuedAt;  // when this system stored it (RFC 3339, UTC)

    // The stored document (canonical JSON), built in wiping memory: the
    // credential never passes through a JSON value or a plain string.
    SecretBytes encode() const;
    // Every member is required and must be text; other members are ignored.
    // The parsed document's copy of the credential is wiped. Throws
    // DecodingError or JCSError.
    static DeviceCredential decode(std::string_view document);
    bool operator==(const DeviceCredential&) const = default;
};

}  // namespace orvo
