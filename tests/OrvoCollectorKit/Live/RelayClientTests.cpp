/*
 * Drives the live relay client with fakes, feeding it frames signed by a generated server key and
 * checking the exact replies, query-log lines, program-log lines and waits that come back. Most
 * tests call handle() directly on one frame and read the reply strings. The connection tests run
 * run() on its own thread, push frames through a fake transport and release its sleeps by hand
 * through manual timing. Every test shares one fixture, whose file-backed query log, fake index,
 * fake actions and transport are both the client's parts and what the test inspects afterwards.
 * Because the clock is pinned, timestamps and key expiry come out fixed.
 */
#include "OrvoCollectorKit/Live/RelayClient.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <filesystem>
#include <thread>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/OrvoCollectorKit/Live/RelayFakes.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::eventually;

// The device every query body names; a body that names any other device is refused as a bad
// signature.
constexpr const char* deviceID = "dev-1";
// Noon UTC on 2025-03-04. It shows up as evaluated_at "2025-03-04T12:00:00Z", and the key expiry
// cases sit one second before it and half a second after it.
const auto fixedNow = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(12);

// Trusts signer's public key, as base64url DER with ES256, under its own key id. The default
// purposes cover both queries and prioritise requests, and an absent notAfter leaves the key
// without an expiry.
ServerKey keyFor(const CollectorSigner& signer, std::vector<std::string> purposes = {"live-query", "prioritise"},
                 std::optional<std::string> notAfter = std::nullopt) {
    return ServerKey{signer.keyID(), "ES256", Base64URL::encode(signer.publicKeyDER()), std::move(purposes),
                     std::move(notAfter)};
}

// Builds the unsigned live_query body a server would send. Passing nullopt as limit leaves the
// member out entirely rather than setting it to null.
JSONObject queryBody(const std::string& queryID, const std::string& text = "budget",
                     std::optional<JSONValue> limit = JSONValue(10)) {
    JSONObject body{{"spec", JSONValue("quintar-collector/1")},
                    {"kind", JSONValue("live_query")},
                    {"query_id", JSONValue(queryID)},
                    {"device_id", JSONValue(deviceID)},
                    {"text", JSONValue(text)},
                    {"author", JSONValue(JSONObject{{"user_id", JSONValue("u-7")}, {"name", JSONValue("Ana")}})},
                    {"audit_id", JSONValue("audit-1")}};
    // The member is set only when one is given, which is how the "no limit" case sends a body with
    // no limit at all.
    if (limit) body.set("limit", *limit);
    return body;
}

// A prioritise body has four members and, unlike a query body, no spec or text.
JSONObject prioritiseBody(const std::string& queryID, const std::string& hitRef) {
    return JSONObject{{"kind", JSONValue("prioritise")},
                      {"device_id", JSONValue(deviceID)},
                      {"query_id", JSONValue(queryID)},
                      {"hit_ref", JSONValue(hitRef)}};
}

// Signs body for purpose with signer, then adds "type" beside the signed members and outside the
// signature. That is why the cross-check test strips "type" again before handing a frame to
// another verifier.
std::string frame(const std::string& type, const JSONObject& body, const CollectorSigner& signer,
                  SigningPurpose purpose) {
    JSONObject out = CollectorSignature::sign(JSONValue(body), purpose, signer).jsonValue().asObject();
    out.set("type", JSONValue(type));
    return JCS::canonicalString(JSONValue(std::move(out)));
}

// The local path puts ref under /home/c/Docs, so a search for that text in a reply shows whether a
// path leaked. Passing nullopt as entryID makes a hit whose prioritise ack carries entry_id null.
LiveIndexHit relayHit(std::string ref, std::optional<std::string> entryID = "e-1") {
    return LiveIndexHit{ref, "/home/c/Docs/" + ref + ".txt", std::move(entryID), "file", "fs",
                        "2024-05-01T10:00:00Z", 12, std::string(64, 'a')};
}

// Each test gets its own temporary directory, fresh server and device P-256 keys, and a query log
// on disk. The client writes through a wrapper that can fail reads or chosen events, while the
// tests read the file beneath it directly.
struct RelayFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<SoftwareP256Signer> server = std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
    std::shared_ptr<SoftwareP256Signer> device = std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
    std::shared_ptr<FileLiveQueryLog> file =
        std::make_shared<FileLiveQueryLog>((dir / "query-log.jsonl").string());
    // Failures injected here never reach the file, so a line whose write "failed" is simply
    // missing from events().
    std::shared_ptr<test::FailingQueryLog> log = std::make_shared<test::FailingQueryLog>(file);
    std::shared_ptr<test::FakeLiveIndex> index = std::make_shared<test::FakeLiveIndex>();
    std::shared_ptr<test::FakeLiveActions> actions = std::make_shared<test::FakeLiveActions>();
    std::shared_ptr<test::FakeRelayTransport> transport = std::make_shared<test::FakeRelayTransport>();
    // Sleeps block until advance() is called, and every requested wait is recorded so tests can
    // compare the back-off sequence.
    std::shared_ptr<test::ManualRelayTiming> timing = std::make_shared<test::ManualRelayTiming>();
    std::string credential = "cred-1";
    // Guards credential, because the run thread reads it through the credential callback while the
    // test thread may change it.
    std::mutex credentialLock;

    // keys replaces the trusted list outright: nullopt trusts only the server key, and an empty
    // vector trusts no key at all.
    RelayClient::Parts parts(std::optional<std::vector<ServerKey>> keys = std::nullopt) {
        RelayClient::Parts p;
        p.deviceID = deviceID;
        // The credential is read on each call rather than captured once, so a reconnect after
        // credential changes presents the new value.
        p.credential = [this] {
            std::lock_guard held(credentialLock);
            return SecretText(std::string(credential));
        };
        p.apiBase = "https://firm.example:8443/collector/v1?x=1";
        p.serverKeys = keys ? std::move(*keys) : std::vector<ServerKey>{keyFor(*server)};
        p.signer = device;
        p.index = index;
        p.log = log;
        p.actions = actions;
        p.transport = transport;
        p.tool = "orvo-collector-mac/0.2.0";
        p.now = [] { return fixedNow; };
        p.timing = timing;
        return p;
    }

    // Renders each logged line as event, or event:code when a code is present, for example
    // "refused:bad_signature".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : file->entries()) out.push_back(e.event + (e.code ? ":" + *e.code : ""));
        return out;
    }

    // A frame of type "query", signed by the server key for the live-query purpose.
    std::string query(const std::string& queryID, const std::string& text = "budget",
                      std::optional<JSONValue> limit = JSONValue(10)) {
        return frame("query", queryBody(queryID, text, std::move(limit)), *server, SigningPurpose::liveQuery);
    }
};

