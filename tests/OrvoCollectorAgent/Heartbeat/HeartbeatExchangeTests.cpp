// One heartbeat exchange over a scripted HTTP session and a real queue
// database: how the answer is applied, how each failure maps to its result
// and log line, the server clock offset, and the one re-signed retry of a
// refused pause-state change.
#include "OrvoCollectorAgent/Heartbeat/HeartbeatExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "OrvoCollectorKit/Wire/InternetDateTime.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using Time = std::chrono::system_clock::time_point;
using Result = HeartbeatExchange::Result;

// Every context and every pause record in these tests use this device ID, so the signed state
// changes name the same device as the beat that carries them.
constexpr const char* exchangeDeviceID = "0190f1c4-7a1b-7c3d-8e4f-123456789abc";
// 2026-01-01T00:00:00.250Z
const Time exchangeBeatTime = Time(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(250));

// Answers requests from a script, one step per request, and keeps the bodies sent.
class ScriptedSession final : public HTTPSession {
public:
    using Step = std::function<HTTPResponse()>;

    // Captures status and body by value, so the step stays valid after the caller's string is
    // gone; the body is copied byte by byte into the response.
    void answer(std::int64_t status, std::string body) {
        steps_.push_back([status, body] {
            HTTPResponse r;
            r.status = status;
            r.body.assign(body.begin(), body.end());
            return r;
        });
    }
    // An empty code gives a bare {} body, an error with no code at all; any other code is wrapped
    // as error.code with a fixed message, which is what the "401 no code" and "401 other code"
    // cases rely on.
    void refuse(std::int64_t status, const std::string& code) {
        answer(status, code.empty() ? std::string("{}")
                                    : "{\"error\":{\"code\":\"" + code + "\",\"message\":\"no\"}}");
    }
    // Lets a test run its own code while the request is in flight, as the store-closing step in
    // ComposeAndApplyFailures does.
    void step(Step s) { steps_.push_back(std::move(s)); }

    // The request body is recorded before a step is taken, so a request that finds the script
    // empty still shows up in bodies(); the throw on an empty script is how the tests produce a
    // transport failure. The body is dereferenced, so every request reaching here must carry one.
    HTTPResponse perform(const HTTPRequest& request) override {
        std::lock_guard held(mutex_);
        bodies_.push_back(readResponseJSON(std::string(request.body->begin(), request.body->end())));
        if (steps_.empty()) throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "no more answers");
        // Steps are taken from the front, one per request, so they answer requests in the order
        // they were scripted.
        Step s = std::move(steps_.front());
        steps_.pop_front();
        return s();
    }

    // Returns a copy made under the lock, so a caller never reads the vector while perform is
    // appending to it.
    std::vector<JSONValue> bodies() const {
        std::lock_guard held(mutex_);
        return bodies_;
    }

private:
    // Guards both steps_ and bodies_; it is mutable so the const bodies() can lock it.
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<JSONValue> bodies_;
};

// The server_time here is the same instant as exchangeBeatTime, so the stored offset comes out 0
// unless a test scripts another time; extra members, if any, follow after a comma.
std::string okAnswer(const std::string& members) {
    return "{\"server_time\":\"2026-01-01T00:00:00.25Z\"" + (members.empty() ? "" : "," + members) + "}";
}

class HeartbeatExchangeTest : public ::testing::Test {
protected:
    // A fresh exchange is built for each call over the shared store, session and log, so anything
    // carried from one beat to the next has to live in the store. Passing false leaves the signer
    // null, which turns off the re-signed retry.
    HeartbeatExchange exchange(bool withSigner = true) {
        auto client = std::make_shared<CollectorClient>("http://127.0.0.1:9/collector/v1", SecretText("credential"),
                                                        session_, 1, [](std::uint64_t) {});
        return HeartbeatExchange(store_, client, CollectorLog(log_.sink()),
                                 withSigner ? signer_ : std::shared_ptr<const CollectorSigner>());
    }
    // Only device ID, tool and activity are set; the scripted session ignores their content.
    HeartbeatContext context() const {
        HeartbeatContext c;
        c.deviceID = exchangeDeviceID;
        c.tool = "orvo-collector-mac/0.2.0";
        c.activity = "idle";
        return c;
    }
    // Reads a meta row through the database path; std::nullopt is what the tests expect when a row
    // is absent.
    std::optional<std::string> meta(const std::string& key) { return test::metaRow(store_->path(), key); }
    std::vector<std::string> logLines() const { return log_.lines(); }

