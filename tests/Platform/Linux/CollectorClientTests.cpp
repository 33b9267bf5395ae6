/*
 * Drives CollectorClient against a local EchoServer that records every request and plays back a
 * JSON script of answers, drops, stalls and slow deliveries, then checks paths, headers, bodies,
 * retries, waits and how secrets leave memory. One server and one HTTP session are shared by the
 * whole suite and reset before each test. Each client gets a SleepRecorder, so back-off and
 * server-chosen waits are captured as nanosecond values instead of being slept. Most tests script
 * the answers, call client methods, then read back the recorded requests in order. The
 * free-standing tests at the end call the static backoffDelay and parseRetryAfter helpers and the
 * error type's equality directly.
 */
#include "OrvoCollectorKit/Client/CollectorClient.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/Platform/Linux/EchoServer.h"
#include "tests/support/HeapProbe.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::EchoServer;
using test::RecordedRequest;

// Nanoseconds in one second. Every delay the client hands to its sleep, and so every expected
// delay below, is in nanoseconds: a Retry-After of 7 must produce 7 * second, 7000000000 ns.
constexpr std::uint64_t second = 1000000000ull;

// The sleep the tests hand in: records each delay and returns at once.
struct SleepRecorder {
    // Guards delays so that calls sleeping on different threads do not race on the vector.
    std::mutex mutex;
    std::vector<std::uint64_t> delays;
    // The returned operation captures this, so the recorder must outlive every client built with
    // it; the fixture keeps one as a member for that reason.
    SleepOperation operation() {
        return [this](std::uint64_t ns) {
            std::lock_guard lock(mutex);
            delays.push_back(ns);
        };
    }
};

// Accepts only the 36-character hyphenated form. Hyphens must be at 8, 13, 18 and 23 and hex
// digits elsewhere, in either case as isxdigit allows. The version digit at 14 must be '7' and the
// variant character at 19 must be 8, 9, a or b. An uppercase variant such as 'A' fails that last
// check.
bool isUUIDv7(const std::string& s) {
    if (s.size() != 36 || s[14] != '7') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return std::string("89ab").find(s[19]) != std::string::npos;
}

// Reads a recorded body back into a JSONValue so that signed envelopes can be checked member by
// member.
JSONValue parseBody(const RecordedRequest& r) { return JCS::parse(r.body); }

class CollectorClientTest : public ::testing::Test {
protected:
    // Created once for the suite and held through raw pointers in static members. The session is
    // made from the server, so every request the tests send reaches it.
    static void SetUpTestSuite() {
        server_ = new EchoServer();
        session_ = new std::shared_ptr<HTTPSession>(server_->makeSession());
    }
    // Deletes the session before the server it was made from.
    static void TearDownTestSuite() {
        delete session_;
        delete server_;
    }
    // Clears the recorded requests and any leftover script, so each test starts from an empty log.
    // Tests that loop over scenarios call reset again themselves.
    void SetUp() override { server_->reset(); }

    // The base with one trailing slash; the client builds paths such as /api/v1/scope under it.
    std::string base() const { return server_->origin() + "/api/v1/"; }

    // With no attempt limit given, the client keeps its own limit, which is five sendings in the
    // conflict case below. The default credential is cred-1 and there is no cancellation token.
    // Passing std::nullopt as the credential builds an unenrolled client.
    std::unique_ptr<CollectorClient> client(std::optional<std::int64_t> maxAttempts = std::nullopt,
                                            std::optional<SecretText> credential = SecretText("cred-1"),
                                            std::optional<CancellationToken> cancellation = std::nullopt) {
        return std::make_unique<CollectorClient>(base(), std::move(credential), *session_, maxAttempts,
                                                 sleeps_.operation(), std::move(cancellation));
    }

    // Copy of everything the server has recorded since the last reset, in arrival order.
    std::vector<RecordedRequest> requests() { return server_->requests(); }

    // Shared by every test in the suite, set in SetUpTestSuite and null outside it.
    static EchoServer* server_;
    static std::shared_ptr<HTTPSession>* session_;
    SleepRecorder sleeps_;
};
EchoServer* CollectorClientTest::server_ = nullptr;
std::shared_ptr<HTTPSession>* CollectorClientTest::session_ = nullptr;

// Runs f and returns the CollectorClientError it throws, or nullopt if it returns normally. Any
// other exception, such as HTTPTransportError or CancelledError, passes through to the test.
template <class F>
std::optional<CollectorClientError> clientError(F&& f) {
    try {
        f();
    } catch (const CollectorClientError& e) {
        return e;
    }
    return std::nullopt;
}

// --- URL and headers --------------------------------------------------------

TEST_F(CollectorClientTest, AppendsThePathToTheBaseURLTextWithOrWithoutItsFinalSlash) {
    // The base is tried with one, no, and three trailing slashes. Each must yield exactly one
    // request to /api/v1/scope, so the client normalises the slashes before appending the path.
    for (const std::string& b : {server_->origin() + "/api/v1/", server_->origin() + "/api/v1", server_->origin() + "/api/v1///"}) {
        SCOPED_TRACE(b);
        // Reset inside the loop so each spelling is checked against a log that holds only its own
        // request.
        server_->reset();
        CollectorClient c(b, SecretText("cred-1"), *session_, std::nullopt, sleeps_.operation());
        c.fetchScope();
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].path, "/api/v1/scope");
    }
}

TEST_F(CollectorClientTest, RefusesABaseURLOutsideTheRuleBeforeSending) {
    // These are a plain-http named host, a non-http scheme, text that is no URL, and the empty
    // string. Each fails as malformedResponse.
    for (const std::string& b : {"http://collect.example.com:" + std::to_string(server_->port()),
                                 "ftp://127.0.0.1:" + std::to_string(server_->port()), std::string("not a url"),
                                 std::string("")}) {
        SCOPED_TRACE(b);
        CollectorClient c(b, SecretText("cred-1"), *session_, std::nullopt, sleeps_.operation());
        EXPECT_EQ(clientError([&] { c.fetchScope(); }), CollectorClientError::malformedResponse());
    }
    // The shared log stays empty across all four, so each base is refused before any connection is
    // made.
    EXPECT_TRUE(requests().empty());
}

