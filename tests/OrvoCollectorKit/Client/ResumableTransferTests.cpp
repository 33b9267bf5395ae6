// The tus and multipart runs over a scripted HTTP session: which requests go
// out, with which headers and bodies, and how every odd answer ends the run.
// Real servers (npm's @tus/server, the reference server) are in
// tests/Platform/Linux/ResumableTransferPeerTests.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

// One byte per char in both directions, so recorded bodies compare directly with string literals
// such as "0123".
Bytes transferBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One recorded request. A nullopt body separates "no body given" (the tus POST and HEAD) from a
// body that is present but empty.
struct Sent {
    std::string method;
    std::string url;
    HTTPHeaders headers;
    std::optional<std::string> body;  // absent: no body given
};

// Answers requests from a script, in order, and records what was sent. A
// streamed body is pulled the way a real session pulls it: in small pieces.
class ScriptedSession final : public HTTPSession {
public:
    using Answer = std::function<HTTPResponse(const Sent&)>;

    // Queues a fixed answer with an empty body. Status and headers are captured by value, so the
    // queued answer does not depend on the caller's arguments.
    void answer(std::int64_t status, HTTPHeaders headers = {}) {
        script_.push_back([status, headers](const Sent&) { return HTTPResponse{status, headers, {}}; });
    }
    // A callback answer runs at the moment its request arrives, with the recorded request in hand.
    // Tests use it to change a file or cancel a token mid-run.
    void answer(Answer a) { script_.push_back(std::move(a)); }

    // Checks cancellation before recording anything, so a token cancelled inside an earlier answer
    // stops the next request from ever appearing in requests.
    HTTPResponse perform(const HTTPRequest& request) override {
        if (request.cancellation) request.cancellation->throwIfCancelled();
        Sent sent{request.method, request.url, request.headers, std::nullopt};
        if (request.streamingBody) {
            std::string body;
            // Three bytes at a time forces several provider calls per chunk. For example, a 4-byte
            // PATCH body is pulled as 3 bytes and then 1 byte.
            std::uint8_t buffer[3];
            while (body.size() < request.streamingBody->length) {
                // The last pull asks only for what is left of the declared length. No pull ever
                // asks for more than the buffer holds.
                const std::size_t want =
                    std::min<std::uint64_t>(sizeof buffer, request.streamingBody->length - body.size());
                const std::size_t got = request.streamingBody->provider(buffer, want);
                // A provider that runs dry before the declared length, or claims more than it was
                // asked for, aborts the request before it is recorded. An abandoned body therefore
                // leaves no entry in requests.
                if (got == 0 || got > want) throw HTTPTransportError(HTTPTransportError::Kind::bodyProvider, "short");
                body.append(buffer, buffer + got);
            }
            sent.body = body;
        } else if (request.body) {
            sent.body = textOf(*request.body);
        }
        // Recorded before the script is consulted, so a request that finds the script empty still
        // counts. The "connection lost mid-run" case relies on this to expect 2 requests.
        requests.push_back(sent);
        // Running out of answers stands for a dropped connection, so a short script ends a run
        // with a transport error.
        if (script_.empty()) throw HTTPTransportError(HTTPTransportError::Kind::connectionLost, "script ended");
        // Answers are used once each, in the order they were queued, whatever the request was.
        Answer next = std::move(script_.front());
        script_.pop_front();
        return next(sent);
    }

    // Tests inspect and clear this between runs; clearing it leaves any unused queued answers in
    // place.
    std::vector<Sent> requests;

private:
    std::deque<Answer> script_;
};

HTTPHeaders offsetHeader(std::int64_t n) { return {{"Upload-Offset", std::to_string(n)}}; }

// The default chunk of 4 splits the ten-byte item into PATCH bodies of 4, 4 and 2 bytes at offsets
// 0, 4 and 8.
UploadSession tusSession(std::int64_t chunk = 4) {
    UploadSession s;
    s.uploadSessionId = "u-1";
    s.protocol = "tus";
    s.endpoint = "https://up.example/files/";
    s.chunkSizeBytes = chunk;
    s.signature = "sig-1";
    s.bucket = "evidence";
    s.objectKey = "dev/entry";
    s.contentType = "text/plain";
    return s;
}

// The default URL is https and differs per part number, so a recorded PUT can be matched to its
// part. An explicit url replaces it when a test probes URL checks.
UploadPart transferPart(std::int64_t number, std::string url = {}) {
    UploadPart p;
    p.partNumber = number;
    p.url = url.empty() ? "https://parts.example/p/" + std::to_string(number) + "?X-Amz-Signature=s" : url;
    return p;
}

