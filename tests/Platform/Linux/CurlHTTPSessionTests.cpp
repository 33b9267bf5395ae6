/*
 * Drives CurlHTTPSession against a local EchoServer and checks what reaches the wire and what
 * comes back: the exact header set, scripted answers, bodies streamed from a provider, failures
 * sorted by kind and cause, the answer-size bound, requests refused before sending, idle timeouts,
 * connection reuse, cancellation, use from several threads, TLS verification, and whether a
 * carried secret stays in memory. The fixture keeps one server for the whole suite and resets it
 * before each test, so a test's script and recorded requests start empty. Each test scripts the
 * server's next answers, performs requests through a session from makeSession, and then compares
 * the server's record of what arrived.
 */
#include "Platform/Linux/CurlHTTPSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/SecretText.h"
#include "tests/Platform/Linux/EchoServer.h"
#include "tests/support/HeapProbe.h"
#include "tests/support/MemoryScan.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::EchoServer;

// Plain-http server options, used where a test needs a server that is not behind TLS: the
// closed-port case and the loopback-only check.
EchoServer::Options httpOptions() {
    EchoServer::Options o;
    o.http = true;
    return o;
}

// Builds a request with only a method and a URL, so each case adds just the fields, body or parse
// it is testing.
HTTPRequest request(const std::string& method, const std::string& url) {
    HTTPRequest r;
    r.method = method;
    r.url = url;
    return r;
}

// Lower-cases and sorts the field names, so a comparison ignores case and order; duplicates stay
// as separate entries. For example, "Host" and "Content-Type" give {"content-type", "host"}.
std::vector<std::string> headerNames(const HTTPHeaders& headers) {
    std::vector<std::string> names;
    for (const auto& f : headers.fields()) {
        std::string n = f.first;
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One server for the whole suite: it is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and SetUp resets it so nothing recorded or scripted by one test is seen by
// the next.
class CurlHTTPSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new EchoServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server_->reset(); }

    static EchoServer* server_;
};
EchoServer* CurlHTTPSessionTest::server_ = nullptr;