TEST_F(CollectorClientTest, SendsOnlyTheHeadersEachKindOfRequestNeeds) {
    auto c = client();
    c->fetchScope();
    c->sendHeartbeat(HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z", "orvo-collector-mac/0.2.0", std::nullopt));
    auto r = requests();
    ASSERT_EQ(r.size(), 2u);

    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].headers.value("Accept"), "application/json");
    EXPECT_EQ(r[0].headers.value("Authorization"), "Bearer cred-1");
    // A bodiless GET carries neither Content-Type nor an idempotency key; only POSTs are keyed.
    EXPECT_FALSE(r[0].headers.contains("Content-Type"));
    EXPECT_FALSE(r[0].headers.contains("Idempotency-Key"));
    EXPECT_EQ(r[0].headers.fields().size(), 3u);  // Host, Accept, Authorization

    EXPECT_EQ(r[1].method, "POST");
    EXPECT_EQ(r[1].headers.value("Accept"), "application/json");
    EXPECT_EQ(r[1].headers.value("Content-Type"), "application/json");
    EXPECT_EQ(r[1].headers.value("Authorization"), "Bearer cred-1");
    // ASSERT first so that the dereferences on the next line are of a present value.
    ASSERT_TRUE(r[1].headers.value("Idempotency-Key"));
    EXPECT_TRUE(isUUIDv7(*r[1].headers.value("Idempotency-Key"))) << *r[1].headers.value("Idempotency-Key");
    EXPECT_EQ(r[1].headers.fields().size(), 6u);  // + Content-Type, Content-Length, Idempotency-Key
}

TEST_F(CollectorClientTest, AnAuthenticatedCallWithoutCredentialSendsNothing) {
    // Both optional arguments are nullopt: the default attempt limit and no credential.
    auto c = client(std::nullopt, std::nullopt);
    // Each authenticated endpoint fails locally as notEnrolled, and the empty log afterwards shows
    // nothing reached the server.
    EXPECT_EQ(clientError([&] { c->fetchScope(); }), CollectorClientError::notEnrolled());
    EXPECT_EQ(clientError([&] { c->fetchSnapshot("f-1"); }), CollectorClientError::notEnrolled());
    EXPECT_EQ(clientError([&] { c->beginUpload("m-1", 0); }), CollectorClientError::notEnrolled());
    EXPECT_TRUE(requests().empty());
}

TEST_F(CollectorClientTest, RefusesACredentialThatCouldSplitAHeader) {
    auto c = client();
    // CR/LF is rejected with invalid_argument.
    EXPECT_THROW(c->setCredential(SecretText("abc\r\nX-Evil: 1")), std::invalid_argument);
    // The four-character string keeps its trailing NUL, and that is rejected too. In both cases
    // the credential stays cred-1, so a failed set does not clear the old value.
    EXPECT_THROW(c->setCredential(SecretText(std::string("abc\0", 4))), std::invalid_argument);
    EXPECT_EQ(c->credential(), SecretText("cred-1"));
    // The constructor applies the same rule: a bare LF in the initial credential throws.
    EXPECT_THROW(client(std::nullopt, SecretText("a\nb")), std::invalid_argument);
}

// --- Retries, idempotency and error mapping ---------------------------------

struct RetryCase {
    // Used as the SCOPED_TRACE text and also, for the transport case, to decide which exception
    // the loop expects, so renaming that case changes the test.
    std::string name;
    std::optional<std::int64_t> maxAttempts;
    std::string script;                             // the server's answers, in order
    std::size_t sendings;                           // requests the server sees
    std::optional<CollectorClientError> error;      // absent: success
    std::vector<std::uint64_t> exactDelays;         // when the server chose the waits
    std::vector<std::uint64_t> delayBounds;         // when the back-off chose them: upper bounds
};

