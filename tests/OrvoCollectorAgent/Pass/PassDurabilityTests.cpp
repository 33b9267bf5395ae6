// What a pass keeps durable and what it lets go, against the reference server
// and a real queue file: a part sent again after a lost answer or a failed
// write carries the same bytes and Idempotency-Key, a freeze request after a
// restart replays the kept one, a revocation stops the pass between requests,
// and the pass says what it left to send (the pruning of frozen walks'
// rows is in PassQueueSizeTests.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"
#include "OrvoCollectorAgent/Pass/ManifestSending.h"
#include "OrvoCollectorAgent/Pass/FreezeRequests.h"
#include "OrvoCollectorAgent/Pass/PassProgress.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

const std::string threePartLimits =
    R"({"limits":{"max_manifest_entries":2,"max_manifest_bytes":4194304,)"
    R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200}})";

std::optional<std::string> headerOf(const JSONValue& request, const std::string& name) {
    for (const auto& h : request.member("headers")->asArray())
        if (h.asArray().at(0).asString() == name) return h.asArray().at(1).asString();
    return std::nullopt;
}

std::string bodyHash(const JSONValue& request) { return request.member("body_sha256")->asString(); }

std::int64_t count(PassPeerFixture& f, const std::string& sql) {
    CollectorStore::Lock held(f.env.store->lock());
    return *StoreTestAccess::db(*f.env.store).query(sql, {})[0][0].ifInt();
}

void exec(PassPeerFixture& f, const std::string& sql) {
    CollectorStore::Lock held(f.env.store->lock());
    StoreTestAccess::db(*f.env.store).exec(sql);
}

// The server's checks of what we sent, leaving out the faults it injected.
std::vector<std::string> wireFailures(const PassPeerFixture& f) {
    std::vector<std::string> failures;
    for (const auto& request : f.failedRequests()) {
        bool injected = false;
        for (const auto& verdict : request.member("verdicts")->asArray())
            injected = injected || verdict.member("check")->asString() == "fault_injected";
        if (!injected) failures.push_back(request.member("route")->asString());
    }
    return failures;
}

TEST(PassDurabilityTest, APartWhoseAnswerWasLostIsSentAgainAsItWasByTheNextProcess) {
    PassPeerFixture f({.serverConfig = threePartLimits});
    for (int i = 0; i < 5; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    // Part 0 goes through; the server takes part 1 but its answer never arrives.
    f.server->injectFault(R"({"route":"manifests","delay_s":0})");
    f.server->injectFault(R"({"route":"manifests","drop_response":true})");
    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    EXPECT_FALSE(f.report.complete());
    EXPECT_TRUE(f.report.stoppedByFailure());
    EXPECT_EQ(f.report.partsSent, 1);
    EXPECT_EQ(f.report.partsTotal, 3);
    EXPECT_TRUE(f.outLines().empty());
    EXPECT_NE(f.err.str().find("1 of 3 manifest part(s) of this walk reached the firm's server"), std::string::npos)
        << f.err.str();

    // A new process: new client, new store connection.
    f.open();
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto manifests = f.requests("manifests");
    // Part 0, part 1 (answer lost), part 1 again, part 2, then the next walk's parts.
    ASSERT_EQ(manifests.size(), 7u);
    EXPECT_EQ(headerOf(manifests[1], "Idempotency-Key"), headerOf(manifests[2], "Idempotency-Key"));
    EXPECT_EQ(bodyHash(manifests[1]), bodyHash(manifests[2]));
    std::set<std::string> keys;
    for (const auto& m : manifests) keys.insert(*headerOf(m, "Idempotency-Key"));
    EXPECT_EQ(keys.size(), manifests.size() - 1);
    EXPECT_EQ(f.env.store->chainHead().sequence, static_cast<std::int64_t>(manifests.size() - 1));
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pending_parts"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM walks WHERE walk_id NOT IN (SELECT walk_id FROM walk_freezes)"), 0);
    EXPECT_TRUE(wireFailures(f).empty()) << f.server->failedRequests();
}

