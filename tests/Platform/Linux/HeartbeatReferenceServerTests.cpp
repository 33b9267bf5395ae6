// Heartbeats against the reference collection server over loopback https: the
// server checks every body's form and verifies the signed pause-state records
// with its own code, queues commands, refuses stale or clock-skewed state
// changes, revokes devices, and runs a clock of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatExchange.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/support/FakeHeartbeatTimer.h"
#include "tests/support/ReferenceServer.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Result = HeartbeatExchange::Result;
using test::ReferenceServer;

// One heartbeat request as the server recorded it.
struct Beat {
    // HTTP status the server answered this beat with; refused beats are recorded too, which is how
    // the retry tests see a 409 or 422 followed by a 200.
    std::int64_t status;
    // The body as the agent sent it, parsed again from the recorded text so tests can check single
    // members or their canonical form.
    JSONValue body;
};

// Each test gets a fresh reference server and a device enrolled on it in SetUp, so every heartbeat
// below is made by an enrolled device with its own key, store and log.
class HeartbeatReferenceServerTest : public ::testing::Test {
protected:
    // The token after "#t=" in the enrollment URL has to be one of options.enrollmentTokens, or
    // enroll fails and no test can run; extraCAFile lets curl accept the server's own certificate
    // over loopback https.
    void SetUp() override {
        test::ReferenceServerOptions options;
        options.enrollmentTokens = {"xzr_Heartbeat-1"};
        server_ = std::make_unique<ReferenceServer>(options);
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = server_->caFile();
        client_ = std::make_shared<CollectorClient>(server_->baseURL(), std::nullopt,
                                                    std::make_shared<CurlHTTPSession>(settings), 1,
                                                    [](std::uint64_t) {});
        // The device ID the server assigns is what context(), device(), queue() and the control
        // routes all address.
        deviceID_ = client_->enroll(SecretText("https://firm.example/collect#t=xzr_Heartbeat-1"), *signer_, "linux",
                                    "12", "orvo-collector-mac/0.2.0", "Custodian", std::string("/home/c"),
                                    std::nullopt)
                        .deviceId;
    }

    // Runs after every test, so a body or signature the server rejected fails the test that sent
    // it even when that test's own assertions passed.
    void TearDown() override {
        // Every heartbeat passed the server's own checks of its form and signatures.
        // A revoked device's credential is refused on purpose.
        const JSONValue failed = readResponseJSON(server_->failedRequests());
        for (const auto& request : failed.member("requests")->asArray()) {
            for (const auto& verdict : request.member("verdicts")->asArray()) {
                // Only verdicts whose "ok" is exactly false are examined; a failed credential
                // check with detail "revoked" is the one failure allowed, as the revocation tests
                // cause it.
                if (*verdict.member("ok") != JSONValue(false)) continue;
                const JSONValue* detail = verdict.member("detail");
                const bool revokedCredential = verdict.member("check")->asString() == "credential" && detail &&
                                               *detail == JSONValue("revoked");
                EXPECT_TRUE(revokedCredential) << "server check failed: " << JCS::canonicalString(verdict);
            }
        }
    }

    // A new exchange is built for every call, so whatever one run learns (such as the clock offset
    // read back at the offset checks) reaches later runs only through the shared store_, client_
    // and signer_.
    HeartbeatExchange exchange() const { return HeartbeatExchange(store_, client_, CollectorLog(log_.sink()), signer_); }

    // Fixed values so bodies can be compared exactly: the permissions map goes out as
    // {"full_disk":"granted","photos":"not_applicable"}.
    HeartbeatContext context() const {
        HeartbeatContext c;
        c.deviceID = deviceID_;
        c.tool = "orvo-collector-mac/0.2.0";
        c.activity = "idle";
        c.scopeVersion = 1;
        c.permissions = {{"full_disk", PermissionStatus::granted}, {"photos", PermissionStatus::notApplicable}};
        return c;
    }

    // The server's view of this device, including its acknowledgements, pause state and revoked
    // flag; dereferences the member, so the device must be enrolled.
    JSONValue device() const {
        return *readResponseJSON(server_->state()).member("devices")->member(deviceID_);
    }

    // Every heartbeat request in the order the server recorded it, including those it refused.
    std::vector<Beat> beats() const {
        std::vector<Beat> out;
        const JSONValue recorded = readResponseJSON(server_->recordedRequests("heartbeat"));
        for (const auto& r : recorded.member("requests")->asArray())
            out.push_back({r.member("status")->asInt(), readResponseJSON(r.member("body_text")->asString())});
        return out;
    }