TEST_F(CollectorClientTest, RetriesMapsErrorsAndKeepsTheIdempotencyKeyAcrossAttempts) {
    // A 409 carrying idempotency_conflict. The client retries it up to its attempt limit and then
    // surfaces it as a server error.
    const std::string conflict =
        R"({"status": 409, "body": "{\"error\":{\"code\":\"idempotency_conflict\"}}"})";
    // A 409 carrying idempotency_in_progress, retried until another answer arrives.
    const std::string inProgress =
        R"({"status": 409, "body": "{\"error\":{\"code\":\"idempotency_in_progress\"}}"})";
    // Joins n copies of a step with commas, for example times(s, 3) gives s,s,s. The caller wraps
    // the result in brackets to form a script array.
    auto times = [](const std::string& step, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + step;
        return s;
    };
    // A retry_after_s in the body wins over the Retry-After header, and a negative body value
    // falls back to the header. A header that is not a plain number falls back to random back-off.
    // Any server delay is capped at 3600 seconds, as both the huge body value and the
    // uint64-maximum header show. Back-off bounds double per attempt: 1, 2, 4, 8 seconds. The
    // other 4xx, the 3xx, and undecodable 2xx bodies end the call after one sending.
    const std::vector<RetryCase> cases = {
        {"transport failure then success", std::nullopt, R"([{"action": "drop"}, {"status": 200}])", 2, std::nullopt, {}, {1 * second}},
        {"503 with retry_after_s 0", std::nullopt,
         R"([{"status": 503, "body": "{\"error\":{\"code\":\"busy\",\"retry_after_s\":0}}"}, {"status": 200}])", 2,
         std::nullopt, {0}, {}},
        {"503 with Retry-After 7 and no body", std::nullopt,
         R"([{"status": 503, "headers": [["Retry-After", "7"]], "body": ""}, {"status": 200}])", 2, std::nullopt, {7 * second}, {}},
        {"Retry-After -0", std::nullopt,
         R"([{"status": 503, "headers": [["Retry-After", "-0"]], "body": ""}, {"status": 200}])", 2, std::nullopt, {0}, {}},
        {"Retry-After +5", std::nullopt,
         R"([{"status": 429, "headers": [["Retry-After", "+5"]], "body": ""}, {"status": 200}])", 2, std::nullopt, {5 * second}, {}},
        {"Retry-After as an HTTP date", std::nullopt,
         R"([{"status": 503, "headers": [["Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"]], "body": ""}, {"status": 200}])", 2,
         std::nullopt, {}, {1 * second}},
        {"Retry-After number then letter", std::nullopt,
         R"([{"status": 503, "headers": [["Retry-After", "7a"]], "body": ""}, {"status": 200}])", 2, std::nullopt, {}, {1 * second}},
        {"negative retry_after_s falls back to the header", std::nullopt,
         R"([{"status": 503, "headers": [["Retry-After", "7"]], "body": "{\"error\":{\"code\":\"x\",\"retry_after_s\":-5}}"}, {"status": 200}])",
         2, std::nullopt, {7 * second}, {}},
        {"retry_after_s wins over the header", std::nullopt,
         R"([{"status": 429, "headers": [["Retry-After", "7"]], "body": "{\"error\":{\"code\":\"slow\",\"retry_after_s\":2}}"}, {"status": 200}])",
         2, std::nullopt, {2 * second}, {}},
        {"a server's delay is honoured up to an hour", std::nullopt,
         R"([{"status": 503, "body": "{\"error\":{\"code\":\"x\",\"retry_after_s\":99999999999}}"},
             {"status": 503, "headers": [["Retry-After", "18446744073709551615"]], "body": ""}, {"status": 200}])",
         3, std::nullopt, {3600 * second, 3600 * second}, {}},
        {"in progress, then success", std::nullopt, "[" + times(inProgress, 3) + R"(, {"status": 200}])", 4, std::nullopt, {}, {1 * second, 2 * second, 4 * second}},
        {"conflict five times at most", std::nullopt, "[" + times(conflict, 7) + "]", 5,
         CollectorClientError::server(409, "idempotency_conflict"), {}, {1 * second, 2 * second, 4 * second, 8 * second}},
        {"conflict within maxAttempts 2", 2, "[" + times(conflict, 7) + "]", 2,
         CollectorClientError::server(409, "idempotency_conflict"), {}, {1 * second}},
        {"three transport failures with maxAttempts 3", 3, R"([{"action": "drop"}, {"action": "drop"}, {"action": "drop"}])", 3,
         std::nullopt /* the session's own error, checked below */, {}, {1 * second, 2 * second}},
        {"503 with maxAttempts 1", 1, R"([{"status": 503, "body": ""}])", 1, CollectorClientError::server(503, std::nullopt), {}, {}},
        {"404 with an error body", std::nullopt,
         R"([{"status": 404, "body": "{\"error\":{\"code\":\"not_found\",\"message\":\"no\"}}"}])", 1,
         CollectorClientError::server(404, "not_found"), {}, {}},
        {"404 with an HTML page", std::nullopt, R"([{"status": 404, "headers": [["Content-Type", "text/html"]], "body": "<html>no</html>"}])",
         1, CollectorClientError::server(404, std::nullopt), {}, {}},
        {"401 device revoked", std::nullopt, R"([{"status": 401, "body": "{\"error\":{\"code\":\"device_revoked\"}}"}])", 1,
         CollectorClientError::server(401, "device_revoked"), {}, {}},
        {"409 with another code", std::nullopt, R"([{"status": 409, "body": "{\"error\":{\"code\":\"stale_state_change\"}}"}])", 1,
         CollectorClientError::server(409, "stale_state_change"), {}, {}},
        {"409 without an error body", std::nullopt, R"([{"status": 409, "body": ""}])", 1, CollectorClientError::server(409, std::nullopt), {}, {}},
        {"an error body with fractional details is no error body", std::nullopt,
         R"([{"status": 422, "body": "{\"error\":{\"code\":\"clock_skew\",\"details\":{\"x\":0.25}}}"}])", 1,
         CollectorClientError::server(422, std::nullopt), {}, {}},
        {"a redirect is an answer, not followed", std::nullopt, R"([{"status": 302, "headers": [["Location", "https://elsewhere.example/"]], "body": ""}])",
         1, CollectorClientError::server(302, std::nullopt), {}, {}},
        {"a 2xx that does not decode", std::nullopt, R"([{"status": 200, "body": "{\"next_heartbeat_s\":\"soon\"}"}])", 1,
         CollectorClientError::malformedResponse(), {}, {}},
        {"a 2xx with an empty body", std::nullopt, R"([{"status": 200, "body": ""}])", 1, CollectorClientError::malformedResponse(), {}, {}},
        {"a 2xx with a fraction", std::nullopt, R"([{"status": 200, "body": "{\"next_heartbeat_s\":1.5}"}])", 1,
         CollectorClientError::malformedResponse(), {}, {}},
        {"a 2xx that also reads as an error body is a success", std::nullopt,
         R"([{"status": 201, "body": "{\"error\":{\"code\":\"x\"},\"next_heartbeat_s\":5}"}])", 1, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        // A fresh recorder per case keeps each case's delays apart from the previous case and from
        // the fixture's sleeps_.
        SleepRecorder sleeps;
        CollectorClient client(base(), SecretText("cred-1"), *session_, c.maxAttempts, sleeps.operation());
        server_->script(c.script);
        std::optional<CollectorClientError> error;
        bool transportFailure = false;
        try {
            client.sendHeartbeat(HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z", "t", std::nullopt));
        } catch (const CollectorClientError& e) {
            error = e;
        } catch (const HTTPTransportError& e) {
            transportFailure = true;
            EXPECT_EQ(e.kind(), HTTPTransportError::Kind::connectionLost);
        }
        // Only the bounded run of drops lets the session's own HTTPTransportError, of kind
        // connectionLost, escape. Every other case ends in success or a CollectorClientError.
        EXPECT_EQ(transportFailure, c.name == "three transport failures with maxAttempts 3");
        EXPECT_EQ(error, c.error);
        auto r = requests();
        EXPECT_EQ(r.size(), c.sendings);
        // One key per call, the same in every attempt.
        for (const auto& req : r) EXPECT_EQ(req.headers.value("Idempotency-Key"), r[0].headers.value("Idempotency-Key"));
        // Delays are compared exactly when the server chose the waits, and also when both lists
        // are empty, which asserts that no sleep happened. Otherwise back-off was random, so only
        // the count and each upper bound are checked. For three in-progress answers that means at
        // most 1, 2 and 4 seconds.
        if (!c.exactDelays.empty() || c.delayBounds.empty()) {
            EXPECT_EQ(sleeps.delays, c.exactDelays);
        } else {
            ASSERT_EQ(sleeps.delays.size(), c.delayBounds.size());
            for (std::size_t i = 0; i < c.delayBounds.size(); ++i) EXPECT_LE(sleeps.delays[i], c.delayBounds[i]);
        }
    }
}