// One session serves every case below in turn, so any state a request leaves on the handle would
// show up in a later case's recorded headers or body.
TEST_F(CurlHTTPSessionTest, SendsExactlyTheGivenHeadersPlusHostAndLength) {
    auto session = server_->makeSession();
    // A large body is where libcurl would add "Expect: 100-continue" of its own.
    const std::string big(3 * 1024 * 1024, 'x');
    struct Case {
        std::string method;
        HTTPHeaders headers;
        std::optional<std::string> body;
        std::vector<std::string> expected;
        bool streamed = false;  // the body from a provider, in pieces
    };
    // Streamed in pieces of min(capacity, 3000) bytes; with a capacity of at least 3000, the 5000
    // bytes go as 3000 and then 2000.
    const std::string small(5000, 's');
    // Expected names are lower-case and sorted. Host is always present, and Content-Length appears
    // on every method except GET and HEAD, even without a body, as the bodiless POST cases show.
    const std::vector<Case> cases = {
        {"GET", {{"Accept", "application/json"}}, std::nullopt, {"accept", "host"}},
        {"POST",
         {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Idempotency-Key", "k"}},
         std::string("{\"a\":1}"),
         {"accept", "content-length", "content-type", "host", "idempotency-key"}},
        // A field with an empty value goes out empty; a long field list is
        // followed by shorter ones, none of whose lines may be left over.
        {"POST",
         {{"X-Empty", ""}, {"Authorization", "Bearer " + std::string(600, 'c')}, {"Idempotency-Key", "k2"}},
         std::string("{}"),
         {"authorization", "content-length", "host", "idempotency-key", "x-empty"}},
        {"POST", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "0"}}, std::nullopt,
         {"content-length", "host", "tus-resumable", "upload-length"}},
        {"PUT", {}, big, {"content-length", "host"}},
        {"PATCH", {{"Content-Type", "application/offset+octet-stream"}}, big, {"content-length", "content-type", "host"}},
        // The same handle serves every case in turn: nothing of a request's
        // method, body or fields may remain for the next one.
        {"HEAD", {}, std::nullopt, {"host"}},
        {"PATCH", {{"Content-Type", "application/offset+octet-stream"}}, small, {"content-length", "content-type", "host"},
         true},
        {"GET", {}, std::nullopt, {"host"}},
        {"PATCH", {{"Upload-Offset", "0"}}, big, {"content-length", "host", "upload-offset"}, true},
        {"PUT", {}, small, {"content-length", "host"}},
        {"POST", {}, std::nullopt, {"content-length", "host"}},
    };
    for (const auto& c : cases) {
        // The trace labels each case by method and body size, for example "PUT 3145728" for the 3
        // MiB body.
        SCOPED_TRACE(c.method + " " + std::to_string(c.body.value_or("").size()));
        // Reset per case so the record holds this case's single request only.
        server_->reset();
        auto r = request(c.method, server_->origin() + "/x");
        r.headers = c.headers;
        // The provider captures offset by reference and advances it on each call; it restarts at 0
        // for every case.
        std::size_t offset = 0;
        if (c.body && c.streamed) {
            r.streamingBody = HTTPStreamingBody{c.body->size(), [&](std::uint8_t* buffer, std::size_t capacity) {
                                                    const std::size_t n = std::min<std::size_t>(capacity, 3000);
                                                    std::memcpy(buffer, c.body->data() + offset, n);
                                                    offset += n;
                                                    return n;
                                                }};
        } else if (c.body) {
            r.body = toBytes(*c.body);
        }
        EXPECT_EQ(session->perform(r).status, 200);
        auto recorded = server_->requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].method, c.method);
        EXPECT_EQ(headerNames(recorded[0].headers), c.expected);
        // A case without a body expects an empty recorded body.
        EXPECT_EQ(recorded[0].body, c.body.value_or(""));
        // On every other method, Content-Length equals the body size, and is "0" when there is no
        // body.
        if (c.method != "GET" && c.method != "HEAD") {
            EXPECT_EQ(recorded[0].headers.value("Content-Length"), std::to_string(c.body.value_or("").size()));
        }
        // Each given field arrives with its value unchanged, including X-Empty's empty value.
        for (const auto& f : c.headers.fields()) EXPECT_EQ(recorded[0].headers.value(f.first), f.second);
    }
}

TEST_F(CurlHTTPSessionTest, ReturnsStatusHeadersAndBodyAndFollowsNoRedirect) {
    auto session = server_->makeSession();
    // Three answers, served one per request in order; the answer with status 503 carries X-Two
    // twice with differently cased names.
    server_->script(R"([{"status": 503, "headers": [["Retry-After", "7"], ["X-Two", "a"], ["x-two", "b"]], "body": "busy"},
                        {"status": 302, "headers": [["Location", "/elsewhere"]], "body": ""},
                        {"status": 204, "headers": [["Upload-Offset", "12"]], "body": ""}])");
    auto first = session->perform(request("GET", server_->origin() + "/a"));
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.headers.value("retry-after"), "7");
    // The lookup ignores case, and of the two X-Two fields it gives the first, "a".
    EXPECT_EQ(first.headers.value("X-TWO"), "a");
    EXPECT_EQ(std::string(first.body.begin(), first.body.end()), "busy");

    // The 302 comes back to the caller as it is; Location is left for the caller to act on.
    auto redirect = session->perform(request("POST", server_->origin() + "/b"));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.headers.value("Location"), "/elsewhere");

    auto head = session->perform(request("HEAD", server_->origin() + "/c"));
    EXPECT_EQ(head.status, 204);
    EXPECT_EQ(head.headers.value("Upload-Offset"), "12");
    EXPECT_TRUE(head.body.empty());

    auto recorded = server_->requests();
    // Only three requests arrived: nothing asked for /elsewhere.
    ASSERT_EQ(recorded.size(), 3u);  // the redirect was not followed
    EXPECT_EQ(recorded[2].method, "HEAD");
}