JSONValue parsed(const std::string& text) { return JCS::parse(text); }

// Takes the refusal text from the client itself, so tests compare exact frames without spelling
// out their layout.
std::string refusal(const std::string& queryID, const std::string& code) {
    return RelayClient::queryRefusedFrame(queryID, code);
}

// ---- addresses and back-off ------------------------------------------------------

TEST(RelayClientAddress, SocketURLFollowsTheServerRule) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://firm.example:8443/collector/v1?x=1#frag", "wss://firm.example:8443/collector/v1/live/ws"},
        {"https://firm.example", "wss://firm.example/collector/v1/live/ws"},
        {"http://localhost:8080/api", "ws://localhost:8080/collector/v1/live/ws"},
        {"http://127.0.0.1:9/", "ws://127.0.0.1:9/collector/v1/live/ws"},
        {"http://[::1]:9/x", "ws://[::1]:9/collector/v1/live/ws"},
        {"http://firm.example/collector/v1", std::nullopt},
        {"ftp://firm.example/", std::nullopt},
        {"wss://firm.example/", std::nullopt},
        {"firm.example/collector", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [base, expected] : cases) EXPECT_EQ(RelayClient::socketURL(base), expected) << base;
}

// A base with no socket address makes the constructor throw RelayError with code notWebSocketURL.
TEST_F(RelayFixture, AConstructorWithoutARelayAddressThrows) {
    RelayClient::Parts p = parts();
    p.apiBase = "http://firm.example/collector/v1";
    try {
        RelayClient client(std::move(p));
        // Reached only if the constructor returns, which fails the test.
        FAIL();
    } catch (const RelayError& e) {
        EXPECT_EQ(e.code(), RelayError::Code::notWebSocketURL);
    }
}

// The cases fit this rule: the wait is 2 to the power of attempt seconds, capped at 300, then
// multiplied by the jitter. A negative attempt counts as 0, and jitter is clamped to [0, 1], with
// NaN treated as 1. For example, attempt 100 caps at 300, and jitter 0.5 gives 150. Attempt 9
// gives 512, which caps to 300. Attempt 2 with jitter 1.7 gives 4.
TEST(RelayClientBackoff, DoublesUpToTheCapAndScalesByTheJitter) {
    const struct {
        std::int64_t attempt;
        double jitter;
        double seconds;
    } cases[]{{0, 0.5, 0.5}, {8, 1, 256}, {9, 1, 300}, {100, 0.5, 150}, {-3, 1, 1},
              {2, 1.7, 4},   {2, -0.2, 0}, {3, std::nan(""), 8}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(RelayClient::backoff(c.attempt, c.jitter), c.seconds) << c.attempt << " " << c.jitter;
}

// ---- frames --------------------------------------------------------------------

TEST_F(RelayFixture, PingsMalformedAndOversizedFrames) {
    // A ping is answered with a pong. The frames below are dropped with no reply: a stray pong, a
    // duplicated key, a fractional number, trailing text, a non-object, a non-string or missing
    // type, an unknown type, and text that is not JSON.
    RelayClient client(parts());
    EXPECT_EQ(client.handle("{\"type\":\"ping\"}"), std::vector<std::string>{"{\"type\":\"pong\"}"});
    for (const char* dropped : {"{\"type\":\"pong\"}", "{\"type\":\"ping\",\"type\":\"ping\"}",
                                "{\"type\":\"ping\",\"n\":1.5}", "{\"type\":\"ping\"} x", "[1]", "{\"type\":7}",
                                "{}", "{\"type\":\"hello\"}", "not json"})
        EXPECT_TRUE(client.handle(dropped).empty()) << dropped;

    // Exactly the limit is handled; one byte more is dropped.
    const std::string head = "{\"pad\":\"";
    // The head {"pad":" is 8 bytes and this tail is 16, so the padding is maxFrameBytes minus 24
    // bytes to land exactly on the limit.
    const std::string tail = "\",\"type\":\"ping\"}";
    const std::string atLimit = head + std::string(RelayClient::maxFrameBytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), RelayClient::maxFrameBytes);
    EXPECT_EQ(client.handle(atLimit).size(), 1u);
    // The same frame with one more padding byte is over the limit and is dropped without a reply.
    const std::string over = head + std::string(RelayClient::maxFrameBytes - head.size() - tail.size() + 1, 'x') + tail;
    EXPECT_TRUE(client.handle(over).empty());
    // Pings and dropped frames never write a query-log line.
    EXPECT_TRUE(events().empty());
}