// Every attempt is told to the observer: the failure, whether another
// attempt follows, and the answer that ends the run of failures.
TEST_F(CollectorClientTest, TheObserverHearsOfEveryAttempt) {
    using Outcome = CollectorClient::Attempt::Outcome;
    // The limit is three attempts so that the last block can show the final attempt is not marked
    // as retrying.
    auto c = client(3);
    std::vector<CollectorClient::Attempt> seen;
    // Each notification is copied so its fields can be checked after the call returns.
    c->observeAttempts([&seen](const CollectorClient::Attempt& a) { seen.push_back(a); });
    // A drop, then a 503, then a 200: two failures that each lead to a retry, then the answer that
    // ends the run.
    server_->script(R"([{"action": "drop"}, {"status": 503, "body": ""}, {"status": 200}])");
    c->sendHeartbeat(HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z", "t", std::nullopt));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].outcome, Outcome::transportFailed);
    EXPECT_TRUE(seen[0].transport.has_value());
    EXPECT_TRUE(seen[0].retrying);
    EXPECT_EQ(seen[1].outcome, Outcome::refused);
    EXPECT_EQ(seen[1].status, 503);
    EXPECT_TRUE(seen[1].retrying);
    EXPECT_EQ(seen[2].outcome, Outcome::answered);

    seen.clear();
    server_->reset();
    // A 403 is not retried. It gives one refused attempt carrying its status and parsed error
    // code, with retrying false.
    server_->script(R"([{"status": 403, "body": "{\"error\":{\"code\":\"forbidden\"}}"}])");
    EXPECT_THROW(c->fetchScope(), CollectorClientError);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outcome, Outcome::refused);
    EXPECT_EQ(seen[0].status, 403);
    EXPECT_EQ(seen[0].code, "forbidden");
    EXPECT_FALSE(seen[0].retrying);

    // The last of the bounded attempts is not followed by another.
    seen.clear();
    server_->reset();
    // All three allowed attempts fail at transport. The third reports retrying false, and the call
    // rethrows the transport error.
    server_->script(R"([{"action": "drop"}, {"action": "drop"}, {"action": "drop"}])");
    EXPECT_THROW(c->sendHeartbeat(HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z", "t", std::nullopt)),
                 HTTPTransportError);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].retrying);
    EXPECT_FALSE(seen[2].retrying);
}

TEST_F(CollectorClientTest, TwoCallsCarryDifferentKeys) {
    auto c = client();
    c->sendHeartbeat(HeartbeatBody::paused("dev-1", "t", "t", std::nullopt));
    c->sendHeartbeat(HeartbeatBody::paused("dev-1", "t", "t", std::nullopt));
    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    // Each call draws a fresh key even when the bodies are identical; only the retries within one
    // call share a key.
    EXPECT_NE(r[0].headers.value("Idempotency-Key"), r[1].headers.value("Idempotency-Key"));
}

TEST_F(CollectorClientTest, AFailingSleepEndsTheCallAtOnce) {
    // This sleep throws at once. The 503 asks for a retry, the wait throws CancelledError, and the
    // call rethrows it without a second sending, leaving the scripted 200 unused.
    CollectorClient c(base(), SecretText("cred-1"), *session_, std::nullopt,
                      [](std::uint64_t) { throw CancelledError(); });
    server_->script(R"([{"status": 503, "body": ""}, {"status": 200}])");
    EXPECT_THROW(c.fetchScope(), CancelledError);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CollectorClientTest, CancellingTheTokenEndsAWaitForTheServersDelay) {
    CancellationToken token;
    // cancellableSleep ties the wait to the token, and the same token is also handed to the
    // client.
    CollectorClient c(base(), SecretText("cred-1"), *session_, std::nullopt, cancellableSleep(token), token);
    // A 3600-second Retry-After, which is the cap, so only cancellation can end the call within
    // the test.
    server_->script(R"([{"status": 503, "headers": [["Retry-After", "3600"]], "body": ""}])");
    std::thread canceller([&] {
        // Cancel only once the first request is recorded, so the cancellation lands after the 503
        // has been sent for rather than before any sending.
        EXPECT_TRUE(test::eventually([&] { return !server_->requests().empty(); }));
        token.cancel();
    });
    EXPECT_THROW(c.fetchScope(), CancelledError);
    canceller.join();
    // Cancellation during the wait means the scripted 503 is answered once and never asked again.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CollectorClientTest, RequestsOfOneClientDoNotQueueBehindEachOther) {
    CancellationToken token;
    CollectorClient c(base(), SecretText("cred-1"), *session_, std::nullopt, cancellableSleep(token), token);
    // The first request stalls for 30 seconds. If the client serialised its requests, the second
    // call below would wait behind it.
    server_->script(R"([{"action": "stall", "stall_s": 30}])");
    // The stalled call runs on another thread and is expected to end with CancelledError once the
    // token is cancelled.
    std::thread slow([&] { EXPECT_THROW(c.fetchScope(), CancelledError); });
    EXPECT_TRUE(test::eventually([&] { return !server_->requests().empty(); }));
    // The first request is still waiting for its answer; this one is answered.
    EXPECT_NO_THROW(c.fetchScope());
    // Cancelling ends the stalled call well before its 30 seconds, so the join returns promptly.
    token.cancel();
    slow.join();
}

// --- Endpoints ----------------------------------------------------------------

std::string enrollAnswer(const std::string& credential) {
    // Builds a complete EnrollResponse carrying the given credential and returns its canonical
    // text. The text is not checked here, so tests can supply a credential containing CR/LF and
    // watch the client refuse it.
    EnrollResponse answer;
    answer.deviceId = "dev-9";
    answer.credential = SecretText(credential);
    answer.keyId = "k";
    answer.holding.kind = "legal_hold";
    answer.scope.version = 3;
    answer.scope.digest = std::string(64, 'a');
    answer.exclusionsVersion = "quintar-exclusions/1";
    answer.limits = CollectorLimits{1000, 1000000, 1000000000, 1000, 1000000};
    return JCS::canonicalString(answer.toJSON());
}

// One script entry that answers with this status and body. jsonText quotes the body so that any
// text, including empty or non-JSON, travels as a string.
std::string step(int status, const std::string& body) {
    return "{\"status\": " + std::to_string(status) + ", \"body\": " + test::jsonText(body) + "}";
}