TEST(PassDurabilityTest, APartKeptAsTextByAnOlderQueueIsSentAgainByteForByteAndItsItemsUploaded) {
    PassPeerFixture f({.serverConfig = threePartLimits});
    for (int i = 0; i < 5; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    f.server->injectFault(R"({"route":"manifests","delay_s":0})");
    f.server->injectFault(R"({"route":"manifests","drop_response":true})");
    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    auto manifests = f.requests("manifests");
    ASSERT_EQ(manifests.size(), 2u);
    // What the queue keeps is what went out.
    const auto kept = f.env.store->pendingPart(f.env.store->walksWithUnsentParts().at(0));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(CollectorDigest::sha256Hex(kept->signedText), bodyHash(manifests[1]));
    // Kept as text, as queues of earlier versions kept a part.
    exec(f, "UPDATE pending_parts SET signed_text = CAST(signed_text AS TEXT)");
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pending_parts WHERE typeof(signed_text) = 'text'"), 1);

    f.open();
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    manifests = f.requests("manifests");
    ASSERT_GE(manifests.size(), 4u);
    EXPECT_EQ(headerOf(manifests[1], "Idempotency-Key"), headerOf(manifests[2], "Idempotency-Key"));
    EXPECT_EQ(bodyHash(manifests[2]), CollectorDigest::sha256Hex(kept->signedText));
    // Its needed items were read back from the walk and verified by the server
    // by their content: each of the five files once, none under another's ordinal.
    EXPECT_EQ(f.requests("upload_begin").size(), 5u);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM entries WHERE state <> 'verified'"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pending_parts"), 0);
    EXPECT_TRUE(f.events("part.entry_unlisted").empty());
    EXPECT_TRUE(wireFailures(f).empty()) << f.server->failedRequests();
}

TEST(PassDurabilityTest, AnAcceptanceThatCannotBeStoredStopsThePassAndLeavesNothingOfIt) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content a");
    f.file("Documents/b.txt", "content b");
    // The queue file refuses the part's row, as a full disk or a broken file would.
    exec(f, "CREATE TRIGGER refuse_parts BEFORE INSERT ON walk_parts BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    EXPECT_EQ(f.events("part.not_recorded"), std::vector<std::string>{"part.not_recorded part=0"});
    EXPECT_TRUE(f.events("manifest.accepted").empty());
    EXPECT_TRUE(f.requests("upload_begin").empty());
    EXPECT_TRUE(f.requests("snapshots").empty());
    EXPECT_EQ(StoreTestAccess::metaValue(*f.env.store, "manifest_sequence"), std::nullopt);
    EXPECT_EQ(f.env.store->chainHead().previousDigest, std::nullopt);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM entries WHERE state <> 'hashed'"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pending_parts"), 1);
    EXPECT_NE(f.err.str().find("could not record the server's acceptance"), std::string::npos) << f.err.str();

    // Once the file takes writes again the same part goes again and the walk is frozen.
    exec(f, "DROP TRIGGER refuse_parts");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto manifests = f.requests("manifests");
    ASSERT_EQ(manifests.size(), 3u);  // the part, the same part again, the second walk's part
    EXPECT_EQ(headerOf(manifests[0], "Idempotency-Key"), headerOf(manifests[1], "Idempotency-Key"));
    EXPECT_EQ(bodyHash(manifests[0]), bodyHash(manifests[1]));
    EXPECT_EQ(f.env.store->chainHead().sequence, 2);
    EXPECT_EQ(f.requests("snapshots").size(), 2u);
    EXPECT_TRUE(f.report.complete());
    EXPECT_TRUE(wireFailures(f).empty()) << f.server->failedRequests();
}

TEST(PassDurabilityTest, AFreezeAskedAgainByANewProcessReplaysTheKeptRequest) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    // The server makes the freeze, the answer is lost.
    f.server->injectFault(R"({"route":"snapshots","drop_response":true})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_FALSE(f.report.walkFrozen);
    EXPECT_NE(f.err.str().find("did not get an answer from the firm's server; it is asked again"), std::string::npos)
        << f.err.str();

    f.open();
    requestFreeze(f.env);
    const auto snapshots = f.requests("snapshots");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(headerOf(snapshots[0], "Idempotency-Key"), headerOf(snapshots[1], "Idempotency-Key"));
    EXPECT_EQ(bodyHash(snapshots[0]), bodyHash(snapshots[1]));
    EXPECT_EQ(f.events("freeze.requested").size(), 1u);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM pending_freezes"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM walk_freezes"), 1);
    EXPECT_TRUE(wireFailures(f).empty()) << f.server->failedRequests();
}

