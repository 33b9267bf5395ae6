#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// What the agent knows for one heartbeat that the store does not. The agent
// builds a fresh one for every beat.
struct HeartbeatContext {
    std::string deviceID;
    std::string tool;                                // the program's name and version
    std::string activity;                            // sent unless a firm or portal pause is in force
    std::optional<std::int64_t> scopeVersion;        // the effective scope's version
    std::optional<std::int64_t> pendingScopeVersion; // a newer scope awaiting acceptance
    std::optional<JSONValue> power;                  // device conditions, passed through
    std::optional<JSONValue> network;
    PermissionMap permissions;                       // none: no "permissions" member
    std::optional<std::string> indexFreshAsOf;       // when the on-device index was last brought up to date

    bool operator==(const HeartbeatContext&) const = default;
};

}  // namespace orvo