TEST_F(CollectorClientTest, EnrollSendsTheSignedBodyToTheBaseURLAndKeepsTheCredential) {
    // The client starts with no credential: enroll is the one call made without one.
    auto c = client(std::nullopt, std::nullopt);
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    server_->script("[" + step(200, enrollAnswer("cred-new")) + "]");
    // The link names another host; only its token is used.
    const auto answer = c->enroll(SecretText("  https://phish.example/collect#t=xzr_Tok-en_1\n"), signer, "macos", "15.1",
                                  "orvo-collector-mac/0.2.0", "Custodian Mac", std::nullopt, "acct-1");
    // Enroll both returns the decoded answer and stores its credential in the client.
    EXPECT_EQ(answer.deviceId, "dev-9");
    EXPECT_EQ(c->credential(), SecretText("cred-new"));

    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].path, "/api/v1/enroll");
    // Enroll is sent without Authorization but is still keyed like the other POSTs.
    EXPECT_FALSE(r[0].headers.contains("Authorization"));
    EXPECT_TRUE(isUUIDv7(r[0].headers.value("Idempotency-Key").value_or("")));
    const JSONValue sent = parseBody(r[0]);
    EXPECT_EQ(JCS::canonicalString(sent), r[0].body);  // canonical text
    const auto envelope = SignedObject::parse(sent);
    ASSERT_TRUE(envelope);
    // The envelope is verified under the enroll purpose with the signer's public key, so a
    // signature made for another purpose would fail.
    EXPECT_TRUE(envelope->verify(signer.publicKeyDER(), SigningPurpose::enroll));
    // The envelope carries the raw token, trimmed of the link's surrounding whitespace and taken
    // from the fragment after #t=. The signed body carries only its SHA-256 hex.
    EXPECT_EQ(*envelope->envelope.find("enrollment_token"), JSONValue("xzr_Tok-en_1"));
    EXPECT_EQ(envelope->envelope.size(), 3u);  // enrollment_token, generated_at, signature
    EXPECT_EQ(*envelope->body.member("enrollment_token_sha256"), JSONValue(CollectorDigest::sha256Hex("xzr_Tok-en_1")));
    EXPECT_EQ(*envelope->body.member("tool"), JSONValue("orvo-collector-mac/0.2.0"));
    EXPECT_EQ(*envelope->body.member("kind"), JSONValue("enroll"));
    // An absent home argument is sent as JSON null rather than omitted.
    EXPECT_TRUE(envelope->body.member("home")->isNull());
    EXPECT_EQ(*envelope->body.member("account_id"), JSONValue("acct-1"));

    // The next call carries the new credential.
    c->fetchScope();
    EXPECT_EQ(requests().back().headers.value("Authorization"), "Bearer cred-new");
}

TEST_F(CollectorClientTest, EnrollFailuresLeaveTheCredentialAsItWas) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    // A single attempt, so the 500 below is not retried and each scripted answer serves exactly
    // one enroll call.
    auto c = client(1, std::nullopt);
    EXPECT_EQ(clientError([&] {
                  // A link with the http scheme is refused as invalidEnrollmentLink before
                  // sending, as the empty log on the next line shows.
                  c->enroll(SecretText("http://firm.example/collect#t=xzr_abc"), signer, "macos", "15", "t", "d",
                            std::nullopt, std::nullopt);
              }),
              CollectorClientError::invalidEnrollmentLink());
    EXPECT_TRUE(requests().empty());

    // Three answers for three calls: a 500, a credential containing CR/LF, and an empty object.
    // The first maps to a server error and the other two to malformedResponse.
    server_->script("[" + step(500, "") + "," + step(200, enrollAnswer("bad\r\ncredential")) + "," + step(200, "{}") + "]");
    for (int i = 0; i < 3; ++i) {
        auto e = clientError([&] {
            c->enroll(SecretText("https://firm.example/collect#t=xzr_abc"), signer, "macos", "15", "t", "d",
                      std::nullopt, std::nullopt);
        });
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, i == 0 ? CollectorClientError::server(500, std::nullopt) : CollectorClientError::malformedResponse());
        // After each failure the client stays unenrolled, with no credential.
        EXPECT_FALSE(c->credential());
    }
}

TEST_F(CollectorClientTest, TheTokenAndCredentialLeaveNoUnwipedCopyInFreedMemory) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    // Passing sizeof link - 1 below drops the terminating NUL. The leading space and trailing
    // newline are left for enroll to trim.
    static constexpr char link[] = " https://firm.example/collect#t=xzr_Wiped-Token_0123456789abcdefXYZ\n";
    constexpr std::string_view token = "xzr_Wiped-Token_0123456789abcdefXYZ";
    constexpr std::string_view credential = "cred-Wiped-Credential-0123456789abcdef";
    auto c = client(std::nullopt, std::nullopt);
    server_->script("[" + step(200, enrollAnswer("cred-new")) + "," + step(200, "{}") + "]");

    // Watching starts before the SecretText is built, so every heap copy the enroll path makes is
    // covered. stopWatching returns how many freed blocks still held the bytes.
    test::heap::watchFreesFor(token);
    c->enroll(SecretText(link, sizeof link - 1), signer, "linux", "12", "tool", "label", std::nullopt, std::nullopt);
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the enrollment token";

    // The credential is set before watching starts, but the copies fetchScope makes for its
    // Authorization header are freed while watched.
    c->setCredential(SecretText(credential.data(), credential.size()));
    test::heap::watchFreesFor(credential);
    c->fetchScope();
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the credential";

    // Both were sent all the same.
    const auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    // The server did receive both secrets, so the zero counts cannot come from the secrets never
    // being used.
    EXPECT_EQ(*SignedObject::parse(parseBody(r[0]))->envelope.find("enrollment_token"), JSONValue(std::string(token)));
    EXPECT_EQ(r[1].headers.value("Authorization"), "Bearer " + std::string(credential));
}