// The index answers with three hits, although its result's first field says 2 and the query's
// limit is 2.
TEST_F(RelayFixture, AnAnsweredQueryIsSignedByTheDeviceAndLoggedFirst) {
    index->result = LiveSearchResult{2, false, "2025-03-04T11:00:00Z", {relayHit("h1"), relayHit("h2", std::nullopt), relayHit("h3")}};
    RelayClient client(parts());
    const std::vector<std::string> replies = client.handle(query("q-1", "budget", JSONValue(2)));
    ASSERT_EQ(replies.size(), 1u);
    const JSONValue reply = parsed(replies[0]);
    // The reply text must already be in canonical form, byte for byte.
    EXPECT_EQ(JCS::canonicalString(reply), replies[0]);  // canonical text
    EXPECT_EQ(*reply.member("type"), JSONValue("result"));
    const auto signedResult = SignedObject::parse(reply);
    ASSERT_TRUE(signedResult);
    // The purpose is bound into the signature: the same reply verifies for liveResult but not for
    // liveQuery.
    EXPECT_TRUE(signedResult->verify(device->publicKeyDER(), SigningPurpose::liveResult));
    EXPECT_FALSE(signedResult->verify(device->publicKeyDER(), SigningPurpose::liveQuery));

    const JSONValue& body = signedResult->body;
    // The body has exactly ten members, listed below, with hits among them.
    EXPECT_EQ(body.asObject().size(), 10u);
    EXPECT_EQ(*body.member("device_id"), JSONValue(deviceID));
    EXPECT_EQ(*body.member("evaluated_at"), JSONValue("2025-03-04T12:00:00Z"));
    EXPECT_EQ(*body.member("index_fresh_as_of"), JSONValue("2025-03-04T11:00:00Z"));
    EXPECT_EQ(*body.member("kind"), JSONValue("live_result"));
    EXPECT_EQ(*body.member("not_evidence"), JSONValue(true));
    EXPECT_EQ(*body.member("query_id"), JSONValue("q-1"));
    EXPECT_EQ(*body.member("spec"), JSONValue("quintar-collector/1"));
    // total_hits is raised to the number of hits the index actually returned, 3, not the 2 its
    // result reported.
    EXPECT_EQ(*body.member("total_hits"), JSONValue(3));  // never fewer than the hits found
    EXPECT_EQ(*body.member("truncated"), JSONValue(true));  // two of three sent
    const auto& hits = body.member("hits")->asArray();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(JCS::canonicalString(hits[1]),
              "{\"entry_id\":null,\"hit_ref\":\"h2\",\"kind\":\"file\",\"primary_time\":\"2024-05-01T10:00:00Z\","
              "\"provider\":\"fs\",\"sha256\":\"" + std::string(64, 'a') +
                  "\",\"size\":12,\"snippet\":null,\"title\":null}");
    EXPECT_EQ(replies[0].find("/home/c/Docs"), std::string::npos);  // keys never leave

    // The index was searched once, with the query text and the limit of 2 taken from the body.
    EXPECT_EQ(index->searches, (std::vector<std::pair<std::string, std::int64_t>>{{"budget", 2}}));
    const auto logged = file->entries();
    // A "received" line comes first and records the text and the author and audit fields from the
    // body. The "answered" line then records the two hits that were sent, local paths included.
    // Those stored hits are what later prioritise requests resolve against.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].event, "received");
    EXPECT_EQ(logged[0].text, "budget");
    EXPECT_EQ(logged[0].authorName, "Ana");
    EXPECT_EQ(logged[0].authorID, "u-7");
    EXPECT_EQ(logged[0].auditID, "audit-1");
    EXPECT_EQ(logged[1].event, "answered");
    EXPECT_EQ(logged[1].hitCount, 2);
    EXPECT_EQ(logged[1].hits, (std::vector<LiveIndexHit>{relayHit("h1"), relayHit("h2", std::nullopt)}));
    EXPECT_EQ(file->hits("q-1")->size(), 2u);
}