TEST_F(CurlHTTPSessionTest, StreamsABodyFromAProvider) {
    auto session = server_->makeSession();
    std::string expected;
    // 200000 bytes cycling 'a' to 'z', so a piece sent twice, dropped or out of order changes the
    // recorded body.
    for (int i = 0; i < 200000; ++i) expected.push_back(static_cast<char>('a' + i % 26));
    std::size_t offset = 0;
    auto r = request("PATCH", server_->origin() + "/upload");
    // Each call hands over at most 1000 bytes, so the body takes at least 200 calls.
    r.streamingBody = HTTPStreamingBody{expected.size(), [&](std::uint8_t* buffer, std::size_t capacity) {
                                            const std::size_t n = std::min<std::size_t>(capacity, 1000);
                                            std::memcpy(buffer, expected.data() + offset, n);
                                            offset += n;
                                            return n;
                                        }};
    EXPECT_EQ(session->perform(r).status, 200);
    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].body, expected);
}

TEST_F(CurlHTTPSessionTest, AProviderFailureEndsTheRequestWithItsOwnError) {
    auto session = server_->makeSession();
    auto r = request("PUT", server_->origin() + "/upload");
    // The provider's own exception comes out of perform as itself, a std::runtime_error, rather
    // than as a transport error.
    r.streamingBody = HTTPStreamingBody{100, [](std::uint8_t*, std::size_t) -> std::size_t {
                                            throw std::runtime_error("read failed");
                                        }};
    EXPECT_THROW(session->perform(r), std::runtime_error);
    auto shortBody = request("PUT", server_->origin() + "/upload");
    // Returning 0 at once delivers 0 of the 100 announced bytes, which is reported as a
    // bodyProvider transport error.
    shortBody.streamingBody = HTTPStreamingBody{100, [](std::uint8_t*, std::size_t) -> std::size_t { return 0; }};
    try {
        session->perform(shortBody);
        FAIL() << "a body shorter than announced was sent";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::bodyProvider);
    }
}