// Enrollment, requests of a pass and a rotation, with each secret watched in
// turn from before it exists until every record that carried it is gone. The
// answers are padded so that they arrive in many pieces, and the credential
// comes first in each: every block the answer grows out of holds it.
TEST_F(CollectorClientTest, CredentialsArrivingInAnswersLeaveNoUnwipedCopyInFreedMemory) {
    const SoftwareP256Signer enrollKey = SoftwareP256Signer::generate();
    const SoftwareP256Signer rotatedKey = SoftwareP256Signer::generate();
    static constexpr char link[] = "https://firm.example/collect#t=xzr_Arriving-Token_0123456789abcdefXYZ";
    const std::string token = "xzr_Arriving-Token_0123456789abcdefXYZ";
    const std::string enrolled = "cred-Enrolled-Credential-0123456789abcdefghij";
    const std::string rotated = "cred-Rotated-Credential-0123456789abcdefghij";
    // 256 KiB of padding makes each answer large enough to arrive in many pieces.
    const std::string padding(256 * 1024, 'p');
    std::string enrollText = enrollAnswer(enrolled);
    // rfind locates the closing brace of the top-level object, so the padding becomes one more
    // member, policy, placed after the credential.
    enrollText.insert(enrollText.rfind('}'), ",\"policy\":{\"padding\":\"" + padding + "\"}");
    RotateResponse rotateRecord;
    rotateRecord.credential = SecretText(rotated);
    rotateRecord.keyId = rotatedKey.keyID();
    rotateRecord.graceUntil = padding;
    const std::string rotateText = JCS::canonicalString(rotateRecord.toJSON());
    // Stops the test if canonical ordering ever puts the rotated credential after the padding,
    // since the test relies on it coming first.
    ASSERT_LT(rotateText.find(rotated), rotateText.find(padding));

    // Each secret gets its own full run, because one watch covers one byte string.
    for (const std::string* watched : {&token, &enrolled, &rotated}) {
        SCOPED_TRACE(*watched);
        server_->reset();
        server_->script("[" + step(200, enrollText) + "," + step(200, "{}") + "," + step(200, "{}") + "," +
                        step(200, rotateText) + "," + step(200, "{}") + "]");
        test::heap::watchFreesFor(*watched);
        {
            auto c = client(std::nullopt, std::nullopt);
            std::optional<EnrollResponse> answer =
                c->enroll(SecretText(link, sizeof link - 1), enrollKey, "linux", "12", "tool", "label", std::nullopt,
                          std::nullopt);
            EXPECT_EQ(answer->credential.reveal(), enrolled);
            // Resetting the optional destroys the decoded answer and its credential copy while
            // they are still watched.
            answer.reset();
            c->fetchScope();
            // A raw POST through the generic send, answered by the third scripted {}. It carries
            // the enrolled credential just like the endpoint calls.
            c->send<JSONValue>({"POST", "/heartbeat", "{}", true, std::nullopt});
            std::optional<RotateResponse> rotation = c->rotateCredential("dev-9", enrollKey, rotatedKey);
            EXPECT_EQ(rotation->credential.reveal(), rotated);
            // Destroys the rotation answer, and the rotated credential copy it holds, while still
            // watched.
            rotation.reset();
            c->fetchScope();
        }
        EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the secret";

        const auto r = requests();
        ASSERT_EQ(r.size(), 5u);
        // Rotation itself is authorised with the enrolled credential; only the call after it,
        // r[4], uses the rotated one.
        EXPECT_EQ(r[1].headers.value("Authorization"), "Bearer " + enrolled);
        EXPECT_EQ(r[3].headers.value("Authorization"), "Bearer " + enrolled);
        EXPECT_EQ(r[4].headers.value("Authorization"), "Bearer " + rotated);
    }
}

TEST_F(CollectorClientTest, AnAnswerBeyond64MiBOrWithUnusableSizesIsMalformedAndNotRetried) {
    auto c = client();
    // A valid upload-session answer cut off before its chunk size, so each case only appends the
    // number and the closing brace.
    const std::string sized = R"({"upload_session_id":"u","protocol":"tus","endpoint":"https://up.example/f","signature":"s","chunk_size_bytes":)";
    struct Case {
        std::string name;
        std::string step;
        bool upload;
    };
    // 67108865 is one byte past 64 MiB (67108864), and 5368709121 is one past 5 GiB. Each case,
    // including the one that answers 503, ends as malformedResponse after a single sending.
    const std::vector<Case> cases = {
        {"endless body", R"({"action": "endless", "drip_bytes": 1048576})", false},
        {"announced beyond 64 MiB", R"({"action": "drip", "length": 67108865})", false},
        {"error answer announced beyond 64 MiB", R"({"status": 503, "action": "drip", "length": 67108865})", false},
        {"chunk size 0", step(200, sized + "0}"), true},
        {"chunk size beyond 5 GiB", step(200, sized + "5368709121}"), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_->reset();
        server_->script("[" + k.step + "]");
        // upload picks which call parses the answer: beginUpload for the chunk-size cases,
        // fetchScope for the size cases.
        EXPECT_EQ(clientError([&] { k.upload ? (void)c->beginUpload("m", 1) : (void)c->fetchScope(); }),
                  CollectorClientError::malformedResponse());
        EXPECT_EQ(requests().size(), 1u);
    }
    // No case slept, so even the oversized 503 was not retried.
    EXPECT_TRUE(sleeps_.delays.empty());
}

TEST_F(CollectorClientTest, AcknowledgeScopePostsUnderTheVersionAndReadsAnyJSON) {
    auto c = client();
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    ScopeBlock block;
    block.version = 7;
    // The digest mixes upper and lower case, and the signed body must carry it exactly as given.
    block.digest = "ABCdef" + std::string(58, '0');
    // Four answers for four calls: an empty 204, an object, an array, and an object holding a
    // fraction.
    server_->script("[" + step(204, "") + "," + step(200, "{}") + "," + step(200, "[1, {\"a\": null}]") + "," +
                    step(200, "{\"x\": 0.5}") + "]");
    // An empty 204 decodes to a default, null JSONValue. Any JSON is accepted except a fractional
    // number, which makes the answer malformed.
    EXPECT_EQ(c->acknowledgeScope("dev-1", block, signer), JSONValue());
    EXPECT_EQ(c->acknowledgeScope("dev-1", block, signer), JSONValue(JSONObject()));
    EXPECT_TRUE(c->acknowledgeScope("dev-1", block, signer).isArray());
    EXPECT_EQ(clientError([&] { c->acknowledgeScope("dev-1", block, signer); }), CollectorClientError::malformedResponse());

    auto r = requests();
    ASSERT_EQ(r.size(), 4u);
    // The scope version goes into the path.
    EXPECT_EQ(r[0].path, "/api/v1/scope/7/ack");
    const auto envelope = SignedObject::parse(parseBody(r[0]));
    ASSERT_TRUE(envelope);
    EXPECT_TRUE(envelope->verify(signer.publicKeyDER(), SigningPurpose::scopeAck));
    EXPECT_EQ(*envelope->body.member("kind"), JSONValue("scope_ack"));
    EXPECT_EQ(*envelope->body.member("scope_digest"), JSONValue(block.digest));
    EXPECT_EQ(*envelope->body.member("version"), JSONValue(7));
    EXPECT_EQ(*envelope->body.member("device_id"), JSONValue("dev-1"));
}

TEST_F(CollectorClientTest, RotateCredentialCarriesBothKeysSignaturesAndSwitchesCredential) {
    auto c = client();
    const SoftwareP256Signer current = SoftwareP256Signer::generate();
    const SoftwareP256Signer next = SoftwareP256Signer::generate();
    // The answer switches the client's credential to cred-2.
    server_->script("[" + step(200, "{\"credential\":\"cred-2\",\"key_id\":\"" + next.keyID() + "\"}") + "]");
    const auto answer = c->rotateCredential("dev-1", current, next);
    EXPECT_EQ(answer.keyId, next.keyID());

    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/api/v1/credentials/rotate");
    // Rotation is authorised with the credential in force before it.
    EXPECT_EQ(r[0].headers.value("Authorization"), "Bearer cred-1");
    const auto envelope = SignedObject::parse(parseBody(r[0]));
    ASSERT_TRUE(envelope);
    // The envelope is signed by the current key only. The next key signs separately in
    // new_key_signature, over the same envelope digest, which proves the client holds it.
    EXPECT_TRUE(envelope->verify(current.publicKeyDER(), SigningPurpose::rotate));
    EXPECT_FALSE(envelope->verify(next.publicKeyDER(), SigningPurpose::rotate));
    const JSONValue* proof = envelope->envelope.find("new_key_signature");
    ASSERT_TRUE(proof);
    EXPECT_EQ(*proof->member("alg"), JSONValue("ES256"));
    EXPECT_EQ(*proof->member("key_id"), JSONValue(next.keyID()));
    EXPECT_TRUE(CollectorSignature::verifySignature(proof->member("value")->asString(), next.publicKeyDER(),
                                                    SigningPurpose::rotate, envelope->digest));
    // The body names the next key by its SPKI DER, base64url-encoded.
    EXPECT_EQ(*envelope->body.member("public_key_spki"), JSONValue(Base64URL::encode(next.publicKeyDER())));

    c->fetchScope();
    EXPECT_EQ(requests().back().headers.value("Authorization"), "Bearer cred-2");
}

TEST_F(CollectorClientTest, UploadEndpointsEncodeIdentifiersAsOneSegment) {
    auto c = client();
    // The decoder skips the unknown ignored member.
    const std::string session =
        R"({"upload_session_id":"u-1","protocol":"tus","endpoint":"https://up.example/files/","chunk_size_bytes":4,"signature":"sig","ignored":true})";
    const std::string complete = R"({"transfer_status":"verified","server_sha256":null})";
    server_->script("[" + step(200, session) + "," + step(200, complete) + "," + step(200, session) + "]");

    const auto s = c->beginUpload("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 12);
    EXPECT_EQ(s.uploadSessionId, "u-1");
    EXPECT_EQ(s.chunkSizeBytes, 4);
    EXPECT_EQ(s.signature, "sig");
    CompleteBody body;
    body.uploadSessionId = "u-1";
    // The etag holds quotes and a slash, to show how the complete body is escaped.
    body.parts = std::vector<CompletedPart>{{1, "\"etag/1\""}};
    const auto done = c->completeUpload("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 12, body);
    EXPECT_EQ(done.transferStatus, "verified");
    // A null server_sha256 decodes as an empty optional.
    EXPECT_FALSE(done.serverSha256);
    // An identifier containing dots, slashes, and query and fragment characters must stay a single
    // path segment.
    c->beginUpload("../../admin?x=1#", 0);

    auto r = requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].path, "/api/v1/manifests/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/entries/12/upload");
    EXPECT_EQ(r[0].body, R"({"supported_upload_protocols":["tus","s3_multipart"]})");
    EXPECT_EQ(r[1].path, "/api/v1/manifests/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/entries/12/complete");
    // The platform writer's form: declaration order, slash escaped.
    EXPECT_EQ(r[1].body, R"({"upload_session_id":"u-1","parts":[{"part_number":1,"etag":"\"etag\/1\""}]})");
    // Slash, ?, = and # are percent-encoded while the dots stay, so the segment cannot climb out
    // of /manifests/.
    EXPECT_EQ(r[2].path, "/api/v1/manifests/..%2F..%2Fadmin%3Fx%3D1%23/entries/0/upload");
}