// Each frame becomes one JSON line for an external Node ES256 verifier. The line holds the
// device's SPKI key in base64url, the purpose and the signed part. The script must print ok for
// the eight good replies, a signature error for the wrong purpose and a digest error for the
// edited body.
TEST_F(RelayFixture, ResultFramesVerifyWithAnImplementationThatSharesNoOpenSSL) {
    index->result = LiveSearchResult{2, false, std::nullopt, {relayHit("h1"), relayHit("h2", std::nullopt)}};
    RelayClient client(parts());
    std::string input;
    const auto line = [&](const std::string& frameText, const std::string& purpose) {
        JSONValue signedPart = parsed(frameText);
        // "type" was added after signing, so it must come out before verification.
        signedPart.asObject().erase("type");
        input += JCS::canonicalString(JSONValue(JSONObject{
                     {"public_key_spki", JSONValue(Base64URL::encode(device->publicKeyDER()))},
                     {"purpose", JSONValue(purpose)},
                     {"signed", signedPart}})) +
                 "\n";
    };
    for (int i = 0; i < 8; ++i) {
        // The quote and the é in the text exercise escaping and UTF-8 in the canonical form that
        // is signed.
        const std::string reply = client.handle(query("q-" + std::to_string(i), "budget \"x\" é"))[0];
        line(reply, "live-result");
    }
    const std::string good = client.handle(query("q-last"))[0];
    line(good, "live-query");  // the wrong purpose
    JSONValue tampered = parsed(good);
    // Editing a body member after signing breaks the digest, and the external verifier reports
    // that before it reaches the signature.
    tampered.asObject().find("body")->asObject().set("total_hits", JSONValue(99));
    line(JCS::canonicalString(tampered), "live-result");

    // Needs node on the path and runs the script from the peers directory.
    const auto r = test::runProcess({"node", (test::peersDir() / "verify_es256.mjs").string()}, input,
                                    test::peersDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "ok\n";
    expected += "bad: signature\nbad: digest\n";
    EXPECT_EQ(r.out, expected);
}

// Every failing check in this table gives the same bad_signature refusal and a "refused" line for
// that id, with no "received" line. This holds even where the signature is sound but the body
// names another device, another spec or a non-string text.
TEST_F(RelayFixture, SignatureChecksRefuseAndLogBadSignature) {
    const auto other = SoftwareP256Signer::generate();
    const std::string keyID = server->keyID();
    struct Case {
        std::string name;
        std::vector<ServerKey> keys;
        std::function<std::string(const std::string& id)> make;
        bool accepted;
    };
    const auto signedBy = [&](const CollectorSigner& signer) {
        return [&signer](const std::string& id) {
            return frame("query", queryBody(id), signer, SigningPurpose::liveQuery);
        };
    };
    ServerKey impostor = keyFor(other);
    // A key under the same id but holding another public key. Listed first, it must not stop the
    // real key behind it from being tried.
    impostor.keyId = keyID;  // same id, another public key
    std::vector<Case> cases{
        {"good", {keyFor(*server)}, signedBy(*server), true},
        {"second key of the same id", {impostor, keyFor(*server)}, signedBy(*server), true},
        {"unreadable limit sets none", {keyFor(*server, {"live-query"}, "soon")}, signedBy(*server), true},
        {"fraction limit ahead", {keyFor(*server, {"live-query"}, "2025-03-04T12:00:00.5Z")}, signedBy(*server), true},
        {"purpose missing", {keyFor(*server, {"prioritise"})}, signedBy(*server), false},
        {"expired", {keyFor(*server, {"live-query"}, "2025-03-04T11:59:59Z")}, signedBy(*server), false},
        {"unknown signer", {keyFor(*server)}, signedBy(other), false},
        {"other alg", {[&] { auto k = keyFor(*server); k.alg = "ES384"; return k; }()}, signedBy(*server), false},
        {"no keys", {}, signedBy(*server), false},
        {"upper-case digest", {keyFor(*server)},
         [&](const std::string& id) {
             JSONValue v = parsed(frame("query", queryBody(id), *server, SigningPurpose::liveQuery));
             std::string digest = v.member("digest")->asString();
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             v.asObject().set("digest", JSONValue(digest));
             return JCS::canonicalString(v);
         },
         false},
        {"signed for prioritise", {keyFor(*server)},
         [&](const std::string& id) { return frame("query", queryBody(id), *server, SigningPurpose::prioritise); },
         false},
        {"another device", {keyFor(*server)},
         [&](const std::string& id) {
             JSONObject body = queryBody(id);
             body.set("device_id", JSONValue("dev-2"));
             return frame("query", body, *server, SigningPurpose::liveQuery);
         },
         false},
        {"wrong spec", {keyFor(*server)},
         [&](const std::string& id) {
             JSONObject body = queryBody(id);
             body.set("spec", JSONValue("quintar-collector/2"));
             return frame("query", body, *server, SigningPurpose::liveQuery);
         },
         false},
        {"text not a string", {keyFor(*server)},
         [&](const std::string& id) {
             JSONObject body = queryBody(id);
             body.set("text", JSONValue(5));
             return frame("query", body, *server, SigningPurpose::liveQuery);
         },
         false},
    };
    // One search result serves every case, so an accepted case always answers with one hit.
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    int n = 0;
    for (const Case& c : cases) {
        // A fresh client and a new id for each case, so an earlier case's id can never turn a
        // later one into a replay.
        RelayClient client(parts(c.keys));
        const std::string id = "q-" + std::to_string(++n);
        const auto replies = client.handle(c.make(id));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        if (c.accepted) {
            EXPECT_EQ(*parsed(replies[0]).member("type"), JSONValue("result")) << c.name;
        } else {
            EXPECT_EQ(replies[0], refusal(id, "bad_signature")) << c.name;
            const auto logged = file->entries();
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged.back().event, "refused") << c.name;
            EXPECT_EQ(logged.back().code, "bad_signature") << c.name;
            EXPECT_EQ(logged.back().queryID, id) << c.name;
            // A frame that fails verification is never recorded as received.
            EXPECT_FALSE(file->hasReceived(id)) << c.name;
        }
    }
}

// Each of these refusals comes after a "received" line. The limit must be an integer from 1 to
// 200, so 0, 201, the string "10" and a missing limit all fail. Pause, grammar and a failing index
// each have their own code.
TEST_F(RelayFixture, ARefusedQueryIsLoggedAsReceivedThenRefused) {
    const struct {
        std::string name;
        std::string text;
        std::optional<JSONValue> limit;
        bool paused;
        bool indexFails;
        std::string code;
    } cases[]{
        {"limit 0", "budget", JSONValue(0), false, false, "limit"},
        {"limit 201", "budget", JSONValue(201), false, false, "limit"},
        {"limit as text", "budget", JSONValue("10"), false, false, "limit"},
        {"no limit", "budget", std::nullopt, false, false, "limit"},
        {"paused", "budget", JSONValue(10), true, false, "paused"},
        {"grammar", "budget AND", JSONValue(10), false, false, "grammar"},
        {"index", "budget", JSONValue(10), false, true, "index_unavailable"},
    };
    RelayClient client(parts());
    int n = 0;
    for (const auto& c : cases) {
        // Both flags are set anew on every case, so one case's pause or index failure never
        // carries into the next.
        actions->paused = c.paused;
        index->fail = c.indexFails;
        const std::string id = "q-" + std::to_string(++n);
        EXPECT_EQ(client.handle(query(id, c.text, c.limit)), std::vector<std::string>{refusal(id, c.code)}) << c.name;
        const auto logged = file->entries();
        ASSERT_GE(logged.size(), 2u);
        EXPECT_EQ(logged[logged.size() - 2].event, "received") << c.name;
        EXPECT_EQ(logged.back().event, "refused") << c.name;
        EXPECT_EQ(logged.back().code, c.code) << c.name;
    }
    // Limit, pause and grammar refusals all happen before the index is searched.
    EXPECT_EQ(index->searches.size(), 1u);  // only the index case got as far
}