// Sets no endpoint, signature, bucket or content type; the multipart run here addresses each part
// only by its own URL.
UploadSession multipartSession(std::vector<UploadPart> parts, std::int64_t chunk = 4) {
    UploadSession s;
    s.uploadSessionId = "u-2";
    s.protocol = "s3_multipart";
    s.chunkSizeBytes = chunk;
    s.parts = std::move(parts);
    return s;
}

// Turns the outcome into a short label. An HTTP TransferError becomes "http <status>", any other
// case its toString name, a file system error "fs <code>". The label is "none" if f returns; any
// other exception type propagates and fails the test.
std::string transferFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransferError& e) {
        return e.errorCase() == TransferError::Case::http ? "http " + std::to_string(e.status()) : toString(e.errorCase());
    } catch (const FileSystemError& e) {
        return "fs " + e.code();
    } catch (const HTTPTransportError&) {
        return "transport";
    } catch (const CancelledError&) {
        return "cancelled";
    }
    return "none";
}

// One scripted session serves both transfer_ and the test body, so answers queued through http_
// are the ones transfer_ receives.
class ResumableTransferTest : public ::testing::Test {
protected:
    // Declared before transfer_ because transfer_ is initialized from it and members initialize in
    // declaration order.
    std::shared_ptr<ScriptedSession> http_ = std::make_shared<ScriptedSession>();
    ResumableTransfer transfer_{http_};
    // The ten-byte item "0123456789", shared by most tests below.
    const DataChunkSource ten_{transferBytes("0123456789")};
};

// --- tus ----------------------------------------------------------------------

TEST_F(ResumableTransferTest, TusCreatesThenPatchesChunkByChunk) {
    // One answer for the creating POST and one per chunk; each Upload-Offset equals the bytes
    // accepted so far (4, 8, 10).
    http_->answer(201, {{"Location", "https://up.example/files/abc"}});
    http_->answer(204, offsetHeader(4));
    http_->answer(204, offsetHeader(8));
    http_->answer(204, offsetHeader(10));
    std::vector<TransferProgress> progress;
    const auto result = transfer_.upload(ten_, tusSession(), std::nullopt,
                                         [&](const TransferProgress& p) { progress.push_back(p); });
    // A tus run yields the created location and no parts list.
    EXPECT_EQ(result, (TransferResult{"https://up.example/files/abc", std::nullopt}));

    ASSERT_EQ(http_->requests.size(), 4u);
    const Sent& create = http_->requests[0];
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.url, "https://up.example/files/");
    EXPECT_EQ(create.body, std::nullopt);
    // Key–value pairs joined by commas, each value Base64-encoded, in the key order bucketName,
    // contentType, objectName.
    const std::string metadata = "bucketName " + Base64::encode(transferBytes("evidence")) + ",contentType " +
                                 Base64::encode(transferBytes("text/plain")) + ",objectName " +
                                 Base64::encode(transferBytes("dev/entry"));
    // The create request carries the signature and the item's full length and has no body.
    EXPECT_EQ(create.headers, (HTTPHeaders{{"Tus-Resumable", "1.0.0"},
                                           {"x-signature", "sig-1"},
                                           {"Upload-Length", "10"},
                                           {"Upload-Metadata", metadata}}));
    const char* bodies[] = {"0123", "4567", "89"};
    for (int i = 0; i < 3; ++i) {
        const Sent& patch = http_->requests[1 + i];
        EXPECT_EQ(patch.method, "PATCH");
        EXPECT_EQ(patch.url, "https://up.example/files/abc");
        EXPECT_EQ(patch.body, bodies[i]);
        // Exactly these headers: in particular no credential.
        EXPECT_EQ(patch.headers, (HTTPHeaders{{"Tus-Resumable", "1.0.0"},
                                              {"x-signature", "sig-1"},
                                              {"Content-Type", "application/offset+octet-stream"},
                                              {"Upload-Offset", std::to_string(4 * i)}}));
    }
    // Four reports for three PATCHes: the first is at 0 bytes, the last at all 10, with the
    // location known by then.
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0].acceptedBytes, 0);
    EXPECT_EQ(progress[3].acceptedBytes, 10);
    EXPECT_EQ(progress[3].totalBytes, 10);
    EXPECT_EQ(progress[3].tusLocation, "https://up.example/files/abc");
}

