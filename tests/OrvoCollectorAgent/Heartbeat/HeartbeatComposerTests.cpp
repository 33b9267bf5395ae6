// The heartbeat body built from a real queue database and the agent's context:
// every member of the ordinary form, the pause states, and the paused form
// that leaves nothing but the custodian's signed change.
#include "OrvoCollectorAgent/Heartbeat/HeartbeatComposer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using Time = std::chrono::system_clock::time_point;

// A fixed device id, so the expected body text can include it.
constexpr const char* deviceID = "0190f1c4-7a1b-7c3d-8e4f-123456789abc";
const Time beatTime = Time(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(250));  // 2026-01-01

// A context with every optional member set, so the ordinary body carries them all. Some tests
// reset members to see which ones are then left out.
HeartbeatContext context() {
    HeartbeatContext c;
    c.deviceID = deviceID;
    c.tool = "orvo-collector-mac/0.2.0";
    c.activity = "walking";
    c.scopeVersion = 3;
    c.power = JSONValue(JSONObject{{"on_battery", false}});
    c.network = JSONValue(JSONObject{{"metered", true}});
    // The body writes permissions sorted by key, with statuses in snake case, e.g. notApplicable
    // as "not_applicable".
    c.permissions = {{"full_disk", PermissionStatus::granted}, {"photos", PermissionStatus::notApplicable},
                     {"automation", PermissionStatus::notDetermined}};
    c.indexFreshAsOf = "2025-12-31T23:00:00Z";
    return c;
}

class HeartbeatComposerTest : public ::testing::Test {
protected:
    // The body's canonical text with sorted keys, so a whole body compares as one string.
    std::string json(const HeartbeatBody& body) { return JCS::canonicalString(body.toJSON()); }

    // Writes a meta row through the sqlite3 tool on the store's file, or removes it when given no
    // value.
    void setMeta(const std::string& key, const std::optional<std::string>& value) { test::setMetaRow(store_->path(), key, value); }

    // Entries of each tier in each state of a completed walk, so that only
    // the queued ones count.
    void fillQueue() {
        // The walk is completed, because entries of an unfinished walk are not counted in the
        // queue (see TheQueueCountsNoneOfAWalkNotFinished).
        store_->beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        SourceOutput out;
        // Entry e has no size: it counts as an item but adds no bytes.
        out.entries = {test::storeEntry("a", test::EntrySpec().tier(Tier::T1).size(10)),
                       test::storeEntry("b", test::EntrySpec().tier(Tier::T1).size(5)),
                       test::storeEntry("c", test::EntrySpec().tier(Tier::T2).size(700)),
                       test::storeEntry("d", test::EntrySpec().tier(Tier::T2).size(1000)),
                       test::storeEntry("e", test::EntrySpec().tier(Tier::T2).size(std::nullopt)),
                       test::storeEntry("f", test::EntrySpec().tier(Tier::T1).size(99))};
        store_->recordSource("w1", "files", out, "2026-01-01T00:00:01Z");
        store_->completeWalk("w1", "2026-01-01T00:00:01Z");
        const std::string t = "2026-01-01T00:00:02Z";
        // The expected queue counts a, b, c and e. T1 gets 15 bytes from a (10) and b (5), and T2
        // gets 700 bytes from c plus the sizeless e. The verified d and the not-frozen f are left
        // out.
        store_->transition("b", EntryState::declared, std::nullopt, "m1", 1, t);
        store_->transition("c", EntryState::declared, std::nullopt, "m1", 2, t);
        store_->transition("c", EntryState::uploaded, std::nullopt, std::nullopt, std::nullopt, t);
        store_->transition("d", EntryState::declared, std::nullopt, "m1", 3, t);
        store_->transition("d", EntryState::verified, std::nullopt, std::nullopt, std::nullopt, t);
        store_->transition("f", EntryState::notFrozen, NotFrozenReason::unstable, std::nullopt, std::nullopt, t);
    }

    // dir_ is declared first so it exists before store_ opens a file inside it. signer_ is a fresh
    // P-256 key for each test.
    test::TempDir dir_;
    std::shared_ptr<CollectorStore> store_ = std::make_shared<CollectorStore>((dir_ / "queue.sqlite").string());
    SoftwareP256Signer signer_ = SoftwareP256Signer::generate();
};