    // dir_ must stay declared before store_, because members are initialised in declaration order
    // and store_ builds its file path from dir_.
    test::TempDir dir_;
    std::shared_ptr<CollectorStore> store_ = std::make_shared<CollectorStore>((dir_ / "queue.sqlite").string());
    std::shared_ptr<ScriptedSession> session_ = std::make_shared<ScriptedSession>();
    // A new key pair is generated for each test, so digests and signatures never carry over
    // between tests.
    std::shared_ptr<SoftwareP256Signer> signer_ = std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
    CapturingLogSink log_;
};

// Each case checks the static clamp and that a real beat reports the same interval: a missing
// member gives 300, and everything else is held to 60..3600, including 0, negatives and INT64_MAX.
TEST_F(HeartbeatExchangeTest, IntervalIsTheServersHeldToOneMinuteToOneHour) {
    const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
        {std::nullopt, 300}, {30, 60}, {7200, 3600}, {600, 600}, {60, 60}, {3600, 3600}, {0, 60}, {-5, 60},
        {INT64_MAX, 3600}};
    for (const auto& [sent, interval] : cases) {
        EXPECT_EQ(HeartbeatExchange::nextIntervalSeconds(sent), interval) << sent.value_or(-1);
        // One scripted answer per case, used up by the run on the next line.
        session_->answer(200, sent ? okAnswer("\"next_heartbeat_s\":" + std::to_string(*sent)) : okAnswer(""));
        EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::ok(interval, {}));
    }
}

// recordServerTime is called directly here, not through run. Each case either overwrites the
// stored offset or leaves the value from the case before it.
TEST_F(HeartbeatExchangeTest, ServerTimeGivesTheRoundedClockOffset) {
    const HeartbeatExchange ex = exchange();
    // (server time, offset stored afterwards); none: the earlier value stays.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"2026-01-01T00:00:10.65Z", "10"},            // 10.4 s ahead
        {"2026-01-01T00:00:00.15Z", "0"},             // 0.1 s behind
        {"2025-12-31T23:59:57.75Z", "-3"},            // 2.5 s behind: halves away from zero
        {"2026-01-01T00:00:02.75Z", "3"},             // 2.5 s ahead
        {"2026-01-01T01:00:00.25+01:00", "0"},        // another zone, the same instant
        {"2026-01-01T00:01:40Z", "100"},              // without a fraction
        {std::nullopt, "100"},
        {"yesterday", "100"},
        {"2026-01-01 00:00:00Z", "100"},
        {"2026-02-30T00:00:00Z", "100"},
        {"2026-01-01T00:00:00.Z", "100"},
        {"9999-12-31T23:59:59Z", "251635075199"},     // far beyond the clock's range, still exact
    };
    for (const auto& [serverTime, stored] : cases) {
        // Each unparseable time (missing, a space separator, an impossible day, a dot with no
        // digits) leaves the row as the last valid case set it, which is why those cases all
        // expect 100.
        ex.recordServerTime(serverTime, exchangeBeatTime);
        EXPECT_EQ(meta("server_clock_offset_s"), stored) << serverTime.value_or("(none)");
    }
}