// Absent bucket and object key give a key with an empty value; an absent content type falls back
// to application/octet-stream.
TEST_F(ResumableTransferTest, TusMetadataOfAbsentFieldsAndAnEmptyItem) {
    UploadSession s = tusSession();
    s.bucket.reset();
    s.objectKey.reset();
    s.contentType.reset();
    http_->answer(201, {{"Location", "/files/empty"}});
    const auto result = transfer_.upload(DataChunkSource(Bytes{}), s);
    EXPECT_EQ(result.tusLocation, "https://up.example/files/empty");  // a bare path takes the endpoint's origin
    ASSERT_EQ(http_->requests.size(), 1u);  // no PATCH for an empty item
    EXPECT_EQ(http_->requests[0].headers.value("Upload-Length"), "0");
    EXPECT_EQ(http_->requests[0].headers.value("Upload-Metadata"),
              "bucketName ,contentType " + Base64::encode(transferBytes("application/octet-stream")) + ",objectName ");
}

// Chunk size 1 sends one byte per PATCH, so "abc" takes three PATCHes, the last carrying "c" at
// offset 2.
TEST_F(ResumableTransferTest, TusChunkSizeIsOneByteToFiveGibibytesAndAPatchAtMostTwo) {
    http_->answer(201, {{"Location", "https://up.example/files/x"}});
    for (int i = 1; i <= 3; ++i) http_->answer(204, offsetHeader(i));
    transfer_.upload(DataChunkSource(transferBytes("abc")), tusSession(1));
    ASSERT_EQ(http_->requests.size(), 4u);
    EXPECT_EQ(http_->requests[3].body, "c");
    EXPECT_EQ(http_->requests[3].headers.value("Upload-Offset"), "2");

    http_->requests.clear();
    http_->answer(201, {{"Location", "https://up.example/files/x"}});
    http_->answer(204, offsetHeader(3));
    // 5 GiB (5 << 30 = 5368709120 bytes) is still accepted, and one PATCH carries all three bytes.
    transfer_.upload(DataChunkSource(transferBytes("abc")), tusSession(5LL << 30));
    EXPECT_EQ(http_->requests.size(), 2u);

    // A size of 0 would mean one request per byte: the server's answer is broken.
    http_->requests.clear();
    // Zero, negative, one byte past 5 GiB and INT64_MAX are all refused as malformedResponse.
    for (const std::int64_t chunk : std::initializer_list<std::int64_t>{0, -7, (5LL << 30) + 1, INT64_MAX})
        EXPECT_EQ(transferFailure([&] { transfer_.upload(DataChunkSource(transferBytes("abc")), tusSession(chunk)); }),
                  "malformedResponse")
            << chunk;
    // No request went out in any of those four runs, so the chunk size is checked before the POST.
    EXPECT_TRUE(http_->requests.empty());
}

// With a resume location the run starts with HEAD instead of POST. An offset of 6 leaves one PATCH
// of "6789", and no POST is sent.
TEST_F(ResumableTransferTest, TusResumesWithHead) {
    // HEAD finds 6 bytes: sending goes on from there.
    http_->answer(200, offsetHeader(6));
    http_->answer(204, offsetHeader(10));
    const auto result = transfer_.upload(ten_, tusSession(), "https://up.example/files/abc");
    EXPECT_EQ(result.tusLocation, "https://up.example/files/abc");
    ASSERT_EQ(http_->requests.size(), 2u);
    EXPECT_EQ(http_->requests[0].method, "HEAD");
    // HEAD sends only the protocol version and the signature.
    EXPECT_EQ(http_->requests[0].headers, (HTTPHeaders{{"Tus-Resumable", "1.0.0"}, {"x-signature", "sig-1"}}));
    EXPECT_EQ(http_->requests[1].headers.value("Upload-Offset"), "6");
    EXPECT_EQ(http_->requests[1].body, "6789");

    // Everything already there: only the HEAD.
    http_->requests.clear();
    // An offset equal to the item length (10) leaves nothing to send; a 204 to HEAD is taken like
    // the 200 above.
    http_->answer(204, offsetHeader(10));
    transfer_.upload(ten_, tusSession(), "https://up.example/files/abc");
    EXPECT_EQ(http_->requests.size(), 1u);
}

