/*
 * Maps the collector's heartbeat, pause-state change and command acknowledgement to JSON and reads
 * the server's heartbeat answer and commands back. Each type has a WireFields field table; the
 * heartbeat has two, one it always writes and one it writes only when its state is not
 * pausedByCustodian. paused builds a heartbeat in that state, holding only what the first table
 * can write, with an optional signed state change.
 */
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// All six members are required, so a pause-state body reads only when every one is present.
constexpr auto pauseStateFields = std::tuple{
    required("spec", &PauseStateBody::spec),
    required("kind", &PauseStateBody::kind),
    required("device_id", &PauseStateBody::deviceId),
    required("state", &PauseStateBody::state),
    required("previous_state", &PauseStateBody::previousState),
    required("changed_at", &PauseStateBody::changedAt),
};

// detail uses Absent::null: an ack without detail still sends the member, as null.
constexpr auto commandAckFields = std::tuple{
    required("command_id", &CommandAck::commandId),
    required("result", &CommandAck::result),
    optional("detail", &CommandAck::detail, Absent::null),
};

// params may be missing and is then left out when written.
constexpr auto commandFields = std::tuple{
    required("command_id", &CollectorCommand::commandId),
    required("type", &CollectorCommand::type),
    optional("params", &CollectorCommand::params, Absent::omit),
};

// What every heartbeat says, the custodian's pause included.
constexpr auto heartbeatPauseFields = std::tuple{
    required("device_id", &HeartbeatBody::deviceId),
    required("sent_at", &HeartbeatBody::sentAt),
    required("tool", &HeartbeatBody::tool),
    required("state", &HeartbeatBody::state),
    optional("state_change", &HeartbeatBody::stateChange, Absent::omit),
};

// What only a heartbeat outside the custodian's pause says.
constexpr auto heartbeatReportFields = std::tuple{
    optional("activity", &HeartbeatBody::activity, Absent::omit),
    optional("exclusions_version", &HeartbeatBody::exclusionsVersion, Absent::omit),
    optional("scope", &HeartbeatBody::scope, Absent::omit),
    optional("queue", &HeartbeatBody::queue, Absent::omit),
    optional("index", &HeartbeatBody::index, Absent::omit),
    optional("last_walk", &HeartbeatBody::lastWalk, Absent::omit),
    optional("power", &HeartbeatBody::power, Absent::omit),
    optional("network", &HeartbeatBody::network, Absent::omit),
    optional("permissions", &HeartbeatBody::permissions, Absent::omit),
    optional("counters", &HeartbeatBody::counters, Absent::omit),
    optional("command_acks", &HeartbeatBody::commandAcks, Absent::omit),
};

// Every member of the answer is optional, so even an empty JSON object reads as a response.
constexpr auto heartbeatResponseFields = std::tuple{
    optional("server_time", &HeartbeatResponse::serverTime, Absent::omit),
    optional("next_heartbeat_s", &HeartbeatResponse::nextHeartbeatS, Absent::omit),
    optional("state", &HeartbeatResponse::state, Absent::omit),
    optional("commands", &HeartbeatResponse::commands, Absent::omit),
    optional("freezes", &HeartbeatResponse::freezes, Absent::omit),
};

}  // namespace

// Sets the spec tag and the kind "pause_state"; the two states are free strings.
PauseStateBody::PauseStateBody(std::string deviceIdValue, std::string stateValue, std::string previousStateValue,
                               std::string changedAtValue)
    : spec("quintar-collector/1"),
      kind("pause_state"),
      deviceId(std::move(deviceIdValue)),
      state(std::move(stateValue)),
      previousState(std::move(previousStateValue)),
      changedAt(std::move(changedAtValue)) {}

JSONValue PauseStateBody::toJSON() const { return WireFields::write(*this, pauseStateFields); }

// The private default constructor is reachable from here, so the body starts empty and every
// member in the table is read in.
PauseStateBody PauseStateBody::fromJSON(const JSONValue& value) {
    PauseStateBody b;
    WireFields::readInto(b, value, pauseStateFields);
    return b;
}

JSONValue CommandAck::toJSON() const { return WireFields::write(*this, commandAckFields); }

CommandAck CommandAck::fromJSON(const JSONValue& value) {
    // Starts from an ack built with two empty arguments; readInto then sets each member in the
    // table from the JSON.
    CommandAck ack({}, {});
    WireFields::readInto(ack, value, commandAckFields);
    return ack;
}

JSONValue CollectorCommand::toJSON() const { return WireFields::write(*this, commandFields); }

CollectorCommand CollectorCommand::fromJSON(const JSONValue& value) {
    return WireFields::read<CollectorCommand>(value, commandFields);
}

// Sets state to pausedByCustodian, so toJSON writes only the pause table; the report members stay
// empty.
HeartbeatBody HeartbeatBody::paused(std::string deviceId, std::string sentAt, std::string tool,
                                    std::optional<SignedObject> stateChange) {
    return HeartbeatBody{.deviceId = std::move(deviceId),
                         .sentAt = std::move(sentAt),
                         .tool = std::move(tool),
                         .state = pausedByCustodian,
                         .stateChange = std::move(stateChange)};
}

JSONValue HeartbeatBody::toJSON() const {
    JSONObject o;
    // Written in every case: device_id, sent_at, tool, state and any state_change.
    WireFields::writeInto(o, *this, heartbeatPauseFields);
    // While the custodian pauses, the server learns nothing but the pause itself.
    if (state == pausedByCustodian) return JSONValue(std::move(o));
    // Reached only outside the pause; an empty report member is still left out.
    WireFields::writeInto(o, *this, heartbeatReportFields);
    return JSONValue(std::move(o));
}

JSONValue HeartbeatResponse::toJSON() const { return WireFields::write(*this, heartbeatResponseFields); }

HeartbeatResponse HeartbeatResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<HeartbeatResponse>(value, heartbeatResponseFields);
}

}  // namespace orvo