// Sending the same signed frame a second time is refused as a bad signature, with no new log line
// and no search.
TEST_F(RelayFixture, ReplaysAreRefusedWithoutALine) {
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    const std::string q = query("q-1");
    {
        RelayClient client(parts());
        EXPECT_EQ(*parsed(client.handle(q)[0]).member("type"), JSONValue("result"));
        EXPECT_EQ(client.handle(q), std::vector<std::string>{refusal("q-1", "bad_signature")});
    }
    // A new client (a restarted agent) learns the id from the log.
    RelayClient restarted(parts());
    // The restarted client has answered nothing in memory, so it must learn from the log's
    // received line that q-1 was already used.
    EXPECT_EQ(restarted.handle(q), std::vector<std::string>{refusal("q-1", "bad_signature")});
    EXPECT_EQ(events(), (std::vector<std::string>{"received", "answered"}));
    EXPECT_EQ(index->searches.size(), 1u);

    // A log that cannot be read cannot tell a replay apart: every query is one.
    log->failReads = true;
    // With reads failing, q-2 is refused although it was never seen, and still no line is written.
    EXPECT_EQ(restarted.handle(query("q-2")), std::vector<std::string>{refusal("q-2", "bad_signature")});
    log->failReads = false;
    EXPECT_EQ(events(), (std::vector<std::string>{"received", "answered"}));

    // The ids seen stay known in memory when the log loses them.
    RelayClient fresh(parts());
    EXPECT_EQ(*parsed(fresh.handle(query("q-3"))[0]).member("type"), JSONValue("result"));
    // Replacing the log with an empty file erases q-3 from disk, yet the client still refuses it
    // from what it holds in memory.
    std::filesystem::remove(file->url());
    test::writeFile(file->url(), "");
    EXPECT_EQ(fresh.handle(query("q-3")), std::vector<std::string>{refusal("q-3", "bad_signature")});
}