// A 404 or 410 to HEAD, or a resume location that fails to parse or breaks the URL rule, leads to
// a fresh POST.
TEST_F(ResumableTransferTest, TusStartsAnewWhenTheResumeLocationIsGoneOrUnusable) {
    const struct {
        std::string location;
        std::optional<std::int64_t> headStatus;  // absent: no HEAD expected
    } cases[] = {
        {"https://up.example/files/old", 404},
        {"https://up.example/files/old", 410},
        {"not a url", std::nullopt},
        {"http://up.example/files/old", std::nullopt},  // outside the URL rule: never contacted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        http_->requests.clear();
        // A HEAD answer is queued only where a HEAD is expected. A stray HEAD would take the 201
        // meant for the POST and upset the request count.
        if (c.headStatus) http_->answer(*c.headStatus);
        http_->answer(201, {{"Location", "https://up.example/files/new"}});
        http_->answer(204, offsetHeader(4));
        http_->answer(204, offsetHeader(8));
        http_->answer(204, offsetHeader(10));
        EXPECT_EQ(transfer_.upload(ten_, tusSession(), c.location).tusLocation, "https://up.example/files/new");
        // HEAD, POST and three PATCHes make 5 requests; without the HEAD there are 4.
        ASSERT_EQ(http_->requests.size(), c.headStatus ? 5u : 4u);
        EXPECT_EQ(http_->requests[c.headStatus ? 1 : 0].method, "POST");
    }
}

// Each case breaks the endpoint or the signature. Every case must fail as malformedSession.
TEST_F(ResumableTransferTest, TusRefusesAnUnusableSessionBeforeSendingAnything) {
    const struct {
        const char* name;
        std::function<void(UploadSession&)> edit;
    } cases[] = {
        {"no endpoint", [](UploadSession& s) { s.endpoint.reset(); }},
        {"endpoint not a URL", [](UploadSession& s) { s.endpoint = "up.example/files"; }},
        {"plain http to another host", [](UploadSession& s) { s.endpoint = "http://up.example/files"; }},
        {"ftp", [](UploadSession& s) { s.endpoint = "ftp://up.example/files"; }},
        {"no signature", [](UploadSession& s) { s.signature.reset(); }},
        {"empty signature", [](UploadSession& s) { s.signature = ""; }},
        {"signature with CR LF", [](UploadSession& s) { s.signature = "sig\r\nAuthorization: Bearer x"; }},
        {"signature with NUL", [](UploadSession& s) { s.signature = std::string("sig\0x", 5); }},
    };
    for (const auto& c : cases) {
        UploadSession s = tusSession();
        c.edit(s);
        EXPECT_EQ(transferFailure([&] { transfer_.upload(ten_, s); }), "malformedSession") << c.name;
    }
    // Checked after the loop, so it holds for every case together.
    EXPECT_TRUE(http_->requests.empty());
    // Plain http to a loopback host passes the URL rule.
    UploadSession local = tusSession(16);
    // Chunk 16 exceeds the 10 bytes, so one PATCH suffices. The bare path "/files/l" takes the
    // endpoint's origin, port included.
    local.endpoint = "http://127.0.0.1:9/files";
    http_->answer(201, {{"Location", "/files/l"}});
    http_->answer(204, offsetHeader(10));
    EXPECT_EQ(transfer_.upload(ten_, local).tusLocation, "http://127.0.0.1:9/files/l");
}

