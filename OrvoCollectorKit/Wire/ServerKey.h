#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// One signing key of the server, as enrollment returns it.
struct ServerKey {
    std::string keyId;
    std::string alg;
    std::string publicKeySpki;          // DER, Base64URL
    std::vector<std::string> purposes;  // signing purpose texts the key may be used for
    std::optional<std::string> notAfter;

    JSONValue toJSON() const;  // absent `not_after` is left out
    static ServerKey fromJSON(const JSONValue& value);
    bool operator==(const ServerKey&) const = default;
};

}  // namespace orvo
