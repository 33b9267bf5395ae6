// The collector client against the reference collection server, an independent
// implementation that recomputes digests, checks signatures and body forms, and
// keeps its own idempotency records.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/support/ReferenceServer.h"

namespace orvo {
namespace {

using test::ReferenceServer;
using test::ReferenceServerOptions;

// One request as the reference server recorded it. Route is empty when the server stored none as a
// string, and status stays 0 unless the server stored an integer.
struct Recorded {
    std::string route;
    std::string method;
    HTTPHeaders headers;
    std::int64_t status = 0;
};

// Reads the server's record of the requests to one route and converts each entry in the order the
// server lists them. Each header arrives as a two-element array of name and value and is added in
// that order. Tests compare the Idempotency-Key of these entries to show that a retry reused its
// key.
std::vector<Recorded> recorded(const ReferenceServer& server, const std::string& route) {
    const JSONValue all = readResponseJSON(server.recordedRequests(route));
    std::vector<Recorded> out;
    for (const auto& r : all.member("requests")->asArray()) {
        Recorded rec;
        rec.route = r.member("route")->isString() ? r.member("route")->asString() : "";
        rec.method = r.member("method")->asString();
        for (const auto& h : r.member("headers")->asArray()) rec.headers.add(h.asArray()[0].asString(), h.asArray()[1].asString());
        if (const auto* s = r.member("status"); s && s->isInt()) rec.status = s->asInt();
        out.push_back(std::move(rec));
    }
    return out;
}

// Each test gets a fresh reference server with one enrollment token and a 1 MiB chunk size (1 <<
// 20 = 1048576 bytes). It also gets a curl session that trusts the server's CA and a client that
// starts without a credential. The client's sleep hook records each requested delay in nanoseconds
// instead of sleeping, so retry waits are checked exactly and cost no time.
class CollectorClientReferenceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReferenceServerOptions options;
        options.enrollmentTokens = {"xzr_Flow-1"};
        options.chunkSize = 1 << 20;
        server_ = std::make_unique<ReferenceServer>(options);
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = server_->caFile();
        session_ = std::make_shared<CurlHTTPSession>(settings);
        client_ = std::make_unique<CollectorClient>(server_->baseURL(), std::nullopt, session_, std::nullopt,
                                                    [this](std::uint64_t ns) {
                                                        // The hook may run on whichever thread the client
                                                        // retries from, so the list is appended under the
                                                        // mutex.
                                                        std::lock_guard lock(mutex_);
                                                        sleeps_.push_back(ns);
                                                    });
    }

    // After each test, reads every verdict the server gave on requests it rejected. Any failed
    // check not named in expectedRefusals_ fails the test. It returns early when SetUp threw
    // before the server existed.
    void TearDown() override {
        // Every request the client sent passed the server's own checks of our wire format.
        // The refusals a test provokes on purpose are named in expectedRefusals_.
        if (!server_) return;
        const JSONValue failed = readResponseJSON(server_->failedRequests());
        for (const auto& request : failed.member("requests")->asArray()) {
            for (const auto& verdict : request.member("verdicts")->asArray()) {
                // Only a verdict whose ok is exactly false counts; true or a missing value is
                // skipped.
                if (*verdict.member("ok") != JSONValue(false)) continue;
                EXPECT_TRUE(expectedRefusals_.count(verdict.member("check")->asString()))
                    << JCS::canonicalString(verdict) << " on " << request.member("path")->asString();
            }
        }
    }

    // Enrolls with the fixture's signer, passing the token in the link's "#t=" fragment. The
    // server got this token in SetUp and accepts it once, so a fixture test can call this only one
    // time.
    EnrollResponse enroll() {
        return client_->enroll(SecretText("https://firm.example/collect#t=xzr_Flow-1"), signer_, "macos", "15.1",
                               "orvo-collector-mac/0.2.0", "Custodian Mac", std::string("/Users/custodian"), std::nullopt);
    }

