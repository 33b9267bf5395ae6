#pragma once
#include <optional>
#include <string_view>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Where a signing key lives.
enum class KeyProtection { secureEnclave, tpm, strongbox, tee, software, server };

// "secure_enclave", "tpm", "strongbox", "tee", "software", "server".
std::string_view text(KeyProtection protection) noexcept;
std::optional<KeyProtection> keyProtectionFromText(std::string_view text) noexcept;

// JSON writer (the text) and reader (throws DecodingError on any other value).
JSONValue keyProtectionToJSON(KeyProtection protection);
KeyProtection keyProtectionFromJSON(const JSONValue& value);

}  // namespace orvo