// Each case gets its own session so unused answers from one case cannot leak into the next. The
// last field is the exact number of requests sent.
TEST_F(ResumableTransferTest, TusAnswersThatEndTheRun) {
    using Script = std::function<void(ScriptedSession&)>;
    // Shared successful POST for the cases that fail at the first PATCH.
    const Script created = [](ScriptedSession& h) { h.answer(201, {{"Location", "https://up.example/files/a"}}); };
    const struct {
        const char* name;
        std::optional<std::string> resume;
        Script script;
        const char* failure;
        std::size_t requests;
    } cases[] = {
        {"POST answered 200", std::nullopt, [](ScriptedSession& h) { h.answer(200); }, "http 200", 1},
        {"POST without Location", std::nullopt, [](ScriptedSession& h) { h.answer(201); }, "malformedResponse", 1},
        {"Location outside the URL rule", std::nullopt,
         [](ScriptedSession& h) { h.answer(201, {{"Location", "http://evil.example/files/a"}}); }, "malformedResponse", 1},
        {"Location of another scheme", std::nullopt,
         [](ScriptedSession& h) { h.answer(201, {{"Location", "file:///etc/passwd"}}); }, "malformedResponse", 1},
        {"HEAD answered 500", "https://up.example/files/a", [](ScriptedSession& h) { h.answer(500); }, "http 500", 1},
        {"HEAD without offset", "https://up.example/files/a", [](ScriptedSession& h) { h.answer(200); },
         "malformedResponse", 1},
        {"HEAD offset beyond the item", "https://up.example/files/a",
         [](ScriptedSession& h) { h.answer(200, offsetHeader(11)); }, "malformedResponse", 1},
        {"HEAD offset negative", "https://up.example/files/a",
         [](ScriptedSession& h) { h.answer(200, offsetHeader(-1)); }, "malformedResponse", 1},
        {"HEAD offset with a space", "https://up.example/files/a",
         [](ScriptedSession& h) { h.answer(200, {{"Upload-Offset", "4 "}}); }, "malformedResponse", 1},
        {"HEAD offset beyond 64 bits", "https://up.example/files/a",
         [](ScriptedSession& h) { h.answer(200, {{"Upload-Offset", "9223372036854775808"}}); }, "malformedResponse", 1},
        {"PATCH answered 409", std::nullopt,
         [&](ScriptedSession& h) {
             created(h);
             h.answer(409);
         },
         "http 409", 2},
        {"PATCH offset one short", std::nullopt,
         [&](ScriptedSession& h) {
             created(h);
             h.answer(204, offsetHeader(3));
         },
         "malformedResponse", 2},
        {"PATCH without offset", std::nullopt,
         [&](ScriptedSession& h) {
             created(h);
             h.answer(204);
         },
         "malformedResponse", 2},
        {"no HTTP answer", std::nullopt, [](ScriptedSession& h) { h.answer(0); }, "malformedResponse", 1},
        {"connection lost mid-run", std::nullopt, [&](ScriptedSession& h) { created(h); }, "transport", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = std::make_shared<ScriptedSession>();
        c.script(*http);
        EXPECT_EQ(transferFailure([&] { ResumableTransfer(http).upload(ten_, tusSession(), c.resume); }), c.failure);
        EXPECT_EQ(http->requests.size(), c.requests);  // nothing is retried
    }
}

// A refusal says whether it may pass (408, 429, 5xx) and carries the wait
// its answer asked for: an error body's retry_after_s, else "Retry-After".
TEST_F(ResumableTransferTest, ARefusalCarriesWhetherItMayPassAndTheWaitItAskedFor) {
    // The error body's retry_after_s wins over the header. The header counts only as whole
    // seconds, so the date form gives no wait. A 409 is not transient yet still carries the wait
    // it asked for.
    const struct {
        const char* name;
        std::int64_t status;
        HTTPHeaders headers;
        std::string body;
        bool transient;
        std::optional<std::uint64_t> wait;
    } cases[] = {
        {"503 with Retry-After", 503, {{"Retry-After", "7"}}, "", true, 7},
        {"429 with retry_after_s", 429, {}, R"({"error":{"code":"slow_down","message":"m","retry_after_s":3}})", true,
         3},
        {"the body before the header", 503, {{"Retry-After", "9"}},
         R"({"error":{"code":"unavailable","message":"m","retry_after_s":2}})", true, 2},
        {"500 without a wait", 500, {}, "<html>oops</html>", true, std::nullopt},
        {"408", 408, {}, "", true, std::nullopt},
        {"Retry-After as a date", 502, {{"Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"}}, "", true, std::nullopt},
        {"404", 404, {}, "", false, std::nullopt},
        {"409", 409, {{"Retry-After", "1"}}, "", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = std::make_shared<ScriptedSession>();
        // The callback captures the case by reference; that is safe because it runs within the
        // same loop iteration.
        http->answer([&c](const Sent&) { return HTTPResponse{c.status, c.headers, WipingBytes(c.body.begin(), c.body.end())}; });
        try {
            ResumableTransfer(http).upload(ten_, tusSession());
            // Reached only if the upload returns. Any exception other than TransferError escapes
            // and fails the test.
            ADD_FAILURE() << "no failure";
        } catch (const TransferError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.isTransient(), c.transient);
            EXPECT_EQ(e.retryAfterSeconds(), c.wait);
        }
    }
}

// "TUS" in capitals is not the tus protocol and is refused before any request.
TEST_F(ResumableTransferTest, ProtocolIsComparedExactlyAfterTheFirstCheck) {
    UploadSession s = tusSession();
    s.protocol = "TUS";
    EXPECT_EQ(transferFailure([&] { transfer_.upload(ten_, s); }), "unsupportedProtocol");
    EXPECT_TRUE(http_->requests.empty());
}

// Writes the same ten bytes as ten_ before each test, so the file splits into the same 4, 4, 2
// chunks.
class FileTransferTest : public ResumableTransferTest {
protected:
    void SetUp() override { test::writeFile(path(), "0123456789"); }
    std::string path() const { return (dir_ / "item").string(); }
    test::TempDir dir_;
};

// The last PATCH's answer changes the file's modification time. Although all four requests
// succeed, the run fails with sourceChanged, so the source is checked again after the final chunk.
TEST_F(FileTransferTest, AFileTouchedDuringTheLastChunkFailsAfterEveryPatchSucceeded) {
    const FileChunkSource source(path());
    http_->answer(201, {{"Location", "https://up.example/files/t"}});
    http_->answer(204, offsetHeader(4));
    http_->answer(204, offsetHeader(8));
    http_->answer([&](const Sent&) {
        // The access time is left as it is (UTIME_OMIT); the modification time is set to 42 s, 0
        // ns.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {42, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
        return HTTPResponse{204, offsetHeader(10), {}};
    });
    EXPECT_EQ(transferFailure([&] { transfer_.upload(source, tusSession()); }), "sourceChanged");
    EXPECT_EQ(http_->requests.size(), 4u);
}

// The file grows by one byte after the source was opened but before the upload. The run fails with
// no request at all, so the check comes before the POST.
TEST_F(FileTransferTest, AFileChangedBeforeTheUploadSendsNothing) {
    const FileChunkSource source(path());
    std::ofstream(path(), std::ios::app) << "x";
    EXPECT_EQ(transferFailure([&] { transfer_.upload(source, tusSession()); }), "sourceChanged");
    EXPECT_TRUE(http_->requests.empty());
}

TEST_F(FileTransferTest, AFileShortenedBetweenChunksEndsTheRunWithSourceChanged) {
    // The open file's stamp no longer matches: no byte of the changed file goes out.
    const FileChunkSource source(path());
    http_->answer(201, {{"Location", "https://up.example/files/t"}});
    http_->answer([&](const Sent&) {
        // Shrinking the file to 5 bytes while the first PATCH is answered leaves too little for
        // the second chunk (bytes 4 to 7).
        EXPECT_EQ(::truncate(path().c_str(), 5), 0);
        return HTTPResponse{204, offsetHeader(4), {}};
    });
    EXPECT_EQ(transferFailure([&] { transfer_.upload(source, tusSession()); }), "sourceChanged");
    // POST and the first PATCH only; the second PATCH is never recorded.
    EXPECT_EQ(http_->requests.size(), 2u);
}

TEST_F(ResumableTransferTest, AShortSourceAbandonsTheRequestWithSourceChanged) {
    // A source whose bytes end before its promised size.
    class ShortSource final : public ChunkSource {
    public:
        // Claims 10 bytes but holds 6, and offsets past 6 are clamped to 6. The second chunk at
        // offset 4 cannot be filled, and verifyUnchanged never objects, so the failure comes from
        // the short read alone.
        std::int64_t byteCount() const override { return 10; }
        Bytes read(std::int64_t offset, std::int64_t count) const override {
            return DataChunkSource(transferBytes("012345")).read(std::min<std::int64_t>(offset, 6), count);
        }
        void verifyUnchanged() const override {}
    } source;
    http_->answer(201, {{"Location", "https://up.example/files/s"}});
    http_->answer(204, offsetHeader(4));
    // Queued but never used, because the second PATCH is abandoned before it is answered.
    http_->answer(204, offsetHeader(8));
    EXPECT_EQ(transferFailure([&] { transfer_.upload(source, tusSession()); }), "sourceChanged");
    EXPECT_EQ(http_->requests.size(), 2u);  // the second PATCH never completed
}

// The token is cancelled inside the POST's answer. The POST still succeeds, but the run ends
// cancelled and no PATCH appears in requests.
TEST_F(ResumableTransferTest, CancellationEndsTheRunWithTheSessionsError) {
    CancellationToken token;
    ResumableTransfer transfer(http_, token);
    http_->answer([&](const Sent&) {
        token.cancel();
        return HTTPResponse{201, {{"Location", "https://up.example/files/c"}}, {}};
    });
    EXPECT_EQ(transferFailure([&] { transfer.upload(ten_, tusSession()); }), "cancelled");
    EXPECT_EQ(http_->requests.size(), 1u);
}

// --- multipart ------------------------------------------------------------------

HTTPHeaders etag(std::string value) { return {{"ETag", std::move(value)}}; }

// Parts given as 3, 1, 2 go out in number order 1, 2, 3. Surrounding whitespace is trimmed from
// each ETag but the quotes are kept, and a 201 counts as success.
TEST_F(ResumableTransferTest, PartsAreSortedSentByPutAndTheirETagsTrimmed) {
    http_->answer(200, etag("\"e1\""));
    http_->answer(200, etag(" \"e2\"\n"));
    http_->answer(201, etag("\"e3\""));
    std::vector<std::int64_t> accepted;
    const auto result = transfer_.upload(ten_, multipartSession({transferPart(3), transferPart(1), transferPart(2)}), std::nullopt,
                                         [&](const TransferProgress& p) { accepted.push_back(p.acceptedBytes); });
    ASSERT_TRUE(result.parts);
    EXPECT_EQ(result.tusLocation, std::nullopt);
    EXPECT_EQ(*result.parts, (std::vector<CompletedPart>{{1, "\"e1\""}, {2, "\"e2\""}, {3, "\"e3\""}}));
    ASSERT_EQ(http_->requests.size(), 3u);
    const char* bodies[] = {"0123", "4567", "89"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http_->requests[i].method, "PUT");
        EXPECT_EQ(http_->requests[i].url, transferPart(i + 1).url);
        EXPECT_EQ(http_->requests[i].body, bodies[i]);
        EXPECT_TRUE(http_->requests[i].headers.empty());  // no type, no signature, no credential
    }
    // One report per part sent, 4, 8 and 10, with no report at 0 as in the tus run.
    EXPECT_EQ(accepted, (std::vector<std::int64_t>{4, 8, 10}));
}