    // Enrolls and accepts the scope; returns the device id and the accepted block.
    std::pair<std::string, ScopeBlock> enrollAndAccept() {
        const auto enrolled = enroll();
        const auto scope = client_->fetchScope();
        // Prefers the scope waiting for acceptance and otherwise takes the effective one. The
        // effective one is dereferenced, so the server must offer one of the two.
        const ScopeBlock block = scope.pending ? *scope.pending : *scope.effective;
        EXPECT_TRUE(block.document);
        // The scope is accepted only after its digest matches a recomputation over its document.
        EXPECT_EQ(CollectorDigest::jsonDigest(block.document->value), block.digest);
        client_->acknowledgeScope(enrolled.deviceId, block, signer_);
        return {enrolled.deviceId, block};
    }

    // Builds and signs a walk manifest with one present file entry, whose size and SHA-256 come
    // from content. The walk is a single final part 0 with equal start and end times. The manifest
    // refers to the accepted scope by version and digest and is signed with the fixture's signer
    // for the manifest purpose.
    SignedObject manifest(const std::string& deviceID, const ScopeBlock& block, const Holding& holding,
                          const std::string& walkID, const std::string& content) {
        const std::string now = RFC3339::now();
        ManifestEntry entry({.entryId = UUIDv7::now(),
                             .observation = "present",
                             .source = {"file", "fs"},
                             .locator = "/Users/custodian/Documents/a.txt",
                             .size = static_cast<std::int64_t>(content.size()),
                             .sha256 = CollectorDigest::sha256Hex(content),
                             .mime = "text/plain",
                             .tier = Tier::T1});
        WalkInfo walk;
        walk.walkId = walkID;
        walk.part = 0;
        walk.final = true;
        walk.startedAt = now;
        walk.completedAt = now;
        CollectorInfo collector{"orvo-collector-mac/0.2.0", "macos", "15.1", std::string("/Users/custodian"), std::nullopt};
        ManifestBody body("walk", UUIDv7::now(), deviceID, holding, 1, std::nullopt, walk,
                          ScopeRef{block.version, block.digest}, collector, std::nullopt, {entry});
        return CollectorSignature::sign(body, SigningPurpose::manifest, signer_);
    }

    std::unique_ptr<ReferenceServer> server_;
    std::shared_ptr<CurlHTTPSession> session_;
    std::unique_ptr<CollectorClient> client_;
    SoftwareP256Signer signer_ = SoftwareP256Signer::generate();
    std::mutex mutex_;
    std::vector<std::uint64_t> sleeps_;
    std::set<std::string> expectedRefusals_;
};