TEST_F(RelayFixture, AnUnverifiedFrameIsLoggedOnlyByABoundedPrefix) {
    RelayClient client(parts());
    // An id of a two-byte é followed by a million x characters, to test how unverified text is cut
    // down.
    const std::string longID = "\xC3\xA9" + std::string(1'000'000, 'x');
    JSONObject body = queryBody(longID);
    const std::string unsignedFrame = JCS::canonicalString(
        JSONValue(JSONObject{{"type", JSONValue("query")}, {"body", JSONValue(body)}}));
    // The refusal reply echoes the full id; only the log line is shortened.
    EXPECT_EQ(client.handle(unsignedFrame), std::vector<std::string>{refusal(longID, "bad_signature")});
    JSONObject prioritise{{"type", JSONValue("prioritise")},
                          {"body", JSONValue(prioritiseBody(longID, std::string(20'000, 'h')))}};
    // An unsigned prioritise request still gets one reply and one log line, with its
    // 20,000-character hit ref cut the same way.
    EXPECT_EQ(client.handle(JCS::canonicalString(JSONValue(prioritise))).size(), 1u);

    const auto lines = file->entries();
    ASSERT_EQ(lines.size(), 2u);
    // The cut counts characters, not bytes: é plus 127 x makes 128, then an ellipsis is added. The
    // two-byte é is kept whole.
    const std::string expected = "\xC3\xA9" + std::string(127, 'x') + "\xE2\x80\xA6";
    EXPECT_EQ(lines[0].queryID, expected);
    EXPECT_EQ(lines[1].queryID, expected);
    EXPECT_EQ(lines[1].hitRef, std::string(128, 'h') + "\xE2\x80\xA6");
    // Both lines together stay under 2 KB although the frames held over a million bytes.
    EXPECT_LT(std::filesystem::file_size(file->url()), 2048u);
    EXPECT_EQ(RelayClient::unverifiedText("short"), "short");
}

TEST_F(RelayFixture, AFloodOfUnverifiedFramesIsDroppedPastTheRateWithOneSummaryLine) {
    RelayClient client(parts());
    const auto forged = [&](int i) {
        JSONObject body = queryBody("f-" + std::to_string(i));
        return JCS::canonicalString(JSONValue(JSONObject{{"type", JSONValue("query")}, {"body", JSONValue(body)}}));
    };
    std::size_t replies = 0;
    // 200 unsigned frames, and only the first maxUnverifiedRefusalsPerMinute of them get a reply.
    for (int i = 0; i < 200; ++i) replies += client.handle(forged(i)).size();
    EXPECT_EQ(replies, static_cast<std::size_t>(RelayClient::maxUnverifiedRefusalsPerMinute));
    std::vector<std::string> expected(RelayClient::maxUnverifiedRefusalsPerMinute, "refused:bad_signature");
    // Every frame past the rate is covered by a single rate_limited line rather than one line
    // each.
    expected.push_back("refused:rate_limited");
    EXPECT_EQ(events(), expected);

    // Signed queries are still answered during the flood.
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    // The rate applies only to unverified frames, so a properly signed query is still answered.
    EXPECT_EQ(*parsed(client.handle(query("q-1"))[0]).member("type"), JSONValue("result"));
}

TEST_F(RelayFixture, ASignedQueryAsABinaryFrameIsRefused) {
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    RelayClient client(parts());
    // The second argument marks the frame as binary. Even a correctly signed query is refused
    // without a search when it arrives that way.
    EXPECT_EQ(client.handle(query("q-1"), true), std::vector<std::string>{refusal("q-1", "bad_signature")});
    EXPECT_TRUE(index->searches.empty());
    EXPECT_EQ(events(), std::vector<std::string>{"refused:bad_signature"});

    // Through a served connection too: the binary frame is refused, the same text one answered.
    RelayClient served(parts());
    std::jthread running([&](std::stop_token stop) { served.run(stop); });
    // Frames are pushed only once run() is blocked waiting to receive.
    ASSERT_TRUE(eventually([&] { return transport->receiving() > 0; }));
    transport->push(query("q-2"), true);
    transport->push(query("q-3"));
    ASSERT_TRUE(eventually([&] { return transport->sent().size() >= 3; }));
    const auto sent = transport->sent();
    // sent[0] is the hello, so the binary frame's refusal is second and the text frame's result
    // third.
    EXPECT_EQ(sent[1], refusal("q-2", "bad_signature"));
    EXPECT_EQ(*parsed(sent[2]).member("type"), JSONValue("result"));
    running.request_stop();
}

TEST_F(RelayFixture, NoHitLeavesWithoutItsLogLines) {
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    RelayClient client(parts());

    // When the received line cannot be written, the query is refused before any search, but the
    // refused line still goes to the file.
    log->failEvents = {"received"};
    EXPECT_EQ(client.handle(query("q-1")), std::vector<std::string>{refusal("q-1", "index_unavailable")});
    EXPECT_TRUE(index->searches.empty());

    // When the answered line cannot be written, the search has already run, yet its hits are not
    // sent and a refusal goes out instead.
    log->failEvents = {"answered"};
    EXPECT_EQ(client.handle(query("q-2")), std::vector<std::string>{refusal("q-2", "index_unavailable")});
    EXPECT_EQ(index->searches.size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{"refused:index_unavailable", "received",
                                                  "refused:index_unavailable"}));

    // Other lines that cannot be written do not hold the reply back.
    log->failEvents = {"refused"};
    actions->paused = true;
    EXPECT_EQ(client.handle(query("q-3")), std::vector<std::string>{refusal("q-3", "paused")});
}

// A request that fails on this computer is refused as before, and what failed
// is told in the program's log by its kind, never by the query's words. A
// query the grammar refuses is the firm's to mend: no line.
TEST_F(RelayFixture, WhatFailsOnThisComputerIsToldInTheLog) {
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    // Captures the program log, separate from the query log, to check its exact lines.
    CapturingLogSink capture;
    RelayClient::Parts p = parts();
    p.events = CollectorLog(capture.sink());
    RelayClient client(std::move(p));
    // Answers q-0 first, so the prioritise cases below have a real hit h1 to look up.
    ASSERT_EQ(*parsed(client.handle(query("q-0"))[0]).member("type"), JSONValue("result"));
    const auto prioritise = [&](const std::string& queryID) {
        return frame("prioritise", prioritiseBody(queryID, "h1"), *server, SigningPurpose::prioritise);
    };
    struct Case {
        std::function<void()> fail;
        std::function<std::string()> request;
        std::string reply;  // the reply's type or code
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {[&] { log->failEvents = {"received"}; }, [&] { return query("q-1"); }, "index_unavailable",
         {"relay.query_log_failed failure=runtime_error"}},
        {[&] { index->fail = true; }, [&] { return query("q-2"); }, "index_unavailable",
         {"relay.search_failed failure=runtime_error"}},
        {[] {}, [&] { return query("q-3", "budget AND"); }, "grammar", {}},
        {[&] { actions->failPrioritise = true; }, [&] { return prioritise("q-0"); }, "out_of_scope",
         {"relay.prioritise_failed failure=runtime_error"}},
        {[&] { log->failReads = true; }, [&] { return prioritise("q-0"); }, "unknown_hit",
         {"live.query_log_unreadable failure=runtime_error"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        c.fail();
        capture.clear();
        const std::vector<std::string> replies = client.handle(c.request());
        ASSERT_EQ(replies.size(), 1u) << i;
        const JSONValue reply = parsed(replies[0]);
        const JSONValue* code = reply.member("code");
        // Refusals carry a code; other replies are compared by their type.
        EXPECT_EQ(code ? *code : *reply.member("type"), JSONValue(c.reply)) << i;
        EXPECT_EQ(capture.lines(), c.lines) << i;
        // Every injected failure is cleared after each case, so each case starts with only its own
        // fault.
        log->failEvents.clear();
        log->failReads = false;
        index->fail = false;
        actions->failPrioritise = false;
    }
}

TEST_F(RelayFixture, PrioritiseRequests) {
    index->result = LiveSearchResult{2, false, std::nullopt, {relayHit("h1"), relayHit("h2", std::nullopt)}};
    RelayClient client(parts());
    ASSERT_EQ(*parsed(client.handle(query("q-1"))[0]).member("type"), JSONValue("result"));
    const auto prioritise = [&](const std::string& queryID, const std::string& ref) {
        return frame("prioritise", prioritiseBody(queryID, ref), *server, SigningPurpose::prioritise);
    };
    const auto refused = [](const std::string& queryID, const std::string& ref, const std::string& code) {
        return "{\"code\":\"" + code + "\",\"hit_ref\":\"" + ref + "\",\"query_id\":\"" + queryID +
               "\",\"type\":\"prioritise_refused\"}";
    };

    // An ack repeats the entry_id stored with the logged hit: "e-1" for h1 here, null for h2
    // below.
    EXPECT_EQ(client.handle(prioritise("q-1", "h1")),
              std::vector<std::string>{
                  "{\"entry_id\":\"e-1\",\"hit_ref\":\"h1\",\"query_id\":\"q-1\",\"type\":\"prioritise_ack\"}"});
    EXPECT_EQ(client.handle(prioritise("q-1", "h2")),
              std::vector<std::string>{
                  "{\"entry_id\":null,\"hit_ref\":\"h2\",\"query_id\":\"q-1\",\"type\":\"prioritise_ack\"}"});
    // An unknown query id and an unknown ref under a known query both refuse as unknown_hit.
    EXPECT_EQ(client.handle(prioritise("q-9", "h1")), std::vector<std::string>{refused("q-9", "h1", "unknown_hit")});
    EXPECT_EQ(client.handle(prioritise("q-1", "h7")), std::vector<std::string>{refused("q-1", "h7", "unknown_hit")});
    actions->outOfScope = {"h1"};
    EXPECT_EQ(client.handle(prioritise("q-1", "h1")), std::vector<std::string>{refused("q-1", "h1", "out_of_scope")});
    actions->outOfScope.clear();
    actions->failPrioritise = true;
    // A failing prioritise action is reported to the server as out_of_scope too.
    EXPECT_EQ(client.handle(prioritise("q-1", "h1")), std::vector<std::string>{refused("q-1", "h1", "out_of_scope")});
    actions->failPrioritise = false;
    // A prioritise request signed for the query purpose, or naming another device, is refused as
    // bad_signature.
    EXPECT_EQ(client.handle(frame("prioritise", prioritiseBody("q-1", "h1"), *server, SigningPurpose::liveQuery)),
              std::vector<std::string>{refused("q-1", "h1", "bad_signature")});
    JSONObject otherDevice = prioritiseBody("q-1", "h1");
    otherDevice.set("device_id", JSONValue("dev-2"));
    EXPECT_EQ(client.handle(frame("prioritise", otherDevice, *server, SigningPurpose::prioritise)),
              std::vector<std::string>{refused("q-1", "h1", "bad_signature")});
    actions->paused = true;
    EXPECT_EQ(client.handle(prioritise("q-1", "h1")), std::vector<std::string>{refused("q-1", "h1", "paused")});

    // The fake actions recorded three calls: h1 and h2 from the acks, then one more h1. The
    // unknown h7 never reached them.
    EXPECT_EQ(actions->prioritised, (std::vector<std::string>{"h1", "h2", "h1"}));
    // Each ack logs "prioritised" and each refusal logs "prioritise_refused" with its code,
    // including the bad signatures and the pause.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "received", "answered", "prioritised", "prioritised", "prioritise_refused:unknown_hit",
                            "prioritise_refused:unknown_hit", "prioritise_refused:out_of_scope",
                            "prioritise_refused:out_of_scope", "prioritise_refused:bad_signature",
                            "prioritise_refused:bad_signature", "prioritise_refused:paused"}));
    // The first prioritise line records the hit ref it was for.
    EXPECT_EQ(file->entries()[2].hitRef, "h1");
}

// ---- the connection --------------------------------------------------------------

struct RunningRelay {
    // Declared before thread, so the client already exists when the thread's lambda copies it.
    // That copied shared_ptr keeps the client alive for as long as run() is going.
    std::shared_ptr<RelayClient> client;
    std::jthread thread;
    explicit RunningRelay(std::shared_ptr<RelayClient> c)
        : client(std::move(c)), thread([client = client](std::stop_token stop) { client->run(stop); }) {}
};

// While paused, run() checks the pause, asks for a five-second wait and checks again, never
// connecting.
TEST_F(RelayFixture, PausedFromTheStartNeverConnects) {
    actions->paused = true;
    RunningRelay relay(std::make_shared<RelayClient>(parts()));
    // sleeping() equal to 1 means the run thread is blocked in a manual wait, so the next advance
    // releases it.
    ASSERT_TRUE(eventually([&] { return timing->sleeping() == 1; }));
    timing->advance(5);
    ASSERT_TRUE(eventually([&] { return timing->requests().size() == 2 && timing->sleeping() == 1; }));
    timing->advance(5);
    ASSERT_TRUE(eventually([&] { return timing->requests().size() == 3 && timing->sleeping() == 1; }));
    EXPECT_EQ(timing->requests(), (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(actions->pauseChecks, 3);
    EXPECT_EQ(transport->connectCount(), 0u);
    relay.thread.request_stop();
    relay.thread.join();
    EXPECT_FALSE(transport->isOpen());
}

TEST_F(RelayFixture, BacksOffBetweenFailedConnectsAndSaysHelloFirst) {
    // The first three connects fail, and the fourth succeeds.
    transport->failNextConnects(3);
    RunningRelay relay(std::make_shared<RelayClient>(parts()));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == static_cast<std::size_t>(i) &&
                                            timing->sleeping() == 1; }));
        // Ten seconds is longer than any of the three back-off waits, so each advance releases
        // exactly one retry.
        timing->advance(10);
    }
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 1; }));
    // The waits 0.5, 1 and 2 match backoff(attempt, 0.5) for attempts 0, 1 and 2. Keepalive waits
    // are left out of the comparison.
    EXPECT_EQ(timing->waitsOtherThan(RelayClient::pingInterval), (std::vector<double>{0.5, 1, 2}));
    // The hello is the first frame on a new connection: the device id, the index's size and
    // freshness, and the tool.
    EXPECT_EQ(transport->sent()[0],
              "{\"device_id\":\"dev-1\",\"index\":{\"fresh_as_of\":null,\"items\":42},"
              "\"tool\":\"orvo-collector-mac/0.2.0\",\"type\":\"hello\"}");
    const auto connects = transport->connects();
    EXPECT_EQ(connects.back().first, "wss://firm.example:8443/collector/v1/live/ws");
    EXPECT_EQ(connects.back().second, "cred-1");

    // A frame is answered on the connection.
    transport->push("{\"type\":\"ping\"}");
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 2; }));
    EXPECT_EQ(transport->sent()[1], "{\"type\":\"pong\"}");

    // A cut connection is tried again within a second, with the credential in force then.
    {
        std::lock_guard held(credentialLock);
        credential = "cred-2";
    }
    // Makes the first reconnect after the cut fail.
    transport->failNextConnects(1);
    transport->cut();
    ASSERT_TRUE(eventually([&] { return timing->waitsOtherThan(RelayClient::pingInterval).size() == 4; }));
    // After a working connection the attempt counter is back at 0, so the first reconnect waits
    // 0.5 seconds.
    EXPECT_EQ(timing->waitsOtherThan(RelayClient::pingInterval).back(), 0.5);
    timing->advance(1);
    // That reconnect fails: the counter stood at 1.
    ASSERT_TRUE(eventually([&] { return timing->waitsOtherThan(RelayClient::pingInterval).size() == 5; }));
    // The failed reconnect moves the counter to 1, so the next wait is 1 second.
    EXPECT_EQ(timing->waitsOtherThan(RelayClient::pingInterval).back(), 1);
    timing->advance(1);
    ASSERT_TRUE(eventually([&] { return transport->isOpen() && transport->sent().size() == 3; }));
    EXPECT_EQ(parsed(transport->sent()[2]).member("type")->asString(), "hello");
    // The new connection presents cred-2, read at the moment of connecting.
    EXPECT_EQ(transport->connects().back().second, "cred-2");

    relay.thread.request_stop();
    relay.thread.join();
    EXPECT_FALSE(transport->isOpen());
}

