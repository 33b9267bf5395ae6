#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/FreezeBodies.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"

namespace orvo {

// The custodian's pause-state change, sent signed with the purpose "pause-state".
struct PauseStateBody {
    std::string spec;
    std::string kind;
    std::string deviceId;
    std::string state;
    std::string previousState;
    std::string changedAt;

    PauseStateBody(std::string deviceId, std::string state, std::string previousState, std::string changedAt);

    JSONValue toJSON() const;
    static PauseStateBody fromJSON(const JSONValue& value);
    bool operator==(const PauseStateBody&) const = default;

private:
    PauseStateBody() = default;
};

// The agent's answer to one server command.
struct CommandAck {
    std::string commandId;
    std::string result;                 // "done", "refused", "failed", "wiping"
    std::optional<std::string> detail;  // a short code

    CommandAck(std::string commandIdValue, std::string resultValue,
               std::optional<std::string> detailValue = std::nullopt)
        : commandId(std::move(commandIdValue)), result(std::move(resultValue)), detail(std::move(detailValue)) {}

    JSONValue toJSON() const;  // absent `detail` is written as null
    static CommandAck fromJSON(const JSONValue& value);
    bool operator==(const CommandAck&) const = default;
};

// One command of the server.
struct CollectorCommand {
    std::string commandId;
    std::string type;
    std::optional<JSONValue> params;

    JSONValue toJSON() const;  // absent `params` is left out
    static CollectorCommand fromJSON(const JSONValue& value);
    bool operator==(const CollectorCommand&) const = default;
};

// The agent's report to the server. Written only. Built by name:
// HeartbeatBody{.deviceId = ..., .sentAt = ..., .tool = ..., .state = ...};
// members left out are absent.
struct HeartbeatBody {
    static constexpr const char* pausedByCustodian = "paused_by_custodian";

    std::string deviceId{};
    std::string sentAt{};
    std::string tool{};
    std::string state{};
    std::optional<SignedObject> stateChange{};
    std::optional<std::string> activity{};
    std::optional<std::string> exclusionsVersion{};
    std::optional<JSONValue> scope{};
    std::optional<JSONValue> queue{};
    std::optional<JSONValue> index{};
    std::optional<JSONValue> lastWalk{};
    std::optional<JSONValue> power{};
    std::optional<JSONValue> network{};
    std::optional<std::map<std::string, std::string>> permissions{};
    std::optional<std::map<std::string, std::int64_t>> counters{};
    std::optional<std::vector<CommandAck>> commandAcks{};

    // The body sent while the custodian has paused collection: state
    // "paused_by_custodian" and nothing else but the signed change.
    static HeartbeatBody paused(std::string deviceId, std::string sentAt, std::string tool,
                                std::optional<SignedObject> stateChange);

    // Present members only, never null. A body whose state is
    // "paused_by_custodian" carries no more than device_id, sent_at, tool,
    // state and state_change, whatever else it holds.
    JSONValue toJSON() const;
};

// The server's answer to a heartbeat; every member may be absent.
struct HeartbeatResponse {
    std::optional<std::string> serverTime;
    std::optional<std::int64_t> nextHeartbeatS;
    std::optional<std::string> state;
    std::optional<std::vector<CollectorCommand>> commands;
    std::optional<std::vector<FreezeRequestStatus>> freezes;

    JSONValue toJSON() const;  // present members only
    static HeartbeatResponse fromJSON(const JSONValue& value);
    bool operator==(const HeartbeatResponse&) const = default;
};

}  // namespace orvo