// Held parts (uploaded = true) keep their stored ETag, trimmed. Part 1's ftp URL is never checked
// because the part is not sent.
TEST_F(ResumableTransferTest, HeldPartsAreNotSentAgain) {
    UploadPart p1 = transferPart(1, "ftp://not-examined");
    p1.uploaded = true;
    p1.etag = "  \"h1\" ";
    UploadPart p2 = transferPart(2);
    p2.uploaded = false;
    UploadPart p3 = transferPart(3);
    p3.uploaded = true;
    p3.etag = "\"h3\"";
    http_->answer(200, etag("\"e2\""));
    const auto result = transfer_.upload(ten_, multipartSession({p1, p2, p3}));
    EXPECT_EQ(*result.parts, (std::vector<CompletedPart>{{1, "\"h1\""}, {2, "\"e2\""}, {3, "\"h3\""}}));
    ASSERT_EQ(http_->requests.size(), 1u);
    // Part 2 alone is sent, with the second 4-byte slice of the item.
    EXPECT_EQ(http_->requests[0].body, "4567");
}

// Explicit offsets and sizes replace the chunk size of 4: part 1 sends bytes 0 to 6, part 2 bytes
// 7 to 9.
TEST_F(ResumableTransferTest, ExplicitOffsetsAndSizesAreFollowed) {
    UploadPart a = transferPart(1), b = transferPart(2);
    a.offsetBytes = 0;
    a.sizeBytes = 7;
    b.offsetBytes = 7;
    b.sizeBytes = 3;
    http_->answer(200, etag("a"));
    http_->answer(200, etag("b"));
    transfer_.upload(ten_, multipartSession({a, b}));
    EXPECT_EQ(http_->requests[0].body, "0123456");
    EXPECT_EQ(http_->requests[1].body, "789");
}