    // `commands` is a JSON array of commands for this device, handed out with the next heartbeat's
    // answer.
    void queue(const std::string& commands) const { server_->queueCommands(commands, deviceID_); }

    // The pause state the server holds, as if the portal had set it at `changedAt`.
    void serverPauseState(Clock::time_point changedAt) const {
        // Sets the portal's state to active at `changedAt`, so whether the agent's signed pause
        // record is newer depends on how its changed_at compares with this time.
        server_->control("POST", "/devices/" + deviceID_ + "/pause-state",
                         "{\"state\":\"active\",\"changed_at\":\"" + RFC3339::string(changedAt) + "\"}");
    }

    std::vector<std::string> logLines() const { return log_.lines(); }

    std::unique_ptr<ReferenceServer> server_;
    std::shared_ptr<CollectorClient> client_;
    // One key signs both the enrollment and the pause records, so the server can verify those
    // records against the enrolled device.
    std::shared_ptr<SoftwareP256Signer> signer_ = std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
    std::string deviceID_;
    test::TempDir dir_;
    // Declared after dir_, so the temporary directory exists before the store opens its file
    // inside it.
    std::shared_ptr<CollectorStore> store_ = std::make_shared<CollectorStore>((dir_ / "queue.sqlite").string());
    CapturingLogSink log_;
};

TEST_F(HeartbeatReferenceServerTest, CommandsAreCarriedOutOnceAndHeldWhileTheCustodianPaused) {
    // The server hands out unacknowledged commands again on every beat, so the held walk comes
    // back after the resume, and the later beats show it still runs only once.
    server_->configure("{\"redeliver_commands\":true}");
    const PauseController pause(store_);
    pause.pause(deviceID_, *signer_, Clock::now());
    queue(R"([{"type":"walk","params":{"kind":"delta"},"command_id":"k-walk"},
              {"type":"pause_by_firm","params":{"reason":"audit"},"command_id":"k-firm"},
              {"type":"unpause","command_id":"k-unpause"}])");

    // Paused: the firm's pause takes effect, the custodian's pause cannot be
    // lifted, and the walk waits without an acknowledgement.
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::ok(300, {}));
    // A second paused beat: the walk is handed out again and still neither queued nor
    // acknowledged.
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::ok(300, {}));
    EXPECT_TRUE(store_->pendingActions().empty());
    EXPECT_EQ(store_->pauseText(CollectorStore::PauseText::firmPauseReason), "audit");

    // The resume produces a state change to paused_by_firm, since the firm's pause is still in
    // force; the walk is released by the next beat.
    pause.resume(deviceID_, *signer_, Clock::now());
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::ok(300, {AgentAction::queued("walk")}));
    // The fourth beat gets nothing new: the walk was acknowledged as done and is not queued a
    // second time.
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::ok(300, {}));

    const auto sent = beats();
    ASSERT_EQ(sent.size(), 4u);
    // The paused form: the pause record goes out once, then nothing but the state.
    for (int i : {0, 1}) {
        // Example: the first paused body has five members because it carries the pause record; the
        // second has the four left once that record has gone out.
        EXPECT_EQ(sent[i].body.asObject().size(), i == 0 ? 5u : 4u) << JCS::canonicalString(sent[i].body);
        EXPECT_EQ(sent[i].body.member("state")->asString(), "paused_by_custodian");
    }
    EXPECT_EQ(sent[2].body.member("state")->asString(), "paused_by_firm");
    EXPECT_EQ(sent[2].body.member("activity")->asString(), "idle");
    EXPECT_EQ(sent[2].body.member("state_change")->member("body")->member("state")->asString(), "paused_by_firm");
    EXPECT_EQ(JCS::canonicalString(*sent[2].body.member("permissions")),
              "{\"full_disk\":\"granted\",\"photos\":\"not_applicable\"}");
    // Once the server has accepted the change, later beats carry no state_change.
    EXPECT_EQ(sent[3].body.member("state_change"), nullptr);

    const JSONValue d = device();
    // The unpause was refused as custodian_pause_absolute while the custodian's pause held, even
    // though the custodian resumed afterwards.
    EXPECT_EQ(JCS::canonicalString(*d.member("acks")),
              "[{\"command_id\":\"k-firm\",\"detail\":null,\"result\":\"done\"},"
              "{\"command_id\":\"k-unpause\",\"detail\":\"custodian_pause_absolute\",\"result\":\"refused\"},"
              "{\"command_id\":\"k-walk\",\"detail\":null,\"result\":\"done\"}]");
    EXPECT_EQ(d.member("pause_state")->asString(), "paused_by_firm");
    ASSERT_EQ(store_->pendingActions().size(), 1u);
    EXPECT_EQ(JCS::canonicalString(*store_->pendingActions()[0].params), "{\"kind\":\"delta\"}");
    EXPECT_TRUE(store_->unsentAcks().empty());
    // The accepted state change leaves nothing pending in the store.
    EXPECT_EQ(store_->pauseText(CollectorStore::PauseText::pendingStateChange), std::nullopt);
}