// Only a whole decimal with an optional sign that fits in int64 is read; anything else, one past
// INT64_MAX included, reads as 0.
TEST_F(HeartbeatExchangeTest, StoredOffsetReadsAsDecimalOrZero) {
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 0}, {"", 0}, {"42", 42}, {"+5", 5}, {"-7", -7}, {"12a", 0}, {" 1", 0}, {"1.5", 0},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}};
    for (const auto& [text, offset] : cases) {
        // A std::nullopt case removes the row altogether, and that also reads as 0.
        test::setMetaRow(store_->path(), "server_clock_offset_s", text);
        EXPECT_EQ(exchange().serverClockOffset(), offset) << text.value_or("(none)");
    }
    // With the store closed the read cannot reach the database, and it yields 0 rather than
    // throwing.
    store_->close();
    EXPECT_EQ(exchange().serverClockOffset(), 0);
}

TEST_F(HeartbeatExchangeTest, AnswerIsApplied) {
    // The server knows the custodian's pause; the resume is pending.
    const PauseController pause(store_);
    // Both flags at 1 model a pause the server has already been told about, so the resume below
    // leaves a pending change from paused back to active.
    test::setMetaRow(store_->path(), "custodian_paused", "1");
    test::setMetaRow(store_->path(), "reported_custodian_paused", "1");
    pause.resume(exchangeDeviceID, *signer_, exchangeBeatTime);
    const auto pending = pause.pendingStateChange();
    ASSERT_TRUE(pending);
    // An acknowledgement recorded before the beat, so the request carries exactly one.
    store_->recordAck(CommandAck("earlier", "done"));

    // Three commands: a walk becomes a queued action, pause_by_firm sets firm_paused, and "Walk"
    // is refused because the type match is case-sensitive.
    session_->answer(200, okAnswer("\"next_heartbeat_s\":120,\"commands\":["
                                   "{\"command_id\":\"k1\",\"type\":\"walk\",\"params\":{\"kind\":\"delta\"}},"
                                   "{\"command_id\":\"k2\",\"type\":\"pause_by_firm\"},"
                                   "{\"command_id\":\"k3\",\"type\":\"Walk\"}],\"freezes\":[]"));
    // Only the walk command turns into an action handed back to the caller.
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::ok(120, {AgentAction::queued("walk")}));

    const JSONValue sent = session_->bodies().at(0);
    // The pending record is sent unchanged; comparing canonical forms makes member order
    // irrelevant.
    EXPECT_EQ(JCS::canonicalString(*sent.member("state_change")), JCS::canonicalString(pending->toJSON()));
    EXPECT_EQ(sent.member("command_acks")->asArray().size(), 1u);
    // A successful answer clears the pending change and records the resumed state as reported.
    EXPECT_EQ(meta("pending_state_change"), std::nullopt);
    EXPECT_EQ(meta("reported_custodian_paused"), "0");
    EXPECT_EQ(meta("firm_paused"), "1");
    // 0 because okAnswer's server_time equals the beat time.
    EXPECT_EQ(meta("server_clock_offset_s"), "0");
    ASSERT_EQ(store_->pendingActions().size(), 1u);
    EXPECT_EQ(store_->pendingActions()[0].commandID, "k1");
    // The acknowledgement carried was marked sent; those of this answer's
    // commands wait for the next beat.
    std::vector<std::string> unsent;
    for (const CommandAck& a : store_->unsentAcks()) unsent.push_back(a.commandId + "=" + a.result);
    // The new acknowledgements keep the order of the commands in the answer.
    EXPECT_EQ(unsent, (std::vector<std::string>{"k1=done", "k2=done", "k3=refused"}));
    EXPECT_EQ(logLines(), std::vector<std::string>{"heartbeat.ok commands=3"});

    // The second beat carries those three acknowledgements and no state change, and its success
    // marks them sent.
    session_->answer(200, okAnswer(""));
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::ok(300, {}));
    EXPECT_EQ(session_->bodies().at(1).member("command_acks")->asArray().size(), 3u);
    EXPECT_TRUE(store_->unsentAcks().empty());
    EXPECT_EQ(session_->bodies().at(1).member("state_change"), nullptr);
}

