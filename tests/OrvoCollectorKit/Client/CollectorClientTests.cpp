// The client's wait for a request made beside it (a content transfer): the
// observer hears of the failure, the wait is the server's or the back-off,
// slept in slices that a "no longer" answer or cancellation ends, and nothing
// is waited once the client's attempts are used up.
#include "OrvoCollectorKit/Client/CollectorClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <numeric>
#include <vector>

namespace orvo {
namespace {

constexpr std::uint64_t second = 1000000000ull;

// No request is made by these tests.
class NoRequests final : public HTTPSession {
public:
    HTTPResponse perform(const HTTPRequest&) override { throw std::logic_error("no request expected"); }
};

struct Waits {
    std::vector<std::uint64_t> slept;
    std::vector<CollectorClient::Attempt> heard;
    std::unique_ptr<CollectorClient> client(std::optional<std::int64_t> maxAttempts = std::nullopt,
                                            std::optional<CancellationToken> cancellation = std::nullopt) {
        return std::make_unique<CollectorClient>(
            "https://firm.example/collector/v1", SecretText("cred"), std::make_shared<NoRequests>(), maxAttempts,
            [this](std::uint64_t ns) { slept.push_back(ns); }, std::move(cancellation));
    }
    std::uint64_t total() const { return std::accumulate(slept.begin(), slept.end(), std::uint64_t{0}); }
};

CollectorClient::Attempt failure503() {
    CollectorClient::Attempt a;
    a.outcome = CollectorClient::Attempt::Outcome::refused;
    a.status = 503;
    return a;
}

TEST(CollectorClientRetryWait, TheServersDelayOrTheBackOffIsSleptInSlicesAndTheObserverHears) {
    const struct {
        const char* name;
        std::int64_t attempt;
        std::optional<std::uint64_t> serverDelay;
        std::uint64_t least, most;  // of the whole wait
    } cases[] = {
        {"server asks for 2 s", 1, 2, 2 * second, 2 * second},
        {"server asks for nothing", 4, 0, 0, 0},
        {"server asks for more than an hour", 1, 90000, 3600 * second, 3600 * second},
        {"first back-off", 1, std::nullopt, 0, 1 * second},
        {"fourth back-off", 4, std::nullopt, 0, 8 * second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waits waits;
        const auto client = waits.client();
        client->observeAttempts([&](const CollectorClient::Attempt& a) { waits.heard.push_back(a); });
        EXPECT_TRUE(client->waitToRetry(failure503(), c.attempt, c.serverDelay, {}));
        EXPECT_GE(waits.total(), c.least);
        EXPECT_LE(waits.total(), c.most);
        ASSERT_FALSE(waits.slept.empty());  // a wait of nothing still passes the sleep, which keeps the bound
        for (const std::uint64_t slice : waits.slept) EXPECT_LE(slice, CollectorClient::retrySliceNanoseconds);
        ASSERT_EQ(waits.heard.size(), 1u);
        EXPECT_EQ(waits.heard[0].status, 503);
        EXPECT_TRUE(waits.heard[0].retrying);
    }
    // An answer beside the client is heard as one.
    Waits waits;
    const auto client = waits.client();
    client->observeAttempts([&](const CollectorClient::Attempt& a) { waits.heard.push_back(a); });
    client->noteAnswered();
    ASSERT_EQ(waits.heard.size(), 1u);
    EXPECT_EQ(waits.heard[0].outcome, CollectorClient::Attempt::Outcome::answered);
}

TEST(CollectorClientRetryWait, AWaitEndsWhenItMayNoLongerGoOnOrTheAttemptsAreUsedUp) {
    {
        // Told "no longer" after two slices: CancelledError, the rest not slept.
        Waits waits;
        const auto client = waits.client();
        int asked = 0;
        EXPECT_THROW(client->waitToRetry(failure503(), 1, 60, [&] { return ++asked <= 2; }), CancelledError);
        EXPECT_EQ(waits.slept.size(), 2u);
    }
    {
        // The run is cancelled: nothing is slept.
        Waits waits;
        CancellationToken token;
        token.cancel();
        const auto client = waits.client(std::nullopt, token);
        EXPECT_THROW(client->waitToRetry(failure503(), 1, 60, {}), CancelledError);
        EXPECT_TRUE(waits.slept.empty());
    }
    {
        // Three attempts at most: after the third failure there is no wait, and
        // the observer hears that no retry follows.
        Waits waits;
        const auto client = waits.client(3);
        client->observeAttempts([&](const CollectorClient::Attempt& a) { waits.heard.push_back(a); });
        EXPECT_TRUE(client->waitToRetry(failure503(), 2, 0, {}));
        EXPECT_FALSE(client->waitToRetry(failure503(), 3, 0, {}));
        EXPECT_EQ(waits.slept.size(), 1u);
        ASSERT_EQ(waits.heard.size(), 2u);
        EXPECT_TRUE(waits.heard[0].retrying);
        EXPECT_FALSE(waits.heard[1].retrying);
    }
}

// Answers every request with one refusal, and counts the requests.
class Refusing final : public HTTPSession {
public:
    explicit Refusing(std::string code) : code_(std::move(code)) {}
    HTTPResponse perform(const HTTPRequest& request) override {
        if (request.cancellation) request.cancellation->throwIfCancelled();
        ++requests;
        HTTPResponse response;
        response.status = 401;
        const std::string body = R"({"error":{"code":")" + code_ + R"(","message":"no"}})";
        response.body.assign(body.begin(), body.end());
        return response;
    }
    int requests = 0;

private:
    std::string code_;
};

// An answer of 401 "device_revoked" to any request (or one told by a request
// beside the client) stops the client: its cancellation is cancelled, every
// listener hears it once, and no later request is sent; any other 401 does not.
TEST(CollectorClientRevocation, ARevokedAnswerStopsEveryLaterRequest) {
    const auto session = std::make_shared<Refusing>("device_revoked");
    CancellationToken token;
    CollectorClient client("https://firm.example/collector/v1", SecretText("cred"), session, std::nullopt,
                           [](std::uint64_t) {}, token);
    int told = 0;
    client.onRevoked([&] { ++told; });
    try {
        client.beginUpload("m1", 0);
        ADD_FAILURE() << "no refusal";
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.code(), std::optional<std::string>("device_revoked"));
    }
    EXPECT_TRUE(client.revoked());
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(told, 1);
    int later = 0;
    client.onRevoked([&] { ++later; });
    EXPECT_EQ(later, 1);
    try {
        client.fetchScope();
        ADD_FAILURE() << "no refusal";
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.code(), std::optional<std::string>("device_revoked"));
    }
    EXPECT_EQ(session->requests, 1);
    client.noteRefused(401, std::string("device_revoked"));
    EXPECT_EQ(told, 1);

