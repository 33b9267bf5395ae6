#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/SigningPurpose.h"

namespace orvo {

// ES256 signatures over a purpose and a body digest.
namespace CollectorSignature {

inline constexpr std::string_view domain = "quintar-collector/1";

// "quintar-collector/1\n<purpose>\n<digest>"
Bytes signingInput(SigningPurpose purpose, std::string_view digest);

// The envelope of a body whose digest is given: the further members plus
// "generated_at" (the given time, or now) and "signature" over the digest.
// Throws the signer's SignerError.
JSONObject envelopeFor(std::string_view digest, SigningPurpose purpose, const CollectorSigner& signer,
                       std::optional<std::string> generatedAt = std::nullopt, JSONObject envelope = {});

// Signs the body; the envelope is the further members plus "generated_at"
// (the given time, or now) and "signature". Throws the signer's SignerError.
SignedObject sign(const JSONValue& body, SigningPurpose purpose, const CollectorSigner& signer,
                  std::optional<std::string> generatedAt = std::nullopt, JSONObject envelope = {});
template <JSONWritable Record>
    requires(!std::same_as<Record, JSONValue>)
SignedObject sign(const Record& record, SigningPurpose purpose, const CollectorSigner& signer,
                  std::optional<std::string> generatedAt = std::nullopt, JSONObject envelope = {}) {
    return sign(JCS::encodeValue(record), purpose, signer, std::move(generatedAt), std::move(envelope));
}

// True when the Base64URL value is a valid P-256 signature (in either form of s)
// by the DER public key over the signing input; false for anything malformed.
bool verifySignature(std::string_view value, const Bytes& publicKeyDER, SigningPurpose purpose,
                     std::string_view digest) noexcept;

}  // namespace CollectorSignature
}  // namespace orvo