// Each case adds one acknowledgement and runs one beat; since no answer is ever applied, the
// acknowledgements pile up at one per case.
TEST_F(HeartbeatExchangeTest, FailuresMapToResultsAndLogLines) {
    struct Case {
        const char* name;
        std::function<void(ScriptedSession&)> script;
        Result result;
        const char* line;
    };
    // With no step scripted, perform throws the transport error.
    const auto transport = [](ScriptedSession&) {};  // no answer at all
    // An answer that is not JSON or has a mistyped member counts like a lost connection: no status
    // and the unreachable line. A refusal carries its status; a 401 without device_revoked does
    // not revoke; and the 409/422 retry codes change nothing when no state change is pending.
    const Case cases[] = {
        {"no connection", transport, Result::failed(std::nullopt), "heartbeat.unreachable"},
        {"not JSON", [](ScriptedSession& s) { s.answer(200, "<html>"); }, Result::failed(std::nullopt),
         "heartbeat.unreachable"},
        {"wrong member type", [](ScriptedSession& s) { s.answer(200, "{\"next_heartbeat_s\":\"soon\"}"); },
         Result::failed(std::nullopt), "heartbeat.unreachable"},
        {"401 other code", [](ScriptedSession& s) { s.refuse(401, "unauthorized"); }, Result::failed(401),
         "heartbeat.refused status=401"},
        {"401 no code", [](ScriptedSession& s) { s.refuse(401, ""); }, Result::failed(401),
         "heartbeat.refused status=401"},
        {"503", [](ScriptedSession& s) { s.refuse(503, "maintenance"); }, Result::failed(503),
         "heartbeat.refused status=503"},
        {"409 stale without a state change", [](ScriptedSession& s) { s.refuse(409, "stale_state_change"); },
         Result::failed(409), "heartbeat.refused status=409"},
        {"422 skew without a state change", [](ScriptedSession& s) { s.refuse(422, "clock_skew"); },
         Result::failed(422), "heartbeat.refused status=422"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        c.script(*session_);
        // The case name serves as the command ID, so each acknowledgement is distinct.
        store_->recordAck(CommandAck(c.name, "done"));
        EXPECT_EQ(exchange().run(context(), exchangeBeatTime), c.result);
        EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(meta("revoked"), std::nullopt);
    }
    // Nothing was applied: every acknowledgement is still unsent.
    EXPECT_EQ(store_->unsentAcks().size(), std::size(cases));
}

// Only a 401 with the code device_revoked yields revoked() and stores revoked=1.
TEST_F(HeartbeatExchangeTest, DeviceRevokedAnswerSetsTheFlag) {
    session_->refuse(401, "device_revoked");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::revoked());
    EXPECT_EQ(meta("revoked"), "1");
    EXPECT_EQ(logLines(), std::vector<std::string>{"heartbeat.revoked"});
}

TEST_F(HeartbeatExchangeTest, ComposeAndApplyFailures) {
    // A pending record that is not JSON fails the beat before any request is sent.
    test::setMetaRow(store_->path(), "pending_state_change", "not json");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(std::nullopt));
    EXPECT_TRUE(session_->bodies().empty());
    // Removing the row lets the second part compose a request.
    test::setMetaRow(store_->path(), "pending_state_change", std::nullopt);

    // The store goes away while the request is in flight.
    session_->step([this] {
        // Closing the store inside the step means the request was composed but nothing after it
        // can be stored. The log is not cleared, so compose_failed comes from the first run; the
        // other two lines show that the server time is saved before the answer is applied, and
        // that the failure to save it is logged without ending the beat.
        store_->close();
        HTTPResponse r;
        r.status = 200;
        const std::string body = okAnswer("\"commands\":[{\"command_id\":\"k1\",\"type\":\"walk\"}]");
        r.body.assign(body.begin(), body.end());
        return r;
    });
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(std::nullopt));
    // The server's clock could not be kept either, and says so.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"heartbeat.compose_failed",
                                                    "heartbeat.clock_offset_not_saved failure=runtime_error",
                                                    "heartbeat.apply_failed"}));
}