// Each case runs on its own session. The request count shows whether a check fires before any PUT
// (0) or only after some parts were sent. For example, a gap in part numbers surfaces after part 1
// is sent, and parts that end too soon surface after both are sent.
TEST_F(ResumableTransferTest, MultipartFailures) {
    auto held = [](std::int64_t n, std::optional<std::string> e) {
        UploadPart p = transferPart(n);
        p.uploaded = true;
        p.etag = std::move(e);
        return p;
    };
    // Builds an unsent part whose offset or size may be given explicitly.
    auto sized = [](std::int64_t n, std::optional<std::int64_t> offset, std::optional<std::int64_t> size) {
        UploadPart p = transferPart(n);
        p.offsetBytes = offset;
        p.sizeBytes = size;
        return p;
    };
    const struct {
        const char* name;
        UploadSession session;
        std::vector<HTTPResponse> answers;
        const char* failure;
        std::size_t requests;
        // Item length in bytes; only the "empty item" case changes it, to 0.
        std::int64_t total = 10;
    } cases[] = {
        {"no parts", multipartSession({}), {}, "malformedSession", 0},
        {"absent parts", [] { auto s = multipartSession({transferPart(1)}); s.parts.reset(); return s; }(), {}, "malformedSession", 0},
        {"chunk size 0", multipartSession({transferPart(1), transferPart(2), transferPart(3)}, 0), {}, "malformedResponse", 0},
        {"chunk size beyond 5 GiB", multipartSession({transferPart(1)}, (5LL << 30) + 1), {}, "malformedResponse", 0},
        {"gap in part numbers", multipartSession({transferPart(1), transferPart(3)}), {{200, etag("a"), {}}}, "malformedSession", 1},
        {"parts end before the item", multipartSession({transferPart(1), transferPart(2)}),
         {{200, etag("a"), {}}, {200, etag("b"), {}}}, "malformedSession", 2},
        {"held part without etag", multipartSession({held(1, std::nullopt), transferPart(2), transferPart(3)}), {}, "malformedResponse", 0},
        {"held part with blank etag", multipartSession({held(1, "  \n"), transferPart(2), transferPart(3)}), {}, "malformedResponse", 0},
        {"part URL not https", multipartSession({transferPart(1, "http://parts.example/1"), transferPart(2), transferPart(3)}), {},
         "malformedSession", 0},
        {"part URL unparsable", multipartSession({transferPart(1, "::"), transferPart(2), transferPart(3)}), {}, "malformedSession", 0},
        {"PUT answered 403", multipartSession({transferPart(1), transferPart(2), transferPart(3)}), {{200, etag("a"), {}}, {403, {}, {}}},
         "http 403", 2},
        {"2xx without ETag", multipartSession({transferPart(1), transferPart(2), transferPart(3)}), {{200, {}, {}}}, "malformedResponse", 1},
        {"2xx with blank ETag", multipartSession({transferPart(1), transferPart(2), transferPart(3)}), {{204, etag(" "), {}}},
         "malformedResponse", 1},
        {"empty item", multipartSession({transferPart(1)}), {}, "malformedSession", 0, 0},
        {"size overflows", multipartSession({sized(1, 0, INT64_MAX)}), {}, "malformedResponse", 0},
        {"offset far below zero", multipartSession({sized(1, INT64_MIN + 5, std::nullopt)}), {}, "malformedSession", 0},
        {"offset product overflows",
         multipartSession({[&] { auto p = held(1, "a"); p.sizeBytes = 1; return p; }(),
                           [&] { auto p = held(2, "b"); p.offsetBytes = 1; p.sizeBytes = 1; return p; }(), transferPart(3)},
                          INT64_MAX / 2 + 1),
         {}, "malformedResponse", 0},  // a chunk size no server may give
        {"overlap", multipartSession({sized(1, 0, 6), sized(2, 4, 6)}), {{200, etag("a"), {}}}, "malformedSession", 1},
        {"zero-size part", multipartSession({sized(1, 0, 0)}), {}, "malformedResponse", 0},
        {"part beyond 5 GiB", multipartSession({sized(1, 0, (5LL << 30) + 1)}), {}, "malformedResponse", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = std::make_shared<ScriptedSession>();
        // Only status and headers are replayed, so every scripted answer has an empty body.
        for (const auto& a : c.answers) http->answer(a.status, a.headers);
        // An item of c.total 'x' bytes.
        const DataChunkSource source(Bytes(static_cast<std::size_t>(c.total), 'x'));
        EXPECT_EQ(transferFailure([&] { ResumableTransfer(http).upload(source, c.session); }), c.failure);
        EXPECT_EQ(http->requests.size(), c.requests);
    }
}

TEST_F(ResumableTransferTest, EveryPartHeldSendsNothing) {
    // Every part is already held, each with an ETag ending in CR LF.
    std::vector<UploadPart> parts;
    for (int n = 1; n <= 3; ++n) {
        UploadPart p = transferPart(n);
        p.uploaded = true;
        p.etag = "\"x" + std::to_string(n) + "\"\r\n";
        parts.push_back(p);
    }
    const auto result = transfer_.upload(ten_, multipartSession(parts));
    // The trailing CR LF is trimmed from each stored ETag, and no PUT is sent.
    EXPECT_EQ(*result.parts, (std::vector<CompletedPart>{{1, "\"x1\""}, {2, "\"x2\""}, {3, "\"x3\""}}));
    EXPECT_TRUE(http_->requests.empty());
}

}  // namespace
}  // namespace orvo