TEST_F(RelayFixture, KeepalivePingsAndAStalledPongClosesTheConnection) {
    RunningRelay relay(std::make_shared<RelayClient>(parts()));
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 1 && timing->sleeping() == 1; }));
    // Advancing past the keepalive wait sends a ping frame, which the transport answers.
    timing->advance(30);
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 2; }));
    EXPECT_EQ(transport->pings(), 1);
    EXPECT_EQ(transport->sent()[1], "{\"type\":\"ping\"}");

    transport->answerPongs(false);
    ASSERT_TRUE(eventually([&] { return timing->sleeping() == 1; }));
    // With pongs switched off, the next ping goes out and no answer comes back.
    timing->advance(30);  // the ping goes out, its pong does not come
    ASSERT_TRUE(eventually([&] { return transport->pings() == 2 && timing->sleeping() == 1; }));
    EXPECT_EQ(transport->connectCount(), 1u);
    // The next interval passes with the pong still missing, so the connection is closed and a
    // reconnect wait begins.
    timing->advance(30);  // deadline: the connection is closed and made again
    ASSERT_TRUE(eventually([&] { return timing->waitsOtherThan(RelayClient::pingInterval).size() == 1; }));
    EXPECT_FALSE(transport->isOpen());
    // Still two frames, the hello and the first ping: no further keepalive frame is sent once the
    // pong is lost.
    EXPECT_EQ(transport->sent().size(), 2u);  // no keepalive frame after the lost pong
    transport->answerPongs(true);
    timing->advance(1);
    // After one second the client connects again, with pongs switched back on.
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2 && transport->isOpen(); }));
    relay.thread.request_stop();
    relay.thread.join();
}