// pausedAt uses two separate controllers over one store, so the returned record is the one read
// back from the store.
class StateChangeRetryTest : public HeartbeatExchangeTest {
protected:
    // A custodian pause stamped at `changedAt`, pending.
    SignedObject pausedAt(Time changedAt) {
        PauseController(store_).pause(exchangeDeviceID, *signer_, changedAt);
        return *PauseController(store_).pendingStateChange();
    }
    // Digs state_change.body.changed_at out of a sent request body.
    static std::string changedAt(const JSONValue& body) {
        return body.member("state_change")->member("body")->member("changed_at")->asString();
    }
};

TEST_F(StateChangeRetryTest, StaleRecordStampedAheadMovesToTheNextWholeSecond) {
    // Our clock ran 1.5 s ahead of the server's when the custodian paused.
    test::setMetaRow(store_->path(), "server_clock_offset_s", "-2");
    const SignedObject first = pausedAt(exchangeBeatTime + std::chrono::milliseconds(500));  // ...00:00.75Z
    // Two refusals: the first triggers the one re-signed retry, and the second is returned as the
    // result, with no third attempt.
    session_->refuse(409, "stale_state_change");
    session_->refuse(409, "stale_state_change");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(409));

    const auto bodies = session_->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(changedAt(bodies[0]), "2026-01-01T00:00:00.75Z");
    EXPECT_EQ(changedAt(bodies[1]), "2026-01-01T00:00:01Z");
    // Both attempts carry the same sent_at; only the record inside is re-signed.
    EXPECT_EQ(bodies[0].member("sent_at")->asString(), bodies[1].member("sent_at")->asString());
    // The re-signed record is what stays pending, signed again with the same state words.
    const auto pending = PauseController(store_).pendingStateChange();
    ASSERT_TRUE(pending);
    EXPECT_EQ(JCS::canonicalString(pending->toJSON()), JCS::canonicalString(*bodies[1].member("state_change")));
    // The digest is recomputed from the new body and differs from the first one, because
    // changed_at moved.
    EXPECT_EQ(pending->digest, CollectorDigest::jsonDigest(pending->body));
    EXPECT_NE(pending->digest, first.digest);
    EXPECT_EQ(pending->body.member("state")->asString(), "paused_by_custodian");
    EXPECT_EQ(pending->body.member("previous_state")->asString(), "active");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"heartbeat.state_change_resigned status=409",
                                                    "heartbeat.refused status=409"}));
}

// The new stamp is the server's now (beat time plus the stored offset) cut down to a whole second.
// For example, beat .25 s plus 100 s gives 100.25 s, written as a stamp 100 s later with no
// fraction; with -1000 it gives -999.75 s, which is cut down to -1000 s; an empty offset reads as
// 0.
TEST_F(StateChangeRetryTest, RefusedRecordIsSignedAgainAtTheServersTime) {
    struct Case {
        const char* name;
        std::int64_t status;
        const char* code;
        std::string offset;
        Time changedAt;
        const char* resignedAt;
    };
    const Case cases[] = {
        // The server's clock is 100 s ahead: its now is the new stamp.
        {"stale, behind", 409, "stale_state_change", "100", exchangeBeatTime - std::chrono::seconds(30),
         "2026-01-01T00:01:40Z"},
        // A skewed clock is corrected whatever the record's own time.
        {"skew", 422, "clock_skew", "-1000", exchangeBeatTime + std::chrono::seconds(5), "2025-12-31T23:43:20Z"},
        {"skew, no offset known", 422, "clock_skew", "", exchangeBeatTime, "2026-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The pause flags left by the previous case are cleared, so each pausedAt records a new
        // pause from active.
        test::setMetaRow(store_->path(), "custodian_paused", std::nullopt);
        test::setMetaRow(store_->path(), "reported_custodian_paused", std::nullopt);
        test::setMetaRow(store_->path(), "server_clock_offset_s", c.offset);
        pausedAt(c.changedAt);
        const std::size_t before = session_->bodies().size();
        // A refusal followed by a success: the re-signed retry takes the second answer.
        session_->refuse(c.status, c.code);
        session_->answer(200, okAnswer("\"next_heartbeat_s\":900"));
        EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::ok(900, {}));
        const auto bodies = session_->bodies();
        // Exactly two requests per case: the refused original and the retry.
        ASSERT_EQ(bodies.size(), before + 2);
        EXPECT_EQ(changedAt(bodies.back()), c.resignedAt);
        EXPECT_EQ(meta("pending_state_change"), std::nullopt);  // the re-signed record was accepted
        EXPECT_EQ(meta("reported_custodian_paused"), "1");
        EXPECT_EQ(logLines(), (std::vector<std::string>{
                                  "heartbeat.state_change_resigned status=" + std::to_string(c.status),
                                  "heartbeat.ok commands=0"}));
    }
}

