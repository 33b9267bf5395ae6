#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The legal hold as the server named it at enrollment; not interpreted here.
struct Holding {
    std::string kind;
    std::optional<std::string> caseId;
    std::optional<std::string> custodianId;
    std::optional<std::string> subjectId;

    JSONValue toJSON() const;  // absent members are written as null
    static Holding fromJSON(const JSONValue& value);
    bool operator==(const Holding&) const = default;
};

// Which walk, and which part of it, a manifest carries.
struct WalkInfo {
    std::string walkId;
    std::int64_t part = 0;
    bool final = false;
    std::string startedAt;
    std::optional<std::string> completedAt;

    JSONValue toJSON() const;  // absent `completed_at` is written as null
    static WalkInfo fromJSON(const JSONValue& value);
    bool operator==(const WalkInfo&) const = default;
};

// The scope version and digest that the custodian accepted.
struct ScopeRef {
    std::int64_t version = 0;
    std::string digest;

    JSONValue toJSON() const;
    static ScopeRef fromJSON(const JSONValue& value);
    bool operator==(const ScopeRef&) const = default;
};

// Who collected.
struct CollectorInfo {
    std::string tool;
    std::string platform;
    std::string osVersion;
    std::optional<std::string> home;
    std::optional<std::string> accountId;

    JSONValue toJSON() const;  // absent members are written as null
    static CollectorInfo fromJSON(const JSONValue& value);
    bool operator==(const CollectorInfo&) const = default;
};

}  // namespace orvo