// One device's whole life against the server: enroll, accept scope, manifest, tus upload,
// completion, freeze twice, heartbeat and credential rotation. None of these calls may be retried.
TEST_F(CollectorClientReferenceServerTest, EnrollsAcceptsManifestsUploadsFreezesAndRotates) {
    const auto enrolled = enroll();
    EXPECT_EQ(enrolled.keyId, signer_.keyID());
    // Starts with an empty block, which the scope step below fills in.
    auto [deviceID, block] = std::pair{enrolled.deviceId, ScopeBlock()};
    {
        const auto scope = client_->fetchScope();
        block = scope.pending ? *scope.pending : *scope.effective;
        ASSERT_TRUE(block.document);
        EXPECT_EQ(CollectorDigest::jsonDigest(block.document->value), block.digest);
        client_->acknowledgeScope(deviceID, block, signer_);
    }

    // A manifest of one entry; the server wants its content.
    const std::string content = "hello, evidence\n";
    const std::string walkID = UUIDv7::now();
    const SignedObject m = manifest(deviceID, block, enrolled.holding, walkID, content);
    const auto accepted = client_->submitManifest(m);
    EXPECT_EQ(accepted.status, "accepted");
    EXPECT_EQ(accepted.digest, m.digest);
    ASSERT_TRUE(accepted.dispositions);
    // The server asks for entry index 0, the only entry, so the upload below is for index 0.
    EXPECT_EQ(accepted.dispositions->needed, std::vector<std::int64_t>{0});

    // Upload the content over the same HTTP seam, by tus, then complete it.
    const auto manifestID = m.body.member("manifest_id")->asString();
    const UploadSession upload = client_->beginUpload(manifestID, 0);
    ASSERT_EQ(upload.protocol, "tus");
    ASSERT_TRUE(upload.endpoint && upload.signature);
    // tus Upload-Metadata pairs each key with a Base64 value; a missing optional string is encoded
    // as empty.
    const auto b64 = [](const std::optional<std::string>& s) { return Base64::encode(toBytes(s.value_or(""))); };
    HTTPRequest create;
    create.method = "POST";
    create.url = *upload.endpoint;
    // The tus creation POST declares the total length; the server answers 201 with a Location for
    // the upload.
    create.headers = {{"Tus-Resumable", "1.0.0"},
                      {"x-signature", *upload.signature},
                      {"Upload-Length", std::to_string(content.size())},
                      {"Upload-Metadata", "bucketName " + b64(upload.bucket) + ",contentType " +
                                              b64(upload.contentType.value_or("application/octet-stream")) +
                                              ",objectName " + b64(upload.objectKey)}};
    const auto created = session_->perform(create);
    ASSERT_EQ(created.status, 201);
    // Location may be relative, so it is resolved against the upload endpoint before use.
    const auto location = URL::parse(*upload.endpoint)->resolve(created.headers.value("Location").value_or(""));
    ASSERT_TRUE(location);
    HTTPRequest patch;
    patch.method = "PATCH";
    patch.url = location->text();
    // A single PATCH at offset 0 sends all of content. For "hello, evidence\n" the server must
    // answer 204 with Upload-Offset 16.
    patch.headers = {{"Tus-Resumable", "1.0.0"},
                     {"x-signature", *upload.signature},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Upload-Offset", "0"}};
    patch.body = toBytes(content);
    const auto patched = session_->perform(patch);
    ASSERT_EQ(patched.status, 204);
    EXPECT_EQ(patched.headers.value("Upload-Offset"), std::to_string(content.size()));
    CompleteBody complete;
    complete.uploadSessionId = upload.uploadSessionId;
    const auto verified = client_->completeUpload(manifestID, 0, complete);
    EXPECT_EQ(verified.transferStatus, "verified");
    EXPECT_EQ(verified.serverSha256, CollectorDigest::sha256Hex(content));

    // Ask for the walk's freeze, twice with one key, and read it back.
    const std::string entryID = m.body.member("entries")->asArray()[0].member("entry_id")->asString();
    // The freeze covers the one manifest, with a members digest over the single pair of entry id
    // and content hash.
    const FreezeRequestBody freeze(deviceID, walkID, {manifestID}, std::nullopt,
                                   CollectorDigest::membersDigest({{entryID, CollectorDigest::sha256Hex(content)}}), {});
    const SignedObject freezeEnvelope = CollectorSignature::sign(freeze, SigningPurpose::freeze, signer_);
    const auto status = client_->requestSnapshot(freezeEnvelope, walkID);
    EXPECT_EQ(status.walkId, walkID);
    // Sending the same envelope again returns the same freeze request id. The server's record then
    // shows both requests carrying one Idempotency-Key.
    EXPECT_EQ(client_->requestSnapshot(freezeEnvelope, walkID).freezeRequestId, status.freezeRequestId);
    const auto snapshotRequests = recorded(*server_, "snapshots");
    ASSERT_EQ(snapshotRequests.size(), 2u);
    EXPECT_EQ(snapshotRequests[0].headers.value("Idempotency-Key"), snapshotRequests[1].headers.value("Idempotency-Key"));
    EXPECT_EQ(client_->fetchSnapshot(status.freezeRequestId).walkId, walkID);

    // A heartbeat in the platform writer's form.
    HeartbeatBody beat(deviceID, RFC3339::now(), "orvo-collector-mac/0.2.0", "active", std::nullopt, "idle",
                       "quintar-exclusions/1", std::nullopt, JSONValue(JSONObject{{"queued", 0}}), std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::map<std::string, std::string>{{"files", "granted"}},
                       std::map<std::string, std::int64_t>{{"walks", 1}}, std::vector<CommandAck>{});
    client_->sendHeartbeat(beat);

    // Rotation: the new credential works, the old one no longer does.
    expectedRefusals_.insert("credential");
    const auto oldCredential = client_->credential();
    const SoftwareP256Signer next = SoftwareP256Signer::generate();
    const auto rotated = client_->rotateCredential(deviceID, signer_, next);
    EXPECT_EQ(rotated.keyId, next.keyID());
    EXPECT_NE(client_->credential(), oldCredential);
    EXPECT_NO_THROW(client_->fetchScope());
    // A second client on the same session, holding the pre-rotation credential.
    CollectorClient stale(server_->baseURL(), oldCredential, session_, 1, [](std::uint64_t) {});
    try {
        stale.fetchScope();
        FAIL() << "the old credential still works";
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.errorCase(), CollectorClientError::Case::server);
        EXPECT_EQ(e.status(), 401);
    }
    // No call in this flow was retried, so the sleep hook was never called.
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(CollectorClientReferenceServerTest, RetriesKeepTheKeySoTheServerReplaysInsteadOfRepeating) {
    auto [deviceID, block] = enrollAndAccept();
    const JSONValue state = readResponseJSON(server_->state());
    // The holding comes from the server's own configuration, read through its state endpoint.
    Holding holding = Holding::fromJSON(*state.member("config")->member("holding"));

    // The server takes the manifest, then the connection drops before its answer:
    // the retry with the same key gets the stored answer, not a chain error.
    server_->injectFault(R"({"route": "manifests", "drop_response": true})");
    const SignedObject m = manifest(deviceID, block, holding, UUIDv7::now(), "content");
    const auto accepted = client_->submitManifest(m);
    EXPECT_EQ(accepted.status, "accepted");
    auto manifests = recorded(*server_, "manifests");
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_EQ(manifests[0].headers.value("Idempotency-Key"), manifests[1].headers.value("Idempotency-Key"));
    // Exactly one retry, after a wait of at most 1 s (1000000000 ns).
    ASSERT_EQ(sleeps_.size(), 1u);
    EXPECT_LE(sleeps_[0], 1000000000ull);

    // Busy answers with the server's delays, then success.
    sleeps_.clear();
    // Three faults are queued for heartbeat and each is used by one request, in the order queued.
    // The delays become 0 s, then 2 s from retry_after, then 1 s, i.e. 0, 2000000000 and
    // 1000000000 ns. The fourth request succeeds, so four requests share one key.
    server_->injectFault(R"({"route": "heartbeat", "status": 503, "code": "busy", "retry_after_s": 0})");
    server_->injectFault(R"({"route": "heartbeat", "status": 429, "code": "slow_down", "retry_after": 2})");
    server_->injectFault(R"({"route": "heartbeat", "status": 409, "code": "idempotency_in_progress", "retry_after_s": 1})");
    client_->sendHeartbeat(HeartbeatBody::paused(deviceID, RFC3339::now(), "orvo-collector-mac/0.2.0", std::nullopt));
    auto beats = recorded(*server_, "heartbeat");
    ASSERT_EQ(beats.size(), 4u);
    for (const auto& b : beats) EXPECT_EQ(b.headers.value("Idempotency-Key"), beats[0].headers.value("Idempotency-Key"));
    EXPECT_EQ(sleeps_, (std::vector<std::uint64_t>{0, 2000000000ull, 1000000000ull}));

    // A revoked device is told so at once, without retries.
    expectedRefusals_.insert("credential");
    sleeps_.clear();
    server_->control("POST", "/devices/" + deviceID + "/revoke");
    try {
        client_->fetchScope();
        FAIL() << "a revoked device was served";
    } catch (const CollectorClientError& e) {
        // The client reports the server's 401 with code device_revoked right away, and the sleep
        // hook stays empty.
        EXPECT_EQ(e, CollectorClientError::server(401, "device_revoked"));
    }
    EXPECT_TRUE(sleeps_.empty());
}

// The token was consumed by the first enrollment, so a second client using it must be refused.
TEST_F(CollectorClientReferenceServerTest, AnEnrollmentTokenIsUsedOnce) {
    enroll();
    // The second attempt fails the server's check that the token was unused, which TearDown
    // allows.
    expectedRefusals_.insert("enrollment_token_unused");
    CollectorClient second(server_->baseURL(), std::nullopt, session_, std::nullopt, [](std::uint64_t) {});
    try {
        second.enroll(SecretText("https://firm.example/collect#t=xzr_Flow-1"), SoftwareP256Signer::generate(), "macos",
                      "15.1", "orvo-collector-mac/0.2.0", "Other Mac", std::nullopt, std::nullopt);
        FAIL() << "a used token enrolled again";
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.errorCase(), CollectorClientError::Case::server);
        // A refused enrollment leaves the second client with no credential.
        EXPECT_FALSE(second.credential());
    }
}

}  // namespace
}  // namespace orvo