// Without a signer, and for the codes idempotency_mismatch and invalid_body, each run sends one
// request and returns the refusal, three requests in all.
TEST_F(StateChangeRetryTest, NoRetryWithoutSignerOrForOtherRefusals) {
    pausedAt(exchangeBeatTime);
    session_->refuse(409, "stale_state_change");
    EXPECT_EQ(exchange(false).run(context(), exchangeBeatTime), Result::failed(409));
    session_->refuse(409, "idempotency_mismatch");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(409));
    session_->refuse(422, "invalid_body");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(422));
    EXPECT_EQ(session_->bodies().size(), 3u);

    // A pending record that cannot be signed again ends the beat quietly.
    log_.clear();
    // The device_id is a number and the envelope is empty; the refusal is still returned after one
    // request, and nothing is logged, not even the heartbeat.refused line that other refusals
    // produce.
    test::setMetaRow(store_->path(), "pending_state_change", "{\"body\":{\"device_id\":1},\"digest\":\"x\",\"envelope\":{}}");
    session_->refuse(409, "stale_state_change");
    EXPECT_EQ(exchange().run(context(), exchangeBeatTime), Result::failed(409));
    EXPECT_EQ(session_->bodies().size(), 4u);
    EXPECT_TRUE(logLines().empty());
}

// Lowercase t and z are accepted, digits past nanoseconds are dropped, offsets need a colon, and a
// time before the epoch keeps its nanoseconds positive (-1 s plus 500 ms). Hour 24, second 60, a
// missing zone, trailing text, a one-digit month and the empty string are all rejected.
TEST(InternetDateTimeTest, ParsesInternetTimesOnly) {
    const std::pair<const char*, std::optional<std::pair<std::int64_t, std::int32_t>>> cases[] = {
        {"1970-01-01T00:00:00Z", std::pair{0, 0}},
        {"2026-01-01T00:00:00.25Z", std::pair{1'767'225'600, 250'000'000}},
        {"2026-01-01t00:00:00.123456789123z", std::pair{1'767'225'600, 123'456'789}},
        {"2026-01-01T02:30:00+02:30", std::pair{1'767'225'600, 0}},
        {"2025-12-31T23:00:00-01:00", std::pair{1'767'225'600, 0}},
        {"1969-12-31T23:59:59.5Z", std::pair{-1, 500'000'000}},
        {"2024-02-29T00:00:00Z", std::pair{1'709'164'800, 0}},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:00:60Z", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-01-01T00:00:00+0200", std::nullopt},
        {"2026-01-01T00:00:00Z ", std::nullopt},
        {"2026-1-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = InternetDateTime::parse(text);
        // Asserting on presence first means *expected is only read when both values are present.
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << text;
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->seconds, parsed->nanoseconds), *expected) << text;
        }
    }
    // plusSeconds gives std::nullopt both for a time past the range it can produce, even with
    // nothing added, and for an addition that overflows.
    EXPECT_EQ(InternetDateTime::parse("9999-12-31T23:59:59Z")->plusSeconds(0), std::nullopt);
    EXPECT_EQ(InternetDateTime::parse("2026-01-01T00:00:00Z")->plusSeconds(INT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace orvo
