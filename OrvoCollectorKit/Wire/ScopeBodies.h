#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"

namespace orvo {

// A scope as the server sends it. `digest` is not compared with the document
// while reading: the users of a block make that check before collecting.
struct ScopeBlock {
    std::int64_t version = 0;
    std::string digest;
    std::optional<ScopeDocument> document;
    std::optional<bool> requiresAck;

    JSONValue toJSON() const;  // absent members are left out
    static ScopeBlock fromJSON(const JSONValue& value);
    bool operator==(const ScopeBlock&) const = default;
};

// The answer to the scope query: the scope in force and one awaiting acceptance.
struct ScopeStateResponse {
    std::optional<ScopeBlock> effective;
    std::optional<ScopeBlock> pending;

    JSONValue toJSON() const;  // absent blocks are left out
    static ScopeStateResponse fromJSON(const JSONValue& value);
    bool operator==(const ScopeStateResponse&) const = default;
};

// The custodian's acceptance of one scope version and digest; sent signed
// with the purpose "scope-ack".
struct ScopeAckBody {
public:
    std::string spec;
    std::string kind;
    std::string deviceId;
    std::int64_t version = 0;
    std::string scopeDigest;
    std::string acknowledgedAt;

    ScopeAckBody(std::string deviceId, std::int64_t version, std::string scopeDigest, std::string acknowledgedAt);

    JSONValue toJSON() const;
    static ScopeAckBody fromJSON(const JSONValue& value);
    bool operator==(const ScopeAckBody&) const = default;

private:
    ScopeAckBody() = default;
};

}  // namespace orvo