TEST_F(HeartbeatComposerTest, OrdinaryBodyCarriesEveryMember) {
    fillQueue();
    setMeta("last_walk_id", "w1");
    setMeta("last_walk_completed_at", "2026-01-01T00:00:03Z");
    setMeta("counter.transport_mismatch", "2");
    store_->recordAck(CommandAck("c1", "done"));
    store_->recordAck(CommandAck("c2", "refused", "unknown_command"));
    store_->recordAck(CommandAck("c0", "done"));
    // c0 is marked sent, so only the unsent c1 and c2 appear, and c1's missing detail is written
    // as null.
    store_->markAckSent({"c0"});

    const HeartbeatBody body = HeartbeatComposer::compose(store_, context(), beatTime);
    // index.items counts all six recorded entries whatever their state. transport_mismatch comes
    // from the counter.transport_mismatch meta row, and the other counter is 0. sent_at writes
    // beatTime's 250 ms as .25.
    EXPECT_EQ(json(body),
              std::string("{\"activity\":\"walking\",") +
                  "\"command_acks\":[{\"command_id\":\"c1\",\"detail\":null,\"result\":\"done\"},"
                  "{\"command_id\":\"c2\",\"detail\":\"unknown_command\",\"result\":\"refused\"}],"
                  "\"counters\":{\"out_of_scope_discrepancy\":0,\"transport_mismatch\":2},"
                  "\"device_id\":\"" + deviceID + "\","
                  "\"exclusions_version\":\"quintar-exclusions/1\","
                  "\"index\":{\"fresh_as_of\":\"2025-12-31T23:00:00Z\",\"items\":6},"
                  "\"last_walk\":{\"completed_at\":\"2026-01-01T00:00:03Z\",\"walk_id\":\"w1\"},"
                  "\"network\":{\"metered\":true},"
                  "\"permissions\":{\"automation\":\"not_determined\",\"full_disk\":\"granted\",\"photos\":\"not_applicable\"},"
                  "\"power\":{\"on_battery\":false},"
                  "\"queue\":{\"T1\":{\"bytes\":15,\"items\":2},\"T2\":{\"bytes\":700,\"items\":2},\"T3\":{\"bytes\":0,\"items\":0}},"
                  "\"scope\":{\"pending_version\":null,\"version\":3},"
                  "\"sent_at\":\"2026-01-01T00:00:00.25Z\","
                  "\"state\":\"active\","
                  "\"tool\":\"orvo-collector-mac/0.2.0\"}");
}

// Members with nothing to report are left out. index, scope, counters and queue stay in the body
// with nulls or zeros.
TEST_F(HeartbeatComposerTest, MembersLeftOutWhenThereIsNothingToSay) {
    setMeta("last_walk_id", "w1");  // a walk without its completion time
    HeartbeatContext c = context();
    c.permissions.clear();
    c.indexFreshAsOf.reset();
    c.power.reset();
    c.network.reset();
    c.scopeVersion.reset();
    c.pendingScopeVersion = 4;
    const JSONValue body = HeartbeatComposer::compose(store_, c, beatTime).toJSON();
    // last_walk needs both meta rows, and command_acks needs an unsent ack, so both are left out
    // here.
    for (const char* absent : {"last_walk", "permissions", "command_acks", "power", "network", "state_change"})
        EXPECT_EQ(body.member(absent), nullptr) << absent;
    EXPECT_EQ(JCS::canonicalString(*body.member("index")), "{\"items\":0}");
    // An unset scope version is written as null, not left out.
    EXPECT_EQ(JCS::canonicalString(*body.member("scope")), "{\"pending_version\":4,\"version\":null}");
    EXPECT_EQ(JCS::canonicalString(*body.member("counters")), "{\"out_of_scope_discrepancy\":0,\"transport_mismatch\":0}");
    EXPECT_EQ(JCS::canonicalString(*body.member("queue")),
              "{\"T1\":{\"bytes\":0,\"items\":0},\"T2\":{\"bytes\":0,\"items\":0},\"T3\":{\"bytes\":0,\"items\":0}}");
}

// A walk cut short counts none of its items until it is finished: the
// queue tells the firm only of items that wait to be sent.
TEST_F(HeartbeatComposerTest, TheQueueCountsNoneOfAWalkNotFinished) {
    // w2's entries are appended but the walk is never completed, so the queue equals what
    // fillQueue alone gives.
    fillQueue();
    store_->beginWalk("w2", "full", std::nullopt, "2026-01-02T00:00:00Z");
    store_->beginSource("w2", "files");
    store_->appendSourceEntries("w2",
                                {test::storeEntry("g", test::EntrySpec().tier(Tier::T1).size(1)),
                                 test::storeEntry("h", test::EntrySpec().tier(Tier::T3).size(2))},
                                {}, "2026-01-02T00:00:01Z");
    const JSONValue body = HeartbeatComposer::compose(store_, context(), beatTime).toJSON();
    EXPECT_EQ(JCS::canonicalString(*body.member("queue")),
              "{\"T1\":{\"bytes\":15,\"items\":2},\"T2\":{\"bytes\":700,\"items\":2},\"T3\":{\"bytes\":0,\"items\":0}}");
}