TEST_F(RelayFixture, APauseWhileServingClosesAndStaysAway) {
    index->result = LiveSearchResult{1, false, std::nullopt, {relayHit("h1")}};
    RunningRelay relay(std::make_shared<RelayClient>(parts()));
    // Waits until hello has gone out and run() is receiving before the pause is set.
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 1 && transport->receiving() == 1; }));
    actions->paused = true;
    // The frame that arrives next is still handled, and refused as paused.
    transport->push(query("q-1"));
    ASSERT_TRUE(eventually([&] { return !transport->isOpen(); }));
    // The last frame sent before the close is the paused refusal.
    EXPECT_EQ(transport->sent().back(), refusal("q-1", "paused"));
    // The only non-keepalive wait is the five-second pause wait; no back-off is requested.
    ASSERT_TRUE(eventually([&] { return timing->waitsOtherThan(RelayClient::pingInterval) == std::vector<double>{5}; }));
    EXPECT_EQ(transport->connectCount(), 1u);
    actions->paused = false;
    timing->advance(5);
    // Once unpaused, the client connects again and sends a second hello: hello, refusal, hello.
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2 && transport->sent().size() == 3; }));
    relay.thread.request_stop();
    relay.thread.join();
    EXPECT_FALSE(transport->isOpen());
}

// A connection the server refuses because the firm revoked the device is
// told once, and the relay ends without connecting again; any other refusal
// (a credential not accepted) is backed off from as a failed connect.
TEST_F(RelayFixture, ARevokedRefusalIsToldOnceAndEndsTheRelay) {
    // Counts calls to the revoked callback; ended records that run() returned by itself.
    std::atomic<int> told = 0;
    std::atomic<bool> ended = false;
    RelayClient::Parts revocable = parts();
    revocable.revoked = [&] { ++told; };
    // The first connect is refused for its credential and the second because the device is
    // revoked.
    transport->refuseNextConnects({RelayError::refused(401, std::string("invalid_credential")),
                                   RelayError::refused(401, std::string("device_revoked"))});
    auto client = std::make_shared<RelayClient>(std::move(revocable));
    std::jthread running([&](std::stop_token stop) {
        client->run(stop);
        ended = true;
    });
    // The credential refusal leads to a back-off wait, not the end of the relay.
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 1 && timing->sleeping() == 1; }));
    EXPECT_EQ(told, 0);
    timing->advance(10);
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(told, 1);
    // Two connects: the credential refusal and the revoked one, and no third after it.
    EXPECT_EQ(transport->connectCount(), 2u);
    EXPECT_FALSE(transport->isOpen());
    running.request_stop();
}

TEST_F(RelayFixture, AStopWhileBackingOffEndsTheLoop) {
    transport->failNextConnects(100);
    RunningRelay relay(std::make_shared<RelayClient>(parts()));
    // A stop requested during the first back-off wait ends run() there, so only one connect is
    // made out of the hundred set to fail.
    ASSERT_TRUE(eventually([&] { return timing->sleeping() == 1; }));
    relay.thread.request_stop();
    relay.thread.join();
    EXPECT_EQ(transport->connectCount(), 1u);
    EXPECT_FALSE(transport->isOpen());
}

}  // namespace
}  // namespace orvo