TEST_F(HeartbeatReferenceServerTest, RevokedByTheServer) {
    // The revocation is made on the server side; the next beat's credential is refused, which
    // TearDown allows.
    server_->control("POST", "/devices/" + deviceID_ + "/revoke");
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::revoked());
    EXPECT_TRUE(store_->revoked());
    EXPECT_EQ(logLines(), std::vector<std::string>{"heartbeat.revoked"});
}

TEST_F(HeartbeatReferenceServerTest, RevokeCommandWipingAcknowledgementReachesTheServer) {
    queue(R"([{"type":"revoke","command_id":"k-revoke"}])");
    int revoked = 0;
    auto timer = std::make_shared<test::FakeHeartbeatTimer>(true);
    // A revoke command yields no agent action, so the action callback fails the test if it is ever
    // called; the revoked callback counts calls.
    HeartbeatLoop loop(
        exchange(), [this] { return context(); }, [](const std::vector<AgentAction>&) { FAIL() << "no actions"; },
        [&] { ++revoked; }, {}, timer);
    // A default stop_token has no stop state, so the loop ends by itself: revocation stops it
    // after one beat and before any wait, leaving intervals() empty.
    loop.run(std::stop_token());
    EXPECT_EQ(revoked, 1);
    EXPECT_EQ(loop.beats(), 1);
    EXPECT_TRUE(timer->intervals().empty());

    // loop.beats() is 1 yet two requests were recorded: the second reports the state revoked and
    // carries the wiping acknowledgement.
    const auto sent = beats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body.member("state")->asString(), "revoked");
    EXPECT_EQ(JCS::canonicalString(*sent[1].body.member("command_acks")),
              "[{\"command_id\":\"k-revoke\",\"detail\":null,\"result\":\"wiping\"}]");
    EXPECT_EQ(*device().member("revoked"), JSONValue(true));
    EXPECT_EQ(exchange().run(context(), Clock::now()), Result::revoked());
}

TEST_F(HeartbeatReferenceServerTest, StaleStateChangeIsSignedAgainOnceAtTheServersTime) {
    // The server's clock is 100 s ahead of ours; the first beat tells us.
    server_->configure("{\"clock_offset_s\":100}");
    EXPECT_EQ(exchange().run(context(), Clock::now()).resultCase(), Result::Case::ok);
    const std::int64_t offset = exchange().serverClockOffset();
    // The offset is whole seconds measured across a request, so a second either way is allowed.
    EXPECT_GE(offset, 99);
    EXPECT_LE(offset, 101);

    // The portal's state, 50 s after our pause by our clock, is newer than our record...
    const auto now = Clock::now();
    // Example with now = 1000: the record says 1000 and the portal says 1050, so the server
    // answers 409; signed again at 1000 + 100 = 1100 it is newer and is accepted.
    PauseController(store_).pause(deviceID_, *signer_, now);
    serverPauseState(now + 50s);
    log_.clear();
    // ...but not newer than the record signed again at the server's time.
    EXPECT_EQ(exchange().run(context(), now), Result::ok(300, {}));

    const auto sent = beats();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].status, 409);
    EXPECT_EQ(sent[2].status, 200);
    // The retry keeps the beat's sent_at; only the state change is signed again.
    EXPECT_EQ(sent[1].body.member("sent_at")->asString(), sent[2].body.member("sent_at")->asString());
    // The re-signed changed_at is this moment in whole seconds plus the measured offset.
    const std::int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    EXPECT_EQ(sent[2].body.member("state_change")->member("body")->member("changed_at")->asString(),
              RFC3339::format(nowSeconds + offset, 0));
    EXPECT_EQ(device().member("pause_state")->asString(), "paused_by_custodian");
    EXPECT_EQ(store_->pauseText(CollectorStore::PauseText::pendingStateChange), std::nullopt);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"heartbeat.state_change_resigned status=409",
                                                    "heartbeat.ok commands=0"}));
}

