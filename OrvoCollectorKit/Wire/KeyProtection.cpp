/*
 * Maps each KeyProtection enumerator to its wire text and back, and wraps that mapping as a JSON
 * writer and reader. The reader accepts only a JSON string whose bytes exactly match one of the
 * six texts; any other kind or text throws DecodingError.
 */
#include "OrvoCollectorKit/Wire/KeyProtection.h"

#include "OrvoCollectorKit/Wire/DecodingError.h"

namespace orvo {

std::string_view text(KeyProtection protection) noexcept {
    switch (protection) {
        case KeyProtection::secureEnclave: return "secure_enclave";
        case KeyProtection::tpm: return "tpm";
        case KeyProtection::strongbox: return "strongbox";
        case KeyProtection::tee: return "tee";
        case KeyProtection::software: return "software";
        case KeyProtection::server: return "server";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; its
    // empty text matches no enumerator.
    return "";
}

std::optional<KeyProtection> keyProtectionFromText(std::string_view t) noexcept {
    // Reverse lookup through text(), so both directions share one spelling; matching is
    // byte-exact, so "TPM" is not accepted.
    for (KeyProtection p : {KeyProtection::secureEnclave, KeyProtection::tpm, KeyProtection::strongbox, KeyProtection::tee,
                            KeyProtection::software, KeyProtection::server})
        if (text(p) == t) return p;
    return std::nullopt;
}

JSONValue keyProtectionToJSON(KeyProtection protection) { return JSONValue(text(protection)); }

KeyProtection keyProtectionFromJSON(const JSONValue& value) {
    const std::string* s = value.ifString();
    if (!s) throw DecodingError::typeMismatch({}, "string");
    if (auto p = keyProtectionFromText(*s)) return *p;
    throw DecodingError::dataCorrupted("Cannot initialize KeyProtection from invalid String value " + *s);
}

}  // namespace orvo