TEST_F(CollectorClientTest, SnapshotRequestsReuseTheKeyOfTheirFreezeKey) {
    auto c = client();
    const std::string status = R"({"freeze_request_id":"f/1","walk_id":"w-1","status":"pending"})";
    const std::string conflict = R"({"status": 409, "body": "{\"error\":{\"code\":\"idempotency_conflict\"}}"})";
    // One success, then five conflicts that use up the conflicting call's five sendings, then one
    // success for walk-2.
    server_->script("[" + step(201, status) + "," + conflict + "," + conflict + "," + conflict + "," + conflict + "," +
                    conflict + "," + step(200, status) + "]");
    SignedObject first = CollectorSignature::sign(JSONValue(JSONObject{{"n", 1}}), SigningPurpose::freeze,
                                                  SoftwareP256Signer::generate());
    SignedObject conflicting = CollectorSignature::sign(JSONValue(JSONObject{{"n", 2}}), SigningPurpose::freeze,
                                                        SoftwareP256Signer::generate());
    // The same walk id reuses the first call's key, so the different signed body is refused as a
    // conflict. The key follows the walk id, not the body.
    EXPECT_EQ(c->requestSnapshot(first, "walk-1").freezeRequestId, "f/1");
    EXPECT_EQ(clientError([&] { c->requestSnapshot(conflicting, "walk-1"); }),
              CollectorClientError::server(409, "idempotency_conflict"));
    c->requestSnapshot(first, "walk-2");
    auto r = requests();
    ASSERT_EQ(r.size(), 7u);  // 1 + five sendings of the conflicting call + 1
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].path, "/api/v1/snapshots");
        EXPECT_EQ(r[i].headers.value("Idempotency-Key"), r[0].headers.value("Idempotency-Key"));
    }
    // Bodies are the envelopes' canonical text, so the same key was sent with two different texts.
    EXPECT_EQ(r[0].body, first.canonicalData());
    EXPECT_EQ(r[1].body, conflicting.canonicalData());
    // A new walk id draws a new key.
    EXPECT_NE(r[6].headers.value("Idempotency-Key"), r[0].headers.value("Idempotency-Key"));

    // Another client object keys the same walk afresh.
    server_->reset();
    server_->script("[" + step(200, status) + "]");
    // A fresh client gets a new key for walk-1, so walk keys live in each client object.
    client()->requestSnapshot(first, "walk-1");
    EXPECT_NE(requests()[0].headers.value("Idempotency-Key"), r[0].headers.value("Idempotency-Key"));
}

TEST_F(CollectorClientTest, FetchSnapshotAndScopeAreBodylessGets) {
    auto c = client();
    server_->script("[" + step(200, R"({"freeze_request_id":"f/1","walk_id":"w","status":"confirmed","batch_count":2})") + "," +
                    step(200, R"({"effective":{"version":2,"digest":"d","document":{"a":1}},"pending":null})") + "]");
    EXPECT_EQ(c->fetchSnapshot("f/1").batchCount, 2);
    const auto scope = c->fetchScope();
    ASSERT_TRUE(scope.effective);
    EXPECT_EQ(scope.effective->version, 2);
    // A null pending decodes as an empty optional.
    EXPECT_FALSE(scope.pending);
    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].method, "GET");
    // The freeze id is percent-encoded as one segment, f%2F1.
    EXPECT_EQ(r[0].path, "/api/v1/snapshots/f%2F1");
    for (const auto& req : r) {
        EXPECT_FALSE(req.headers.contains("Content-Type"));
        EXPECT_FALSE(req.headers.contains("Idempotency-Key"));
        EXPECT_EQ(req.headers.value("Authorization"), "Bearer cred-1");
        EXPECT_TRUE(req.body.empty());
    }
}