TEST_F(CurlHTTPSessionTest, AnExceptionInsideATransferFailsThatRequestOnly) {
    auto session = server_->makeSession();
    // A 4 MiB body (4 << 20 = 4194304 bytes), large enough that the answer's buffer must grow past
    // the 1 MiB threshold set below.
    const std::string big(4 << 20, 'y');
    struct Case {
        std::string name;
        std::function<HTTPRequest()> make;
    };
    const std::vector<Case> cases = {
        // The answer's buffer cannot grow: the failure arises in curl's write callback.
        {"answer sink",
         [&] {
             server_->script("[{\"status\": 200, \"body\": " + test::jsonText(big) + "}]");
             // Arms the heap probe with a 1 MiB (1 << 20) threshold just before the request that
             // brings the 4 MiB answer.
             test::heap::failNextAllocationOfAtLeast(1 << 20);
             return request("GET", server_->origin() + "/big");
         }},
        {"body source",
         [&] {
             auto r = request("PUT", server_->origin() + "/upload");
             r.streamingBody = HTTPStreamingBody{100, [](std::uint8_t*, std::size_t) -> std::size_t {
                                                     throw std::bad_alloc();
                                                 }};
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        // make runs after the reset, so the script it sets is not cleared by the reset.
        const HTTPRequest failing = c.make();
        EXPECT_THROW(session->perform(failing), std::bad_alloc);
        // Threshold 0 before the follow-up requests, which the test expects to succeed.
        test::heap::failNextAllocationOfAtLeast(0);
        // The session stays fit: later requests, several at once, all succeed.
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        // Four threads with three requests each: all 12 must return 200 on the same session.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 3; ++j)
                    if (session->perform(request("POST", server_->origin() + "/after")).status == 200) ++ok;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 12);
    }
    // The same 4 MiB answer then arrives whole, so neither failure left the session unable to take
    // a large answer.
    server_->script("[{\"status\": 200, \"body\": " + test::jsonText(big) + "}]");
    EXPECT_EQ(session->perform(request("GET", server_->origin() + "/big")).body.size(), big.size());
}

TEST_F(CurlHTTPSessionTest, AnAnswerBeyondItsBoundEndsTheRequestWithoutBeingKept) {
    auto session = server_->makeSession();
    // 64 KiB, that is 65536 bytes; "over" is 65537.
    constexpr std::uint64_t bound = 64 * 1024;
    const std::string exact(bound, 'x');
    const std::string over(bound + 1, 'x');
    struct Case {
        std::string name;
        std::string step;
        std::optional<std::uint64_t> bound;
        std::optional<std::size_t> kept;  // absent: refused as too large
    };
    // Refused: an endless chunked body, an announced length of 1000000000, 65537 bytes, and a 500
    // answer of 65537 bytes. Kept: exactly 65536 bytes, and 65537 bytes when no bound is set.
    const std::vector<Case> cases = {
        {"chunked body that never ends", R"({"action": "endless"})", bound, std::nullopt},
        {"announced length beyond the bound", R"({"action": "drip", "length": 1000000000})", bound, std::nullopt},
        {"one byte beyond", "{\"body\": " + test::jsonText(over) + "}", bound, std::nullopt},
        {"exactly the bound", "{\"body\": " + test::jsonText(exact) + "}", bound, exact.size()},
        {"error answer beyond", "{\"status\": 500, \"body\": " + test::jsonText(over) + "}", bound, std::nullopt},
        {"unbounded request", "{\"body\": " + test::jsonText(over) + "}", std::nullopt, over.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        server_->script("[" + c.step + "]");
        auto r = request("GET", server_->origin() + "/answer");
        r.maxResponseBytes = c.bound;
        try {
            const auto answer = session->perform(r);
            // Compares an optional with the size, so an answer that arrives in a case expected to
            // be refused fails here.
            EXPECT_EQ(c.kept, answer.body.size());
        } catch (const HTTPTransportError& e) {
            // A refusal is expected only where kept is absent, and its kind must be
            // responseTooLarge; e.what() is shown on failure.
            EXPECT_FALSE(c.kept) << e.what();
            EXPECT_EQ(e.kind(), HTTPTransportError::Kind::responseTooLarge);
        }
    }
    // Request bodies are not bounded by it.
    server_->reset();
    auto upload = request("PUT", server_->origin() + "/upload");
    // A 65537-byte request body under the same 64 KiB bound still goes out whole.
    upload.body = toBytes(over);
    upload.maxResponseBytes = bound;
    EXPECT_EQ(session->perform(upload).status, 200);
    EXPECT_EQ(server_->requests().at(0).body.size(), over.size());
}

TEST_F(CurlHTTPSessionTest, RefusesUnsafeRequestsBeforeSendingAnything) {
    auto session = server_->makeSession();
    struct Case {
        std::string name;
        HTTPRequest request;
    };
    std::vector<Case> cases;
    // A valid GET; each case copies it and changes one thing, so that one change is the cause of
    // the refusal.
    auto plain = request("GET", server_->origin() + "/x");
    auto add = [&](std::string name, auto mutate) {
        HTTPRequest r = plain;
        mutate(r);
        cases.push_back({std::move(name), std::move(r)});
    };
    // Control characters in a value would split or end a header line; each of these is refused
    // before anything is sent.
    add("CR LF in a value", [](HTTPRequest& r) { r.headers.add("Authorization", "Bearer a\r\nX-Evil: 1"); });
    add("LF in a value", [](HTTPRequest& r) { r.headers.add("x-signature", "a\nb"); });
    add("NUL in a value", [](HTTPRequest& r) { r.headers.add("x-signature", std::string("a\0b", 3)); });
    add("space in a name", [](HTTPRequest& r) { r.headers.add("Bad Name", "v"); });
    add("method with a space", [](HTTPRequest& r) { r.method = "GET /x"; });
    // A body on GET is refused as well.
    add("body on GET", [](HTTPRequest& r) { r.body = toBytes("x"); });
    // Plain http is refused to a host other than loopback, and so is any other scheme or text that
    // is not a URL.
    add("http to a non-loopback host", [&](HTTPRequest& r) { r.url = "http://example.com:" + std::to_string(server_->port()) + "/"; });
    add("ftp scheme", [&](HTTPRequest& r) { r.url = "ftp://127.0.0.1:" + std::to_string(server_->port()) + "/"; });
    add("no URL", [](HTTPRequest& r) { r.url = "not a url"; });
    // A caller's parse of the address stands for the text, and the rule still applies to it.
    add("parsed address with the ftp scheme", [&](HTTPRequest& r) {
        // Here url keeps the valid plain address, so only the parse carries the refused scheme;
        // the test expects the parse to be checked rather than the text.
        r.parsedURL = URL::parse("ftp://127.0.0.1:" + std::to_string(server_->port()) + "/");
    });
    add("parsed address: http to a non-loopback host", [&](HTTPRequest& r) {
        r.parsedURL = URL::parse("http://example.com:" + std::to_string(server_->port()) + "/");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            session->perform(c.request);
            ADD_FAILURE() << "sent";
        } catch (const HTTPTransportError& e) {
            EXPECT_EQ(e.kind(), HTTPTransportError::Kind::invalidRequest);
        }
    }
    // None of the refused requests reached the server.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CurlHTTPSessionTest, SendsToTheCallersParseOfTheAddress) {
    auto session = server_->makeSession();
    // The escaped %2F must arrive as it is, neither decoded into a slash nor escaped again.
    HTTPRequest r = request("PATCH", server_->origin() + "/parsed/upload%2F1?x=1");
    r.parsedURL = URL::parse(r.url);
    // Stops the test if the parse failed, since the request would then fall back to url.
    ASSERT_TRUE(r.parsedURL);
    r.body = toBytes("abc");
    EXPECT_EQ(session->perform(r).status, 200);
    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "PATCH");
    EXPECT_EQ(recorded[0].path, "/parsed/upload%2F1?x=1");
    EXPECT_EQ(recorded[0].body, "abc");
}

TEST_F(CurlHTTPSessionTest, ReportsTransportFailuresByKind) {
    auto session = server_->makeSession();
    // The server drops the connection without answering, which is reported as connectionLost.
    server_->script(R"([{"action": "drop"}])");
    try {
        session->perform(request("POST", server_->origin() + "/x"));
        FAIL() << "answered";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::connectionLost);
    }
    // A port that nothing listens on: take one from a server that has stopped.
    int closedPort;
    {
        // The server is destroyed at the closing brace, so its port is known but nothing is
        // listening on it when the request below is made.
        EchoServer other(httpOptions());
        closedPort = other.port();
    }
    try {
        session->perform(request("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/"));
        FAIL() << "connected";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::couldNotConnect);
        // Nothing listens there: refused, which the custodian is told in those words.
        EXPECT_EQ(e.cause(), HTTPTransportError::Cause::connectionRefused);
    }
}