    // Told by an upload beside the client.
    CancellationToken beside;
    CollectorClient uploads("https://firm.example/collector/v1", SecretText("cred"), std::make_shared<NoRequests>(),
                            std::nullopt, [](std::uint64_t) {}, beside);
    uploads.noteRefused(401, std::string("invalid_credential"));
    EXPECT_FALSE(uploads.revoked());
    uploads.noteRefused(401, std::string("device_revoked"));
    EXPECT_TRUE(uploads.revoked());
    EXPECT_TRUE(beside.isCancelled());

    // Another 401 leaves the client as it was.
    const auto other = std::make_shared<Refusing>("invalid_credential");
    CollectorClient refused("https://firm.example/collector/v1", SecretText("cred"), other, std::nullopt,
                            [](std::uint64_t) {});
    EXPECT_THROW(refused.fetchScope(), CollectorClientError);
    EXPECT_THROW(refused.fetchScope(), CollectorClientError);
    EXPECT_FALSE(refused.revoked());
    EXPECT_EQ(other->requests, 2);
}

// Loses the answer of the first `lost` requests (the connection closes after
// the server carried them out), then answers each as verified; keeps what
// every request carried.
class LosingAnswers final : public HTTPSession {
public:
    explicit LosingAnswers(int lost) : lost_(lost) {}
    HTTPResponse perform(const HTTPRequest& request) override {
        if (request.cancellation) request.cancellation->throwIfCancelled();
        keys.push_back(request.headers.value("Idempotency-Key").value_or(""));
        if (observe) observe();
        if (static_cast<int>(keys.size()) <= lost_)
            throw HTTPTransportError(HTTPTransportError::Kind::connectionLost, "connection closed");
        const std::string body = R"({"transfer_status":"verified","server_sha256":")" + std::string(64, 'a') + "\"}";
        return HTTPResponse{200, {}, WipingBytes(body.begin(), body.end())};
    }
    std::vector<std::string> keys;
    std::function<void()> observe;

private:
    int lost_;
};

// A completion whose answer was lost, and the run told to stop while it waits
// to ask again: it is asked again (the same request, under its key) soon
// enough to be answered while the settling token allows, and is counted as
// unanswered until then; once the settling token ends too, it ends cancelled.
// A request that settles nothing is not asked again after the stop.
TEST(CollectorClientSettling, ACompletionWhoseAnswerWasLostIsAskedAgainAfterTheStop) {
    struct Case {
        const char* name;
        int lost;              // answers lost before one comes
        bool settlingEnds;     // the settling token is cancelled once the run's is
        bool settles;          // a completion, else a scope fetch
        std::size_t requests;  // made in all
        bool answered;
    };
    const Case cases[] = {
        {"answered when asked again", 1, false, true, 2, true},
        {"lost twice, answered the third time", 2, false, true, 3, true},
        {"the settling time is over", 1, true, true, 1, false},
        {"a request that settles nothing", 1, false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = std::make_shared<LosingAnswers>(c.lost);
        CancellationToken run;
        CancellationToken settling;
        const auto unanswered = std::make_shared<std::atomic<std::int64_t>>(0);
        std::vector<std::int64_t> counted;
        session->observe = [&] { counted.push_back(unanswered->load()); };
        // The stop comes while the client waits to ask again; a real sleep then ends cancelled.
        CollectorClient client("https://firm.example/collector/v1", SecretText("cred"), session, std::nullopt,
                               [&](std::uint64_t) {
                                   run.cancel();
                                   if (c.settlingEnds) settling.cancel();
                                   throw CancelledError();
                               },
                               run);
        client.settleWith(settling, unanswered);
        bool answered = false;
        try {
            if (c.settles) {
                const CompleteResponse answer = client.completeUpload("m1", 0, CompleteBody{"s1", std::nullopt}, "key-1");
                answered = answer.transferStatus == "verified";
            } else {
                client.fetchScope();
                answered = true;
            }
        } catch (const CancelledError&) {
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(session->keys.size(), c.requests);
        if (c.settles) {
            EXPECT_EQ(session->keys, std::vector<std::string>(c.requests, "key-1"));
            // Counted from the first attempt on, the waits between attempts included.
            EXPECT_EQ(counted, std::vector<std::int64_t>(c.requests, 1));
        }
        EXPECT_EQ(unanswered->load(), 0);
    }
}

}  // namespace
}  // namespace orvo
