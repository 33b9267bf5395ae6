#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The server's answer to a posted manifest.
struct ManifestResponse {
    // What happens to each entry, named by its ordinal in the answered manifest.
    struct Dispositions {
        std::vector<std::int64_t> needed;
        std::vector<std::int64_t> held;
        std::vector<std::int64_t> outOfScope;
        std::vector<std::int64_t> notTransferable;

        JSONValue toJSON() const;
        static Dispositions fromJSON(const JSONValue& value);
        bool operator==(const Dispositions&) const = default;
    };

    std::string manifestId;
    std::string digest;
    std::string status;
    std::optional<std::string> auditId;
    std::optional<std::string> receivedAt;
    std::optional<Dispositions> dispositions;

    JSONValue toJSON() const;  // absent members are left out
    static ManifestResponse fromJSON(const JSONValue& value);
    bool operator==(const ManifestResponse&) const = default;
};

}  // namespace orvo