TEST_F(CurlHTTPSessionTest, AServerSilentForTheIdleTimeEndsTheRequest) {
    CurlHTTPSession::Settings settings;
    // One second of silence against a six-second stall: the request should end as timedOut long
    // before the stall is over.
    settings.idleTimeout = std::chrono::seconds(1);
    auto session = server_->makeSession(settings);
    server_->script(R"([{"action": "stall", "stall_s": 6}])");
    try {
        session->perform(request("GET", server_->origin() + "/slow"));
        FAIL() << "answered";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::timedOut);
    }
}

TEST_F(CurlHTTPSessionTest, AServerDrippingBelowTheIdleSpeedEndsTheRequest) {
    CurlHTTPSession::Settings settings;
    // 2 bytes every 0.1 s is 20 bytes a second, so about 40 bytes per 2-second window against the
    // 1024-byte floor.
    settings.idleTimeout = std::chrono::seconds(2);  // the speed floor stays at its 1 KiB
    auto session = server_->makeSession(settings);
    // 2 bytes every 0.1 s: never silent, far below 1 KiB per idle time; it would take 50 s.
    server_->script(R"([{"action": "drip", "length": 1000, "drip_bytes": 2, "drip_every_s": 0.1}])");
    try {
        session->perform(request("GET", server_->origin() + "/drip"));
        FAIL() << "answered";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::timedOut);
    }
}