// A run told to stop once every item reached the firm sends no freeze
// request, and says that it did not (not that one went unanswered); the
// next run sends it.
TEST(PassDurabilityTest, AFreezeRequestARunStoppedBeforeSendingIsSaidNotSentAndTheNextRunSendsIt) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    auto progress = std::make_shared<PassProgress>();
    progress->sent = [cancellation = f.env.cancellation](std::int64_t) { cancellation.cancel(); };
    f.env.progress = progress;
    f.pass();
    EXPECT_EQ(f.requests("upload_begin").size(), 1u);
    EXPECT_TRUE(f.requests("snapshots").empty());
    EXPECT_NE(f.err.str().find("The freeze request of this walk was not sent because this run was stopped; the next "
                               "run sends it."),
              std::string::npos)
        << f.err.str();
    EXPECT_EQ(f.err.str().find("did not get an answer"), std::string::npos) << f.err.str();

    f.open();
    requestFreeze(f.env);
    EXPECT_EQ(f.requests("snapshots").size(), 1u);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM walk_freezes"), 1);
}

TEST(PassDurabilityTest, ARevocationArrivingMidPassStopsItBeforeTheNextRequest) {
    // Three parts of six entries: a part holds more items than the pass keeps
    // uploads in flight, so that some are still to be taken when the revocation lands.
    const std::string sixEntryParts =
        R"({"limits":{"max_manifest_entries":6,"max_manifest_bytes":4194304,)"
        R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200}})";
    struct Case {
        const char* name;
        std::string trigger;  // when the heartbeat's revocation lands
        std::size_t manifests;
        std::size_t uploads;  // begun at most: those already in flight
    };
    const std::vector<Case> cases{
        {"after the first part", "AFTER INSERT ON walk_parts", 1, 0},
        {"after the first upload began", "AFTER UPDATE OF state ON entries WHEN NEW.state = 'uploaded'", 1,
         static_cast<std::size_t>(UploadWorkers::defaultInFlight)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f({.serverConfig = sixEntryParts});
        ASSERT_LT(f.uploadsInFlight, 6);
        for (int i = 0; i < 14; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        exec(f, "CREATE TRIGGER revoke_now " + c.trigger + " BEGIN INSERT OR REPLACE INTO meta(key, value) VALUES('" +
                    PauseFlags::revokedKey + "', '1'); END");
        EXPECT_EQ(f.pass(), PassOutcome::revoked);
        EXPECT_EQ(f.requests("manifests").size(), c.manifests);
        EXPECT_LE(f.requests("upload_begin").size(), c.uploads);
        EXPECT_TRUE(f.requests("snapshots").empty());
        EXPECT_TRUE(f.report.revoked);
        EXPECT_FALSE(f.report.stoppedByFailure());
    }
}

TEST(PassDurabilityTest, APassSaysWhatItLeftQueuedAfterPassingFailures) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "first content");
    f.file("Documents/b.txt", "second content");
    f.server->injectFault(R"({"route":"upload_begin","status":503,"code":"unavailable","count":10})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.outLines(),
              std::vector<std::string>{"Walked 2 items in 1 manifest part(s); 0 sent and verified by the server."});
    EXPECT_EQ(f.report.leftQueued, 2);
    EXPECT_FALSE(f.report.walkFrozen);
    EXPECT_TRUE(f.report.stoppedByFailure());
    EXPECT_NE(f.err.str().find("2 items could not be sent this time"), std::string::npos) << f.err.str();
    EXPECT_TRUE(f.requests("snapshots").empty());

    f.server->clearFaults();
    f.err.str("");
    f.out.str("");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_TRUE(f.report.complete());
    EXPECT_EQ(f.err.str(), "");
    // What the next pass sent of the earlier walk is said, not only the new walk's own.
    EXPECT_EQ(f.outLines().at(0),
              "Left queued by an earlier walk: 2 items taken up again, 2 verified by the server or already held by the "
              "firm.");
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM walks WHERE walk_id NOT IN (SELECT walk_id FROM walk_freezes)"), 0);
}

}  // namespace
}  // namespace orvo::pass