TEST_F(CollectorClientTest, ManifestAndHeartbeatBodiesHaveTheirOwnForms) {
    auto c = client();
    // The manifest answer carries all four disposition lists, with entry 0 needed.
    server_->script("[" + step(200, R"({"manifest_id":"m","digest":"d","status":"accepted","dispositions":{"needed":[0],"held":[],"out_of_scope":[],"not_transferable":[]}})") +
                    "," + step(200, R"({"next_heartbeat_s":120,"commands":[{"command_id":"c","type":"walk"}]})") + "]");
    const SignedObject manifest = CollectorSignature::sign(JSONValue(JSONObject{{"path", "/Users/a/b"}}),
                                                           SigningPurpose::manifest, SoftwareP256Signer::generate());
    const auto accepted = c->submitManifest(manifest);
    ASSERT_TRUE(accepted.dispositions);
    EXPECT_EQ(accepted.dispositions->needed, std::vector<std::int64_t>{0});
    const auto beat = c->sendHeartbeat(
        HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z", "orvo-collector-mac/0.2.0", std::nullopt));
    EXPECT_EQ(beat.nextHeartbeatS, 120);

    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/api/v1/manifests");
    EXPECT_EQ(r[0].body, manifest.canonicalData());  // canonical: "/" unescaped
    EXPECT_NE(r[0].body.find("/Users/a/b"), std::string::npos);
    EXPECT_EQ(r[1].path, "/api/v1/heartbeat");
    // The heartbeat body comes from the platform writer instead, which escapes the slash in the
    // tool name, yet it reads back equal to the toJSON value.
    EXPECT_NE(r[1].body.find(R"("tool":"orvo-collector-mac\/0.2.0")"), std::string::npos) << r[1].body;
    EXPECT_EQ(readResponseJSON(r[1].body), HeartbeatBody::paused("dev-1", "2026-01-01T00:00:00Z",
                                                                 "orvo-collector-mac/0.2.0", std::nullopt).toJSON());
}

// A part sent in pieces, small or beyond what goes out with the headers, is
// read from its first piece again for every attempt: each request carries the
// whole text, under the same key.
TEST_F(CollectorClientTest, AManifestInPiecesIsSentWholeAgainOnEveryAttempt) {
    const std::string accepted =
        R"({"status": 200, "body": "{\"manifest_id\":\"m\",\"digest\":\"d\",\"status\":\"accepted\"}"})";
    // Three pieces of 7 or 100000 repeated characters, making 21 or 300000 bytes per request.
    for (const std::size_t pieceSize : {std::size_t{7}, std::size_t{100000}}) {
        SCOPED_TRACE(pieceSize);
        server_->reset();
        // A drop, a 503, then acceptance: the pieces must be re-read from the start for the second
        // and third sendings.
        server_->script(R"([{"action": "drop"}, {"status": 503, "body": ""}, )" + accepted + "]");
        std::vector<std::string> texts;
        for (char c : std::string("abc")) texts.push_back(std::string(pieceSize, c));
        const std::vector<std::string_view> pieces(texts.begin(), texts.end());
        // The caller's key, part-key, is used instead of a generated one on every attempt.
        EXPECT_EQ(client()->submitManifest(pieces, std::string("part-key")).manifestId, "m");
        const auto r = requests();
        ASSERT_EQ(r.size(), 3u);
        for (const auto& request : r) {
            EXPECT_EQ(request.body, texts[0] + texts[1] + texts[2]);
            EXPECT_EQ(request.headers.value("Idempotency-Key"), "part-key");
            EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
        }
    }
}

TEST(CollectorClientDelays, BackoffIsUniformUpToTheCap) {
    struct Case {
        std::int64_t attempt;
        std::uint64_t draw;
        std::uint64_t expected;
    };
    // The draw maps onto [0, cap] as delay = cap * draw / 2^53. The cap is min(2^(attempt-1), 300)
    // seconds, and attempts below 1 count as 1. For example, attempt 10 with a quarter draw gives
    // cap min(512, 300) = 300 s, a quarter of which is 75 s.
    const std::uint64_t top = 1ull << 53;
    const Case cases[] = {
        {1, top, 1 * second},        {1, 0, 0},
        {1, top / 2, second / 2},    {2, top, 2 * second},
        {3, top, 4 * second},        {9, top, 256 * second},
        {10, top, 300 * second},     {1000, top, 300 * second},
        {0, top, 1 * second},        {-5, top, 1 * second},
        {10, top / 4, 75 * second},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CollectorClient::backoffDelay(c.attempt, c.draw), c.expected) << c.attempt << " " << c.draw;
    // Without a draw the helper picks one at random, and attempt 2 never exceeds its 2-second cap.
    for (int i = 0; i < 200; ++i) EXPECT_LE(CollectorClient::backoffDelay(2), 2 * second);
}

TEST(CollectorClientDelays, RetryAfterTakesOnlyPlainNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> seconds;
    };
    // A plain number is at most one sign followed by digits. -0 is zero, -1 is refused, and
    // leading zeros are allowed. Values beyond the uint64 maximum, surrounding spaces, fractions,
    // doubled signs and HTTP dates give nullopt, which leaves the caller to fall back to back-off.
    const Case cases[] = {
        {"7", 7}, {"+7", 7}, {"007", 7}, {"-0", 0}, {"-000", 0}, {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"7a", std::nullopt}, {"1.5", std::nullopt},
        {"++7", std::nullopt}, {"Fri, 31 Dec 1999 23:59:59 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CollectorClient::parseRetryAfter(c.text), c.seconds) << c.text;
}

TEST(CollectorClientError, EqualityComparesCaseStatusAndCode) {
    using E = CollectorClientError;
    // Two server errors are equal only when status and code both match, and an absent code differs
    // from any present one. The other cases compare by kind.
    EXPECT_EQ(E::server(500, std::nullopt), E::server(500, std::nullopt));
    EXPECT_NE(E::server(500, std::nullopt), E::server(500, "x"));
    EXPECT_NE(E::server(500, std::nullopt), E::server(502, std::nullopt));
    EXPECT_EQ(E::server(409, "a"), E::server(409, "a"));
    EXPECT_EQ(E::notEnrolled(), E::notEnrolled());
    EXPECT_NE(E::notEnrolled(), E::malformedResponse());
}

}  // namespace
}  // namespace orvo