// A server may answer an error before it read a request's body and then
// neither read the rest nor close the connection: a request sent on that
// connection would wait out the idle time and fail. The next request after
// such an answer goes on a connection of its own, whatever the body's size
// (one sent with the header block, one streamed after it).
TEST_F(CurlHTTPSessionTest, AnErrorAnsweredBeforeTheBodyWasReadLeavesItsConnectionUnused) {
    CurlHTTPSession::Settings settings;
    // Two seconds, so a request sent on the stuck connection would fail within the test instead of
    // waiting out the 30-second stall.
    settings.idleTimeout = std::chrono::seconds(2);
    auto session = server_->makeSession(settings);
    // Sizes of 2000 bytes and 1 MiB (1048576 bytes), the two ways of sending a body named above.
    for (const std::size_t size : {std::size_t{2000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        server_->reset();
        // The first answer is 503 without the body being read, then the connection is held for 30
        // s; the second answer is 200.
        server_->script(R"([{"status": 503, "action": "unread", "stall_s": 30}, {"status": 200}])");
        auto put = request("PUT", server_->origin() + "/part");
        put.body = Bytes(size, std::uint8_t{'p'});
        EXPECT_EQ(session->perform(put).status, 503);
        EXPECT_EQ(session->perform(put).status, 200);
        const auto recorded = server_->requests();
        ASSERT_EQ(recorded.size(), 2u);
        // Different client ports mean the second request used a new connection.
        EXPECT_NE(recorded[0].clientPort, recorded[1].clientPort);
        // The retried body arrived whole on the new connection.
        EXPECT_EQ(recorded[1].body.size(), size);
    }
    // An answer that read the body leaves its connection to the next request.
    server_->reset();
    auto put = request("PUT", server_->origin() + "/part");
    put.body = Bytes(std::size_t{1} << 20, std::uint8_t{'p'});
    // Two PUTs without a script; the test expects them to share a connection.
    session->perform(put);
    session->perform(put);
    const auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].clientPort, recorded[1].clientPort);
}

TEST_F(CurlHTTPSessionTest, CancellingTheTokenEndsARequestInFlight) {
    auto session = server_->makeSession();
    server_->script(R"([{"action": "stall", "stall_s": 20}])");
    CancellationToken token;
    auto r = request("GET", server_->origin() + "/slow");
    r.cancellation = token;
    // Waits until the server has recorded the request, so the cancel lands while the request is in
    // flight rather than before it starts.
    std::thread canceller([&] {
        EXPECT_TRUE(test::eventually([&] { return !server_->requests().empty(); }));
        token.cancel();
    });
    // Cancellation comes out as CancelledError, not as a transport error.
    EXPECT_THROW(session->perform(r), CancelledError);
    canceller.join();
    // An already cancelled token sends nothing.
    server_->reset();
    // The same request still carries the cancelled token, so perform throws without contacting the
    // server.
    EXPECT_THROW(session->perform(r), CancelledError);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CurlHTTPSessionTest, ServesSeveralThreadsAtOnce) {
    auto session = server_->makeSession();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Eight threads with five requests each: 40 answers of 200 on one shared session.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j)
                if (session->perform(request("GET", server_->origin() + "/p")).status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

// Requests of several threads at once reuse the connections of earlier
// requests (over TLS: no new handshake per request): never more connections
// than requests in flight at once.
TEST_F(CurlHTTPSessionTest, RequestsFromSeveralThreadsReuseTheirConnections) {
    auto session = server_->makeSession();
    std::vector<std::thread> threads;
    // Four threads with ten POSTs each make 40 requests; at most four are in flight at a time.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) session->perform(request("POST", server_->origin() + "/upload"));
        });
    for (auto& t : threads) t.join();
    const auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 40u);
    std::set<std::int64_t> connections;
    // Distinct client ports count the connections, and there may be no more of them than threads.
    for (const auto& r : recorded) connections.insert(r.clientPort);
    EXPECT_GE(connections.size(), 1u);
    EXPECT_LE(connections.size(), 4u);
}

TEST(CurlHTTPSessionTLS, VerifiesThePeerAndItsHostName) {
    EchoServer server;
    // Without the test CA the certificate is not trusted.
    CurlHTTPSession untrusting;
    try {
        untrusting.perform(request("GET", server.origin() + "/"));
        FAIL() << "an untrusted certificate was accepted";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::tls);
        EXPECT_EQ(e.cause(), HTTPTransportError::Cause::untrustedCertificate);
    }
    // Trusted CA, but a certificate for another name.
    EchoServer::Options wrongNameOptions;
    // Its certificate names only other.example, so a request to its origin fails on the name even
    // though the CA is trusted.
    wrongNameOptions.certHosts = {"other.example"};
    EchoServer wrongName(wrongNameOptions);
    auto session = wrongName.makeSession();
    try {
        session->perform(request("GET", wrongName.origin() + "/"));
        FAIL() << "a certificate for another host was accepted";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::tls);
        EXPECT_EQ(e.cause(), HTTPTransportError::Cause::certificateNameMismatch);
    }
    // The right name over https works, for "localhost" too.
    auto good = server.makeSession();
    EXPECT_EQ(good->perform(request("GET", server.origin() + "/")).status, 200);
    // The same server is accepted both at its default origin and at "localhost".
    EXPECT_EQ(good->perform(request("GET", server.origin("localhost") + "/")).status, 200);
}

