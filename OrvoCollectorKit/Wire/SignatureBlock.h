#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The "signature" member of an envelope.
struct SignatureBlock {
    std::string alg;
    std::string keyId;  // "key_id"
    std::string value;  // Base64URL of the 64-byte raw signature

    // {"alg", "key_id", "value"}
    JSONValue toJSON() const;
    // Requires the three members as texts; throws DecodingError.
    static SignatureBlock fromJSON(const JSONValue& value);
    // The envelope's "signature" member, when it is an object holding the three texts.
    static std::optional<SignatureBlock> parse(const JSONObject& envelope);

    friend bool operator==(const SignatureBlock&, const SignatureBlock&) = default;
};

}  // namespace orvo