// The meta flags decide the state in this order: custodian pause, then revoked, then firm pause. A
// portal pause leaves the state active but, like the firm pause, makes the activity idle. Under a
// custodian pause the body takes its short paused form.
TEST_F(HeartbeatComposerTest, PauseStatesDecideStateActivityAndForm) {
    struct Case {
        const char* name;
        std::vector<const char*> flags;  // meta keys set to "1"
        const char* state;
        const char* activity;  // nullptr: the paused form, without activity
    };
    const Case cases[] = {
        {"collecting", {}, "active", "walking"},
        {"firm", {"firm_paused"}, "paused_by_firm", "idle"},
        {"portal", {"portal_paused"}, "active", "idle"},
        {"firm and portal", {"firm_paused", "portal_paused"}, "paused_by_firm", "idle"},
        {"revoked", {"revoked"}, "revoked", "walking"},
        {"revoked and firm", {"revoked", "firm_paused"}, "revoked", "idle"},
        {"custodian", {"custodian_paused"}, "paused_by_custodian", nullptr},
        {"custodian and revoked", {"custodian_paused", "revoked", "firm_paused"}, "paused_by_custodian", nullptr},
    };
    // One unsent ack is shared by all cases. It must appear in the ordinary form and be missing
    // from the paused form.
    store_->recordAck(CommandAck("c1", "done"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four flags are removed before each case, so a case sees only its own.
        for (const char* key : {"firm_paused", "portal_paused", "revoked", "custodian_paused"}) setMeta(key, std::nullopt);
        for (const char* key : c.flags) setMeta(key, "1");
        const JSONValue body = HeartbeatComposer::compose(store_, context(), beatTime).toJSON();
        EXPECT_EQ(body.member("state")->asString(), c.state);
        if (c.activity) {
            EXPECT_EQ(body.member("activity")->asString(), c.activity);
            EXPECT_NE(body.member("command_acks"), nullptr);
        } else {
            // Nothing about the queue, index, conditions or commands leaves a paused Mac.
            EXPECT_EQ(body.asObject().size(), 4u) << JCS::canonicalString(body);
        }
    }
}

// After pause, the body carries the custodian's signed change. The ack stays out of the body and
// remains unsent for a later beat.
TEST_F(HeartbeatComposerTest, PausedFormCarriesThePendingSignedChangeOnly) {
    fillQueue();
    store_->recordAck(CommandAck("c1", "done"));
    const PauseController pause(store_);
    // pause signs a state change with signer_ and leaves it pending in the store.
    pause.pause(deviceID, signer_, beatTime);
    const auto pending = pause.pendingStateChange();
    ASSERT_TRUE(pending);
    const JSONValue body = HeartbeatComposer::compose(store_, context(), beatTime).toJSON();
    // The four members of the paused form plus state_change.
    EXPECT_EQ(body.asObject().size(), 5u) << JCS::canonicalString(body);
    EXPECT_EQ(JCS::canonicalString(*body.member("state_change")), JCS::canonicalString(pending->toJSON()));
    EXPECT_EQ(body.member("state")->asString(), "paused_by_custodian");
    // The paused body did not carry the ack, so it is still unsent.
    EXPECT_EQ(store_->unsentAcks().size(), 1u);

    // Once a beat delivered the pause, the resume leaves a record that the
    // ordinary form carries.
    pause.reconcile(*pending);
    pause.resume(deviceID, signer_, beatTime + std::chrono::seconds(1));
    // Composed at beatTime again; only state and state_change are checked.
    const JSONValue resumed = HeartbeatComposer::compose(store_, context(), beatTime).toJSON();
    EXPECT_EQ(resumed.member("state")->asString(), "active");
    ASSERT_NE(resumed.member("state_change"), nullptr);
    EXPECT_EQ(resumed.member("state_change")->member("body")->member("previous_state")->asString(), "paused_by_custodian");
}

// A pending record that is not valid JSON makes compose throw JCSError, so the beat is not built.
TEST_F(HeartbeatComposerTest, DamagedPendingRecordFailsComposition) {
    setMeta("pending_state_change", "{\"body\":");
    EXPECT_THROW(HeartbeatComposer::compose(store_, context(), beatTime), JCSError);
    // JSON of another shape is no record: the beat goes out without one.
    setMeta("pending_state_change", "{\"body\":{}}");
    // Valid JSON that is not a record gives no stateChange, and the beat goes out without one.
    EXPECT_EQ(HeartbeatComposer::compose(store_, context(), beatTime).stateChange, std::nullopt);
}

}  // namespace
}  // namespace orvo