// A secret that goes out in a request's field and body and comes back in an
// answer, over TLS, is nowhere in the process's memory once the session is
// gone: not in the blocks libcurl built the request in, nor in OpenSSL's
// record buffers, freed or not. The secret is made here and only ever held
// in wiping storage, so any copy found is one the libraries left.
TEST(CurlHTTPSessionTLS, LeavesNoCopyOfASecretItCarriedInTheProcessMemory) {
    EchoServer server;
    // Forty characters, each picked from a 62-symbol alphabet by an index from 0 to 61.
    char made[40];
    std::random_device entropy;
    std::uniform_int_distribution<int> pick(0, 61);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (char& c : made) c = alphabet[static_cast<std::size_t>(pick(entropy))];
    const SecretText secret(made, sizeof made);
    // Wiped as soon as the SecretText holds the characters, so the stack array is not a copy the
    // scan could find.
    explicit_bzero(made, sizeof made);
    // A view into the secret's own storage, not a copy.
    const std::string_view revealed = secret.reveal();
    {
        auto session = server.makeSession();
        // The answer to come carries the secret: scripted in a POST body.
        HTTPRequest script = request("POST", server.origin() + "/__control/script");
        const std::string_view before = R"([{"status":200,"body":")", after = R"("}])";
        script.body = Bytes();
        // Reserved to the exact final size so the inserts never reallocate and leave a partial
        // copy in a freed block.
        script.body->reserve(before.size() + revealed.size() + after.size());
        for (const std::string_view part : {before, revealed, after})
            script.body->insert(script.body->end(), part.begin(), part.end());
        EXPECT_EQ(session->perform(script).status, 200);
        // The script body is wiped once it has been sent, removing this test's own copy.
        explicit_bzero(script.body->data(), script.body->size());

        HTTPRequest get = request("GET", server.origin() + "/secret");
        std::string field = "Bearer ";
        // Reserved before appending for the same reason: the field is built in one block that is
        // never reallocated.
        field.reserve(field.size() + revealed.size());
        field += revealed;
        get.headers.add("Authorization", std::move(field));
        {
            // The answer lives in its own block and is destroyed before the scan.
            const HTTPResponse answer = session->perform(get);
            EXPECT_EQ(answer.status, 200);
            EXPECT_TRUE(std::equal(answer.body.begin(), answer.body.end(), revealed.begin(), revealed.end()));
        }
        // Each header value is wiped in place through const_cast, including the Authorization
        // field that was moved in.
        for (const auto& f : get.headers.fields()) explicit_bzero(const_cast<char*>(f.second.data()), f.second.size());
    }
    // Runs after the session and request are gone; the secret itself is still alive, and its own
    // address is passed along with its text.
    const std::vector<std::uintptr_t> left = test::addressesHolding(revealed, revealed.data());
    EXPECT_TRUE(left.empty()) << left.size() << " copies of the secret left in memory";

    // It was sent all the same.
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].headers.value("Authorization"), "Bearer " + std::string(revealed));
}

TEST(CurlHTTPSessionPlain, HttpReachesLoopbackHostsOnly) {
    EchoServer server(httpOptions());
    auto session = server.makeSession();
    // Plain http works for both loopback names; a non-loopback host over http is refused, as
    // RefusesUnsafeRequestsBeforeSendingAnything checks.
    EXPECT_EQ(session->perform(request("GET", server.origin("127.0.0.1") + "/")).status, 200);
    EXPECT_EQ(session->perform(request("GET", server.origin("localhost") + "/")).status, 200);
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace orvo
