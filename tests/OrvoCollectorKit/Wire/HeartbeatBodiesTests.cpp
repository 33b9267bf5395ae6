/*
 * Checks how the heartbeat wire records become JSON and how they are read back: the heartbeat body
 * a collector sends, the command acknowledgements it carries, the signed pause-state body, and the
 * server's heartbeat response. Helpers build a signed pause change and a body with every member
 * filled, so each state can be tested against one input. Tests compare either the sorted member
 * names or the exact JCS canonical text. Reading goes through readRecord and readFailure, which
 * report the DecodingError kind when text does not fit a record. The pause-state test also signs
 * with a freshly generated P-256 key and checks both the digest and verification.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

// Member names are sorted so that a test compares which members were written, not the order the
// object keeps them in.
std::vector<std::string> keys(const JSONValue& v) {
    std::vector<std::string> out;
    for (const auto& [name, _] : v.asObject()) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

SignedObject pauseChange() {
    PauseStateBody body("dev-1", "paused_by_custodian", "active", "2024-05-06T07:08:09.123Z");
    JSONValue value = body.toJSON();
    std::string digest = CollectorDigest::jsonDigest(value);
    return SignedObject{value, digest, JSONObject{{"generated_at", "2024-05-06T07:08:09.123Z"}}};
}

// Every optional member is filled and only the state varies, so a test sees which members each
// state lets through to the JSON.
HeartbeatBody fullBody(std::string state) {
    return HeartbeatBody{.deviceId = "dev-1",
                         .sentAt = "2024-05-06T07:08:09.123Z",
                         .tool = "orvo-collector-mac/0.2.0",
                         .state = std::move(state),
                         .stateChange = pauseChange(),
                         .activity = "walking",
                         .exclusionsVersion = "quintar-exclusions/1",
                         .scope = JSONValue(JSONObject{{"accepted", 3}}),
                         .queue = JSONValue(JSONObject{{"hashed", 10}, {"declared", 2}}),
                         .index = JSONValue(JSONObject{{"docs", 5}}),
                         .lastWalk = JSONValue(JSONObject{{"walk_id", "w"}}),
                         .power = JSONValue(JSONObject{{"on_battery", false}}),
                         .network = JSONValue(JSONObject{{"metered", true}}),
                         .permissions = std::map<std::string, std::string>{{"full_disk", "granted"}},
                         .counters = std::map<std::string, std::int64_t>{{"sleeps", 2}},
                         .commandAcks = std::vector<CommandAck>{CommandAck("c1", "done")}};
}

TEST(HeartbeatBody, PausedFormCarriesOnlyThePause) {
    // With no change attached, the custodian's pause writes just the four required members, in JCS
    // key order.
    auto bare = HeartbeatBody::paused("dev-1", "2024-05-06T07:08:09Z", "orvo-collector-mac/0.2.0", std::nullopt);
    EXPECT_EQ(JCS::canonicalString(bare.toJSON()),
              R"({"device_id":"dev-1","sent_at":"2024-05-06T07:08:09Z","state":"paused_by_custodian","tool":"orvo-collector-mac/0.2.0"})");

    // Attaching a change adds state_change and nothing else.
    auto withChange = HeartbeatBody::paused("dev-1", "t", "tool", pauseChange());
    EXPECT_EQ(keys(withChange.toJSON()), (std::vector<std::string>{"device_id", "sent_at", "state", "state_change", "tool"}));
    // The envelope travels as the signed object's wire form.
    EXPECT_EQ(*withChange.toJSON().member("state_change"), pauseChange().jsonValue());

    // A full body in the custodian's pause still says nothing more.
    EXPECT_EQ(keys(fullBody("paused_by_custodian").toJSON()),
              (std::vector<std::string>{"device_id", "sent_at", "state", "state_change", "tool"}));
}

// Any state other than paused_by_custodian writes every member that is set, which gives 16 for
// fullBody.
TEST(HeartbeatBody, FullBodyWritesPresentMembersOnly) {
    EXPECT_EQ(keys(fullBody("active").toJSON()),
              (std::vector<std::string>{"activity", "command_acks", "counters", "device_id", "exclusions_version",
                                        "index", "last_walk", "network", "permissions", "power", "queue", "scope",
                                        "sent_at", "state", "state_change", "tool"}));
    // Another pause keeps the full report.
    EXPECT_EQ(keys(fullBody("paused_by_firm").toJSON()).size(), 16u);

    // Members that the designated initialiser leaves out stay unset and are omitted, not written
    // as null.
    HeartbeatBody minimal{.deviceId = "dev-1", .sentAt = "t", .tool = "tool", .state = "active"};
    EXPECT_EQ(keys(minimal.toJSON()), (std::vector<std::string>{"device_id", "sent_at", "state", "tool"}));
    // Presence decides, not emptiness: an empty but set ack list is still written, as [].
    minimal.commandAcks = std::vector<CommandAck>{};
    EXPECT_TRUE(minimal.toJSON().member("command_acks")->asArray().empty());
}

TEST(HeartbeatBody, GoldenTextOfAFullReport) {
    HeartbeatBody body{
        .deviceId = "dev-1",
        .sentAt = "t",
        .tool = "tool",
        .state = "active",
        .queue = JSONValue(JSONObject{{"hashed", 10}}),
        .permissions = std::map<std::string, std::string>{{"photos", "limited"}, {"contacts", "denied"}},
        .counters = std::map<std::string, std::int64_t>{{"sleeps", 2}},
        .commandAcks = std::vector<CommandAck>{CommandAck("c1", "done"), CommandAck("c2", "refused", "EPAUSED")}};
    // Unlike the body, an ack with no detail writes "detail":null. Maps come out in key order, so
    // contacts precedes photos.
    EXPECT_EQ(JCS::canonicalString(body.toJSON()),
              R"({"command_acks":[{"command_id":"c1","detail":null,"result":"done"},{"command_id":"c2","detail":"EPAUSED","result":"refused"}],)"
              R"("counters":{"sleeps":2},"device_id":"dev-1","permissions":{"contacts":"denied","photos":"limited"},)"
              R"("queue":{"hashed":10},"sent_at":"t","state":"active","tool":"tool"})");
}

TEST(CommandAck, AbsentDetailIsNullAndReadsBackEqual) {
    CommandAck ack("c1", "done");
    EXPECT_TRUE(ack.toJSON().member("detail")->isNull());
    test::expectRoundTrip(ack);
    test::expectRoundTrip(CommandAck("c2", "failed", "EIO"));
    // A missing result gives keyNotFound.
    EXPECT_EQ(readFailure<CommandAck>(R"({"command_id":"c1"})"), Kind::keyNotFound);
    // A detail of the wrong type is refused with typeMismatch, not ignored.
    EXPECT_EQ(readFailure<CommandAck>(R"({"command_id":"c1","result":"done","detail":3})"), Kind::typeMismatch);
}

TEST(PauseStateBody, FixedTagsAndSignedDigest) {
    PauseStateBody body("dev-1", "active", "paused_by_custodian", "2024-05-06T07:08:09Z");
    // spec and kind are set by the constructor, not passed in.
    EXPECT_EQ(body.spec, "quintar-collector/1");
    EXPECT_EQ(body.kind, "pause_state");
    const std::string canonical = JCS::encodeCanonical(body);
    EXPECT_EQ(canonical,
              R"({"changed_at":"2024-05-06T07:08:09Z","device_id":"dev-1","kind":"pause_state","previous_state":"paused_by_custodian","spec":"quintar-collector/1","state":"active"})");
    test::expectRoundTrip(body);
    auto signer = SoftwareP256Signer::generate();
    auto signed_ = CollectorSignature::sign(body, SigningPurpose::pauseState, signer);
    // The signature's digest must equal an independent digest of the same canonical text, so both
    // sides hash identical bytes.
    EXPECT_EQ(signed_.digest, test::pythonJSONDigest(canonical));
    EXPECT_TRUE(signed_.verify(signer.publicKeyDER(), SigningPurpose::pauseState));
    EXPECT_EQ(PauseStateBody::fromJSON(signed_.body), body);
    // A missing changed_at gives keyNotFound.
    EXPECT_EQ(readFailure<PauseStateBody>(R"({"spec":"s","kind":"k","device_id":"d","state":"a","previous_state":"b"})"),
              Kind::keyNotFound);
}

TEST(HeartbeatResponse, EveryMemberIsOptional) {
    auto empty = readRecord<HeartbeatResponse>("{}");
    // An empty object reads as the default response, and writing the default back produces {}.
    EXPECT_EQ(empty, HeartbeatResponse{});
    EXPECT_EQ(JCS::canonicalString(empty.toJSON()), "{}");
    // An explicit null counts the same as an absent member for every field.
    auto nulls = readRecord<HeartbeatResponse>(
        R"({"server_time":null,"next_heartbeat_s":null,"state":null,"commands":null,"freezes":null})");
    EXPECT_EQ(nulls, HeartbeatResponse{});

    // The unknown member "extra" is ignored. params that is absent or null both read as no params,
    // and absent params are not written back.
    auto full = readRecord<HeartbeatResponse>(R"({
        "server_time": "2024-05-06T07:08:09Z", "next_heartbeat_s": 5, "state": "active",
        "commands": [{"command_id": "c1", "type": "walk", "params": {"kind": "delta"}},
                     {"command_id": "c2", "type": "pause", "params": null},
                     {"command_id": "c3", "type": "walk"}],
        "freezes": [{"freeze_request_id": "f1", "walk_id": "w1", "status": "pending"}],
        "extra": 1})");
    EXPECT_EQ(full.nextHeartbeatS, 5);
    ASSERT_EQ(full.commands->size(), 3u);
    EXPECT_EQ((*full.commands)[0].params, JSONValue(JSONObject{{"kind", "delta"}}));
    EXPECT_FALSE((*full.commands)[1].params.has_value());
    EXPECT_FALSE((*full.commands)[2].params.has_value());
    EXPECT_FALSE((*full.commands)[2].toJSON().asObject().contains("params"));
    EXPECT_EQ((*full.freezes)[0].status, "pending");
    test::expectRoundTrip(full);
}

TEST(HeartbeatResponse, OneUnreadableCommandMakesTheAnswerUnreadable) {
    struct Case {
        const char* text;
        std::optional<Kind> failure;
    };
    const std::vector<Case> cases = {
        {R"({"commands":[{"command_id":"c1","type":"walk","params":{"ratio":0.5}}]})", Kind::dataCorrupted},
        {R"({"commands":[{"command_id":"c1","type":"walk"},{"type":"walk"}]})", Kind::keyNotFound},
        {R"({"commands":[{"command_id":"c1","type":null}]})", Kind::valueNotFound},
        {R"({"commands":{}})", Kind::typeMismatch},
        {R"({"next_heartbeat_s":"300"})", Kind::typeMismatch},
        {R"({"freezes":[{"freeze_request_id":"f","walk_id":"w"}]})", Kind::keyNotFound},
        {R"({"server_time":5})", Kind::typeMismatch},
        {R"([])", Kind::typeMismatch},
    };
    for (const auto& c : cases) EXPECT_EQ(readFailure<HeartbeatResponse>(c.text), c.failure) << c.text;
    // Integers beyond the strict parser's range are still integers in an answer.
    auto big = readRecord<HeartbeatResponse>(
        R"({"commands":[{"command_id":"c1","type":"walk","params":{"n":9007199254740993}}]})");
    // The value is 2 above JCS::maxSafeInteger (9007199254740991), which the strict parser
    // refuses, yet the response reader keeps it exactly as an int64.
    EXPECT_EQ(*(*big.commands)[0].params->member("n"), JSONValue(std::int64_t{9007199254740993}));
}

}  // namespace
}  // namespace orvo
