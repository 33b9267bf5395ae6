#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/SignatureBlock.h"
#include "OrvoCollectorKit/Wire/SigningPurpose.h"

namespace orvo {

// A signed record: the body, its digest, and an envelope holding at least
// "generated_at" and "signature".
struct SignedObject {
    JSONValue body;
    std::string digest;  // CollectorDigest::jsonDigest(body)
    JSONObject envelope;

    // {"body", "digest", "envelope"}
    JSONValue jsonValue() const;
    // Canonical UTF-8 bytes of jsonValue(): what is sent or stored.
    std::string canonicalData() const;
    // An object with "body", a text "digest" and an object "envelope"; else absent.
    static std::optional<SignedObject> parse(const JSONValue& value);
    std::optional<SignatureBlock> signatureBlock() const { return SignatureBlock::parse(envelope); }
    // Digest, algorithm, key id and signature all checked; never throws.
    bool verify(const Bytes& publicKeyDER, SigningPurpose purpose) const noexcept;

    // Record writer/reader forms (reader throws DecodingError when parse fails).
    JSONValue toJSON() const { return jsonValue(); }
    static SignedObject fromJSON(const JSONValue& value);

    friend bool operator==(const SignedObject&, const SignedObject&) = default;
};

}  // namespace orvo
