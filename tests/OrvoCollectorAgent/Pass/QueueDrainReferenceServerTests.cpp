// The queue drain against the reference server on loopback: uploads the server
// verifies by its own digest, a size-0 entry verified with no upload, digest
// mismatches on an unchanged file, and a tus upload cut mid-way that a later
// drain resumes from the location the server gave. The channel is the
// program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/PlatformJSON.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "OrvoCollectorAgent/Pass/ClientChannel.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"
#include "tests/Platform/Linux/UploadFlow.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using S = EntryState;

std::string randomContent(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::vector<JSONValue> requestsOf(const ReferenceServer& server, const std::string& route) {
    const JSONValue all = JCS::parseText(server.recordedRequests(route));
    return all.member("requests")->asArray();
}

class QueueDrainReferenceServerTest : public ::testing::Test {
protected:
    std::unique_ptr<ReferenceServer> server;
    std::shared_ptr<CurlHTTPSession> session;
    std::unique_ptr<UploadFlow> flow;
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>((base / "state" / "queue.sqlite").string());
    std::shared_ptr<pass::ClientChannel> channel;
    std::unique_ptr<QueueDrain> drain;
    int walks = 0;

    void SetUp() override {
        ReferenceServerOptions options;
        options.uploadMode = "tus";
        options.chunkSize = 64 * 1024;
        server = std::make_unique<ReferenceServer>(options);
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = server->caFile();
        session = std::make_shared<CurlHTTPSession>(settings);
        flow = std::make_unique<UploadFlow>(*server, session, "xzr_Drain-1");
        // The flow owns the enrolled client; the channel only borrows it.
        channel = std::make_shared<pass::ClientChannel>(
            std::shared_ptr<CollectorClient>(&flow->client(), [](CollectorClient*) {}), ResumableTransfer(session));
        EntryTransfer transfer{store, channel, nullptr, [] { return RFC3339::now(); }, nullptr};
        fs::create_directories(base / "state" / "staging");
        drain = std::make_unique<QueueDrain>(QueueDrain{store, transfer, StagingJanitor((base / "state" / "staging").string()), {}});
    }

    // A file declared to the server and queued as declared under its manifest.
    std::string queueFile(const std::string& id, const std::string& content) {
        const fs::path path = base / id;
        writeFile(path, content);
        const std::string sha = StreamingHasher::oneShot(content);
        const auto size = static_cast<std::int64_t>(content.size());
        const std::string manifestID = flow->declare(size, sha);
        const std::string walk = "w" + std::to_string(++walks);
        store->beginWalk(walk, "full", std::nullopt, "t0");
        SourceOutput out;
        out.entries.push_back(walked(storeEntry(id, EntrySpec().locator(path.string()).size(size).sha256(sha)), path.string()));
        store->recordSource(walk, "files", out, "t1");
        store->transition(id, S::declared, std::nullopt, manifestID, 0, "t2");
        return sha;
    }
};

TEST_F(QueueDrainReferenceServerTest, UploadsAreVerifiedByTheServerAndMismatchesEndAsTransferFailed) {
    // Queue order: damaged, good, empty, then a T1 entry whose mismatch heals.
    queueFile("damaged", randomContent(1000, 2));
    const std::string good = randomContent(200 * 1024 + 7, 1);
    const std::string goodSha = queueFile("good", good);
    queueFile("empty", "");
    // The server says it received other bytes for the first three completions.
    server->injectFault(R"({"route":"upload_complete","status":409,"code":"digest_mismatch","count":3})");

    const auto result = drain->run({Tier::T1, Tier::T2, Tier::T3}, 100);
    EXPECT_EQ(result, (QueueDrain::Result{.sent = 3, .verified = 2, .withheld = 1, .waiting = 0, .released = 0}));

    EXPECT_EQ(store->queueItem("damaged")->state, S::notFrozen);
    EXPECT_EQ(store->queueItem("damaged")->reason, NotFrozenReason::transferFailed);
    EXPECT_EQ(store->queueItem("damaged")->transportMismatches, 3);
    EXPECT_EQ(store->counter("transport_mismatch"), 3);
    EXPECT_EQ(store->queueItem("good")->state, S::verified);
    EXPECT_EQ(store->queueItem("empty")->state, S::verified);

    // The server holds the good content under its digest, checked by its own hash.
    const HTTPReply object = server->request("GET", server->controlURL() + "/objects/" + goodSha);
    EXPECT_EQ(object.status, 200) << object.body;
    // Three begins for the damaged entry, one for the good one, none for the empty one.
    EXPECT_EQ(requestsOf(*server, "upload_begin").size(), 4u);
    EXPECT_EQ(requestsOf(*server, "upload_complete").size(), 4u);
}

// A cut content request within a drain that may wait is tried again in the
// same drain, from the offset the server holds: one drain verifies it.
TEST_F(QueueDrainReferenceServerTest, ACutTusUploadIsResumedWithinTheSameDrain) {
    const std::string content = randomContent(512 * 1024, 4);
    const std::string sha = queueFile("big", content);
    server->injectFault(R"({"route":"tus_patch","drop_after_bytes":100000})");
    const auto result = drain->run({Tier::T1}, 100);
    EXPECT_EQ(result, (QueueDrain::Result{.sent = 1, .verified = 1}));
    EXPECT_EQ(store->queueItem("big")->state, S::verified);
    EXPECT_EQ(requestsOf(*server, "tus_post").size(), 1u);
    EXPECT_GE(requestsOf(*server, "tus_head").size(), 1u);
    std::int64_t sent = 0;
    for (const auto& patch : requestsOf(*server, "tus_patch")) sent += patch.member("body_size")->asInt();
    EXPECT_EQ(sent, static_cast<std::int64_t>(content.size()));  // the cut bytes were kept by the server
    EXPECT_EQ(server->request("GET", server->controlURL() + "/objects/" + sha).status, 200);
}

TEST_F(QueueDrainReferenceServerTest, ACutTusUploadResumesAtTheNextDrainFromTheStoredLocation) {
    const std::string content = randomContent(512 * 1024, 3);
    const std::string sha = queueFile("big", content);
    server->injectFault(R"({"route":"tus_patch","drop_after_bytes":100000})");

    // The upload may not wait to try again (the program is stopping): it stays queued.
    drain->transfer.mayWait = [](Tier) { return false; };
    auto result = drain->run({Tier::T1}, 100);
    EXPECT_EQ(result, (QueueDrain::Result{.sent = 1, .verified = 0, .withheld = 0}));
    auto item = store->queueItem("big");
    EXPECT_EQ(item->state, S::uploaded);  // still queued
    const auto kept = store->uploadSession("big");
    ASSERT_TRUE(kept);
    const auto& location = kept->tusLocation;
    ASSERT_TRUE(location);
    EXPECT_EQ(location->rfind(server->origin() + "/uploads/tus/", 0), 0u) << *location;
    const std::size_t patchesBefore = requestsOf(*server, "tus_patch").size();

    drain->transfer.mayWait = nullptr;
    result = drain->run({Tier::T1}, 100);
    EXPECT_EQ(result, (QueueDrain::Result{.sent = 1, .verified = 1}));
    EXPECT_EQ(store->queueItem("big")->state, S::verified);
    EXPECT_EQ(store->uploadSession("big"), std::nullopt);
    // One upload resource only: the second drain asked where it stood and went on.
    EXPECT_EQ(requestsOf(*server, "tus_post").size(), 1u);
    EXPECT_GE(requestsOf(*server, "tus_head").size(), 1u);
    std::int64_t resent = 0;
    const auto patches = requestsOf(*server, "tus_patch");
    for (std::size_t i = patchesBefore; i < patches.size(); ++i) resent += patches[i].member("body_size")->asInt();
    EXPECT_LT(resent, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(server->request("GET", server->controlURL() + "/objects/" + sha).status, 200);
}

}  // namespace
}  // namespace orvo
