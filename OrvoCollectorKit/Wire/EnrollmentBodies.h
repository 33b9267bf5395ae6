#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/KeyProtection.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/SecretText.h"
#include "OrvoCollectorKit/Wire/ServerKey.h"

namespace orvo {

class CollectorSigner;

// The enrollment request, sent signed with the purpose "enroll". It carries
// only the SHA-256 of the one-time token, never the token.
struct EnrollBody {
    std::string spec;
    std::string kind;
    std::string enrollmentTokenSha256;
    std::string publicKeySpki;  // DER, Base64URL without padding
    KeyProtection keyProtection = KeyProtection::software;
    std::string platform;
    std::string osVersion;
    std::string tool;
    std::string deviceLabel;
    std::string requestedAt;
    std::optional<std::string> home;
    std::optional<std::string> accountId;

    // Asks the signer once for its public key and once for its protection; does not sign.
    EnrollBody(std::string_view enrollmentToken, const CollectorSigner& signer, std::string platform,
               std::string osVersion, std::string tool, std::string deviceLabel, std::string requestedAt,
               std::optional<std::string> home, std::optional<std::string> accountId);

    JSONValue toJSON() const;  // absent `home` and `account_id` are written as null
    static EnrollBody fromJSON(const JSONValue& value);
    bool operator==(const EnrollBody&) const = default;

private:
    EnrollBody() = default;
};

// The server's answer to an enrollment.
struct EnrollResponse {
    std::string deviceId;
    SecretText credential;  // the bearer credential, wiped wherever it goes
    std::string keyId;
    Holding holding;
    ScopeBlock scope;
    std::string exclusionsVersion;
    std::optional<JSONValue> policy;
    CollectorLimits limits;
    std::optional<std::vector<ServerKey>> serverKeys;
    std::optional<std::string> minSpec;
    std::optional<std::int64_t> heartbeatIntervalS;
    std::optional<std::string> auditId;

    JSONValue toJSON() const;  // absent members are left out
    static EnrollResponse fromJSON(const JSONValue& value);
    bool operator==(const EnrollResponse&) const = default;
};

// The request to replace the device key, sent signed with the purpose "rotate".
struct RotateBody {
    std::string spec;
    std::string kind;
    std::string deviceId;
    std::string publicKeySpki;  // the new key's DER, Base64URL without padding
    std::string requestedAt;

    RotateBody(std::string deviceId, const CollectorSigner& newSigner, std::string requestedAt);

    JSONValue toJSON() const;
    static RotateBody fromJSON(const JSONValue& value);
    bool operator==(const RotateBody&) const = default;

private:
    RotateBody() = default;
};

// The server's answer to a key rotation.
struct RotateResponse {
    SecretText credential;  // the new bearer credential
    std::string keyId;
    std::optional<std::string> graceUntil;
    std::optional<std::string> auditId;

    JSONValue toJSON() const;  // absent members are left out
    static RotateResponse fromJSON(const JSONValue& value);
    bool operator==(const RotateResponse&) const = default;
};

}  // namespace orvo
