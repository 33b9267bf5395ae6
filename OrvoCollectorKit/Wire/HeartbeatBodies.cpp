#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

PauseStateBody::PauseStateBody(std::string deviceId, std::string state, std::string previousState,
                               std::string changedAt)
    : spec("quintar-collector/1"),
      kind("pause_state"),
      deviceId(std::move(deviceId)),
      state(std::move(state)),
      previousState(std::move(previousState)),
      changedAt(std::move(changedAt)) {}

JSONValue PauseStateBody::toJSON() const {
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("device_id", deviceId);
    o.set("state", state);
    o.set("previous_state", previousState);
    o.set("changed_at", changedAt);
    return JSONValue(std::move(o));
}

PauseStateBody PauseStateBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    PauseStateBody b;
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.deviceId = JSONRead::string(o, "device_id");
    b.state = JSONRead::string(o, "state");
    b.previousState = JSONRead::string(o, "previous_state");
    b.changedAt = JSONRead::string(o, "changed_at");
    return b;
}

JSONValue CommandAck::toJSON() const {
    JSONObject o;
    o.set("command_id", commandId);
    o.set("result", result);
    put(o, "detail", detail, nullWhenAbsent);
    return JSONValue(std::move(o));
}

CommandAck CommandAck::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CommandAck(JSONRead::string(o, "command_id"), JSONRead::string(o, "result"),
                      JSONRead::optionalString(o, "detail"));
}

JSONValue CollectorCommand::toJSON() const {
    JSONObject o;
    o.set("command_id", commandId);
    o.set("type", type);
    put(o, "params", params, omitWhenAbsent);
    return JSONValue(std::move(o));
}

CollectorCommand CollectorCommand::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CollectorCommand{JSONRead::string(o, "command_id"), JSONRead::string(o, "type"), optionalValue(o, "params")};
}

HeartbeatBody::HeartbeatBody(std::string deviceId, std::string sentAt, std::string tool, std::string state,
                             std::optional<SignedObject> stateChange, std::optional<std::string> activity,
                             std::optional<std::string> exclusionsVersion, std::optional<JSONValue> scope,
                             std::optional<JSONValue> queue, std::optional<JSONValue> index,
                             std::optional<JSONValue> lastWalk, std::optional<JSONValue> power,
                             std::optional<JSONValue> network,
                             std::optional<std::map<std::string, std::string>> permissions,
                             std::optional<std::map<std::string, std::int64_t>> counters,
                             std::optional<std::vector<CommandAck>> commandAcks)
    : deviceId(std::move(deviceId)),
      sentAt(std::move(sentAt)),
      tool(std::move(tool)),
      state(std::move(state)),
      stateChange(std::move(stateChange)),
      activity(std::move(activity)),
      exclusionsVersion(std::move(exclusionsVersion)),
      scope(std::move(scope)),
      queue(std::move(queue)),
      index(std::move(index)),
      lastWalk(std::move(lastWalk)),
      power(std::move(power)),
      network(std::move(network)),
      permissions(std::move(permissions)),
      counters(std::move(counters)),
      commandAcks(std::move(commandAcks)) {}

HeartbeatBody HeartbeatBody::paused(std::string deviceId, std::string sentAt, std::string tool,
                                    std::optional<SignedObject> stateChange) {
    return HeartbeatBody(std::move(deviceId), std::move(sentAt), std::move(tool), pausedByCustodian,
                         std::move(stateChange), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt);
}

JSONValue HeartbeatBody::toJSON() const {
    JSONObject o;
    o.set("device_id", deviceId);
    o.set("sent_at", sentAt);
    o.set("tool", tool);
    o.set("state", state);
    put(o, "state_change", stateChange, omitWhenAbsent, [](const SignedObject& s) { return s.jsonValue(); });
    // While the custodian pauses, the server learns nothing but the pause itself.
    if (state == pausedByCustodian) return JSONValue(std::move(o));
    put(o, "activity", activity, omitWhenAbsent);
    put(o, "exclusions_version", exclusionsVersion, omitWhenAbsent);
    put(o, "scope", scope, omitWhenAbsent);
    put(o, "queue", queue, omitWhenAbsent);
    put(o, "index", index, omitWhenAbsent);
    put(o, "last_walk", lastWalk, omitWhenAbsent);
    put(o, "power", power, omitWhenAbsent);
    put(o, "network", network, omitWhenAbsent);
    put(o, "permissions", permissions, omitWhenAbsent,
        [](const std::map<std::string, std::string>& m) { return stringMap(m); });
    put(o, "counters", counters, omitWhenAbsent,
        [](const std::map<std::string, std::int64_t>& m) { return intMap(m); });
    put(o, "command_acks", commandAcks, omitWhenAbsent,
        [](const std::vector<CommandAck>& acks) { return recordList(acks); });
    return JSONValue(std::move(o));
}

JSONValue HeartbeatResponse::toJSON() const {
    JSONObject o;
    put(o, "server_time", serverTime, omitWhenAbsent);
    put(o, "next_heartbeat_s", nextHeartbeatS, omitWhenAbsent);
    put(o, "state", state, omitWhenAbsent);
    put(o, "commands", commands, omitWhenAbsent,
        [](const std::vector<CollectorCommand>& cs) { return recordList(cs); });
    put(o, "freezes", freezes, omitWhenAbsent,
        [](const std::vector<FreezeRequestStatus>& fs) { return recordList(fs); });
    return JSONValue(std::move(o));
}

HeartbeatResponse HeartbeatResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    HeartbeatResponse r;
    r.serverTime = JSONRead::optionalString(o, "server_time");
    r.nextHeartbeatS = JSONRead::optionalInteger(o, "next_heartbeat_s");
    r.state = JSONRead::optionalString(o, "state");
    r.commands = optionalList<CollectorCommand>(o, "commands",
                                                [](const JSONValue& v) { return CollectorCommand::fromJSON(v); });
    r.freezes = optionalList<FreezeRequestStatus>(o, "freezes",
                                                  [](const JSONValue& v) { return FreezeRequestStatus::fromJSON(v); });
    return r;
}

}  // namespace orvo