// No clock offset here, so signing again at the server's time (about now) is still older than the
// portal's now + 200 s; only one retry is made, and the run ends failed(409).
TEST_F(HeartbeatReferenceServerTest, StateChangeStillStaleAfterItsRetryIsRefused) {
    const auto now = Clock::now();
    PauseController(store_).pause(deviceID_, *signer_, now);
    serverPauseState(now + 200s);
    EXPECT_EQ(exchange().run(context(), now), Result::failed(409));
    const auto sent = beats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 409);
    EXPECT_EQ(sent[1].status, 409);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"heartbeat.state_change_resigned status=409",
                                                    "heartbeat.refused status=409"}));
    EXPECT_EQ(device().member("pause_state")->asString(), "active");
    // The refused change stays pending in the store.
    EXPECT_TRUE(PauseController(store_).pendingStateChange());  // it goes out again with the next beat
}

TEST_F(HeartbeatReferenceServerTest, ClockSkewedStateChangeIsSignedAgainWithTheMeasuredOffset) {
    // Our clock runs 1000 s ahead of the server's.
    const auto ahead = [] { return Clock::now() + 1000s; };
    EXPECT_EQ(exchange().run(context(), ahead()).resultCase(), Result::Case::ok);
    const std::int64_t offset = exchange().serverClockOffset();
    EXPECT_GE(offset, -1001);
    EXPECT_LE(offset, -999);

    // A record signed at our skewed time is far from the server's clock, which refuses it with 422
    // rather than 409; signed again with the offset, it lands near the server's time.
    PauseController(store_).pause(deviceID_, *signer_, ahead());
    log_.clear();
    EXPECT_EQ(exchange().run(context(), ahead()), Result::ok(300, {}));
    const auto sent = beats();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].status, 422);
    EXPECT_EQ(sent[2].status, 200);
    EXPECT_EQ(device().member("pause_state")->asString(), "paused_by_custodian");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"heartbeat.state_change_resigned status=422",
                                                    "heartbeat.ok commands=0"}));
}

TEST_F(HeartbeatReferenceServerTest, LoopIntervalIsTheServersClamped) {
    // The server's next_heartbeat_s is clamped to 60..3600 s (10 becomes 60, 7200 becomes 3600),
    // and a missing value means 300; three beats give two waits, since none follows the last.
    const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
        {R"({"next_heartbeat_s":10})", {60, 60}},
        {R"({"next_heartbeat_s":7200})", {3600, 3600}},
        {R"({"next_heartbeat_s":600})", {600, 600}},
        {R"({"answer_overrides":{"heartbeat":{"omit":["next_heartbeat_s"]}}})", {300, 300}},
    };
    for (const auto& [settings, intervals] : cases) {
        SCOPED_TRACE(settings);
        // Clears any answer override an earlier case left before this case's settings are applied.
        server_->configure(R"({"answer_overrides":{}})");
        server_->configure(settings);
        auto timer = std::make_shared<test::FakeHeartbeatTimer>(true);
        HeartbeatLoop loop(exchange(), [this] { return context(); }, [](const std::vector<AgentAction>&) {}, [] {}, {},
                           timer);
        loop.run(std::stop_token(), 3);
        EXPECT_EQ(timer->intervals(), intervals);
    }
    // A server that answers only errors: every 300 s, then every interval last set.
    server_->configure(R"({"answer_overrides":{},"next_heartbeat_s":1800})");
    server_->injectFault(R"({"route":"heartbeat","status":503,"code":"down","count":2})");
    auto timer = std::make_shared<test::FakeHeartbeatTimer>(true);
    HeartbeatLoop loop(exchange(), [this] { return context(); }, [](const std::vector<AgentAction>&) {}, [] {}, {},
                       timer);
    loop.run(std::stop_token(), 4);
    EXPECT_EQ(timer->intervals(), (std::vector<std::int64_t>{300, 300, 1800}));
}

}  // namespace
}  // namespace orvo
