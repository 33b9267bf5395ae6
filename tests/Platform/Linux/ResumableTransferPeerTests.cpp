// ResumableTransfer against real peers over TLS on loopback: npm's @tus/server
// with @tus/file-store (whole uploads, a connection cut part way through a PATCH
// and resumed with HEAD, a forgotten upload started anew), and the reference
// collection server (tus with a dropped PATCH, multipart parts with their ETags,
// a failing part, and the server's own SHA-256 verification on completion).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/Platform/Linux/UploadFlow.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::flatJSONMember;
using test::TempDir;

// Each byte is the low eight bits of one mt19937 output, so the same seed always gives the same
// content.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// MD5 of data as lowercase hex, two digits per byte with the high nibble first. It is compared
// with the quoted ETags the reference server returns for multipart parts.
std::string md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// npm's @tus/server behind TLS, with a proxy that can cut one connection.
class TusPeer {
public:
    // Starts the node peer in peersDir with the signature and cut point given; the default -1 is
    // passed when no cut is wanted. Its first line, read within 30 seconds, is the ready JSON. A
    // member missing from it becomes an empty string, and no line at all throws.
    explicit TusPeer(const std::string& signature, long long cutAfter = -1)
        : process_({"node", (test::peersDir() / "tus_server.mjs").string(), "--signature", signature, "--cut-after",
                    std::to_string(cutAfter)},
                   test::peersDir()) {
        const auto line = process_.readLine(std::chrono::seconds(30));
        if (!line) throw std::runtime_error("tus server did not start");
        port_ = flatJSONMember(*line, "port").value_or("");
        proxyPort_ = flatJSONMember(*line, "proxy_port").value_or("");
        caFile_ = flatJSONMember(*line, "ca_file").value_or("");
        dataDir_ = flatJSONMember(*line, "data_dir").value_or("");
    }

    std::string endpoint(bool throughProxy = false) const {
        // The same HTTPS files route, either directly or through the proxy port that can cut a
        // connection.
        return "https://127.0.0.1:" + (throughProxy ? proxyPort_ : port_) + "/files";
    }
    const std::string& caFile() const { return caFile_; }
    // The stored bytes of the upload at that location.
    std::string stored(const std::string& location) const {
        // The stored file is named by the last path segment of the upload's location, inside the
        // peer's data folder.
        return test::readFile(std::filesystem::path(dataDir_) / location.substr(location.rfind('/') + 1));
    }

private:
    test::ChildProcess process_;
    std::string port_, proxyPort_, caFile_, dataDir_;
};

UploadSession tusSession(const std::string& endpoint, std::int64_t chunk) {
    UploadSession s;
    s.uploadSessionId = "session-1";
    s.protocol = "tus";
    s.endpoint = endpoint;
    // The signature must equal the one the peer was started with; otherwise the peer refuses with
    // 403.
    s.chunkSizeBytes = chunk;
    s.signature = "sig_peer-test";
    s.bucket = "evidence";
    s.objectKey = "device/entry";
    s.contentType = "application/octet-stream";
    return s;
}

class TusPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // When node or the tus modules are missing, this fails every test in the suite instead of
        // letting them break one by one.
        if (!test::commandExists("node") || !std::filesystem::exists(test::peersDir() / "node_modules/@tus/server"))
            GTEST_FAIL() << "node and tests/peers/node_modules (scripts/setup.sh) are needed";
        // The peer is created once per suite and deleted in TearDownTestSuite, which ends its node
        // process.
        shared_ = new TusPeer("sig_peer-test");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // One server for the tests that need no cut and the usual signature.
    static TusPeer* shared_;

    std::shared_ptr<CurlHTTPSession> sessionTrusting(const std::string& caFile) {
        // The peer's CA file goes into the session settings, so the loopback TLS server is
        // trusted.
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = caFile;
        return std::make_shared<CurlHTTPSession>(settings);
    }

    // Each test writes item.bin in its own temporary folder; a second call in the same test
    // overwrites it.
    std::string writeItem(const std::string& content) {
        const auto path = (dir_ / "item.bin").string();
        test::writeFile(path, content);
        return path;
    }

    TempDir dir_;
};

TusPeer* TusPeerTest::shared_ = nullptr;

TEST_F(TusPeerTest, UploadsAWholeFileChunkByChunk) {
    const TusPeer& peer = *shared_;
    // 3 MiB + 123 bytes in 1 MiB chunks gives five reports: 0 after the creation, then 1, 2 and 3
    // MiB, then the full size after the short last PATCH.
    const std::string content = randomBytes(3 * 1024 * 1024 + 123, 1);
    const FileChunkSource source(writeItem(content));
    ResumableTransfer transfer(sessionTrusting(peer.caFile()));
    std::vector<std::int64_t> accepted;
    const auto result = transfer.upload(source, tusSession(peer.endpoint(), 1 << 20), std::nullopt,
                                        [&](const TransferProgress& p) { accepted.push_back(p.acceptedBytes); });
    ASSERT_TRUE(result.tusLocation);
    EXPECT_EQ(result.tusLocation->rfind(peer.endpoint() + "/", 0), 0u) << *result.tusLocation;
    // A tus upload returns a location and no multipart parts.
    EXPECT_EQ(result.parts, std::nullopt);
    EXPECT_EQ(accepted, (std::vector<std::int64_t>{0, 1 << 20, 2 << 20, 3 << 20, 3 * (1 << 20) + 123}));
    EXPECT_EQ(CollectorDigest::sha256Hex(peer.stored(*result.tusLocation)), CollectorDigest::sha256Hex(content));
}

TEST_F(TusPeerTest, UploadsAnEmptyFileWithOnlyACreation) {
    const TusPeer& peer = *shared_;
    // A zero-byte file needs only the creation request, and the peer stores an empty file.
    const FileChunkSource source(writeItem(""));
    const auto result = ResumableTransfer(sessionTrusting(peer.caFile())).upload(source, tusSession(peer.endpoint(), 1024));
    ASSERT_TRUE(result.tusLocation);
    EXPECT_EQ(peer.stored(*result.tusLocation), "");
}

TEST_F(TusPeerTest, ResumesWithHeadAfterTheConnectionIsCutMidPatch) {
    // The proxy drops the connection once 1.5 MiB have passed: during the second PATCH.
    TusPeer peer("sig_peer-test", 3 * 512 * 1024);
    const std::string content = randomBytes(3 * 1024 * 1024 + 77, 2);
    const FileChunkSource source(writeItem(content));
    ResumableTransfer transfer(sessionTrusting(peer.caFile()));
    const UploadSession session = tusSession(peer.endpoint(true), 1 << 20);

    std::optional<std::string> location;
    std::int64_t acceptedBeforeCut = 0;
    EXPECT_THROW(transfer.upload(source, session, std::nullopt,
                                 [&](const TransferProgress& p) {
                                     location = p.tusLocation;
                                     acceptedBeforeCut = p.acceptedBytes;
                                 }),
                 HTTPTransportError);
    ASSERT_TRUE(location);
    // The last report before the throw counts only the first PATCH, because the second PATCH never
    // finished.
    EXPECT_EQ(acceptedBeforeCut, 1 << 20);

    // The resume asks the server for its offset and goes on from there: the first
    // report already counts what the server kept, and no new upload is created.
    std::vector<std::int64_t> accepted;
    const auto result = transfer.upload(source, session, location,
                                        [&](const TransferProgress& p) { accepted.push_back(p.acceptedBytes); });
    EXPECT_EQ(result.tusLocation, location);
    ASSERT_FALSE(accepted.empty());
    // At least the first MiB was kept. Less than 1.5 MiB can have been kept, because the bytes
    // counted by the proxy include request headers as well as the body.
    EXPECT_GE(accepted.front(), 1 << 20);
    EXPECT_LT(accepted.front(), 3 * 512 * 1024);
    EXPECT_EQ(accepted.back(), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(CollectorDigest::sha256Hex(peer.stored(*location)), CollectorDigest::sha256Hex(content));
}

TEST_F(TusPeerTest, StartsAnewWhenTheServerNoLongerKnowsTheUpload) {
    const TusPeer& peer = *shared_;
    const std::string content = randomBytes(5000, 3);
    const FileChunkSource source(writeItem(content));
    // A location the peer never issued: the upload must notice the peer does not know it and
    // create a new one. With 5000 bytes and 4096-byte chunks, that takes two PATCHes.
    const std::string forgotten = peer.endpoint() + "/0123456789abcdef0123456789abcdef";
    const auto result =
        ResumableTransfer(sessionTrusting(peer.caFile())).upload(source, tusSession(peer.endpoint(), 4096), forgotten);
    ASSERT_TRUE(result.tusLocation);
    EXPECT_NE(*result.tusLocation, forgotten);
    EXPECT_EQ(peer.stored(*result.tusLocation), content);
}

TEST_F(TusPeerTest, AWrongSignatureIsTheServersRefusal) {
    TusPeer peer("another-signature");
    const FileChunkSource source(writeItem("abc"));
    try {
        ResumableTransfer(sessionTrusting(peer.caFile())).upload(source, tusSession(peer.endpoint(), 4096));
        FAIL() << "no failure";
    } catch (const TransferError& e) {
        // The peer's refusal arrives as TransferError::http(403), not as a transport error.
        EXPECT_EQ(e, TransferError::http(403));
    }
}

// --- the reference collection server ---------------------------------------------

class ReferenceUploadTest : public ::testing::Test {
protected:
    void start(const std::string& mode, long long chunk) {
        // The reference server starts in the given upload mode with the given chunk size. The HTTP
        // session trusts its CA, and UploadFlow enrolls with a fixed token to declare manifests
        // and begin uploads.
        test::ReferenceServerOptions options;
        options.uploadMode = mode;
        options.chunkSize = chunk;
        server_ = std::make_unique<test::ReferenceServer>(options);
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = server_->caFile();
        http_ = std::make_shared<CurlHTTPSession>(settings);
        flow_ = std::make_unique<test::UploadFlow>(*server_, http_, "xzr_Transfer-1");
    }

    void TearDown() override {
        // Every upload request passed the server's checks of our wire format; the
        // faults a test injects are the only failed verdicts.
        if (!server_) return;
        const JSONValue failed = readResponseJSON(server_->failedRequests());
        // Every failed verdict is reported as its canonical JSON together with the request path.
        for (const auto& request : failed.member("requests")->asArray())
            for (const auto& verdict : request.member("verdicts")->asArray())
                if (*verdict.member("ok") == JSONValue(false))
                    ADD_FAILURE() << JCS::canonicalString(verdict) << " on " << request.member("path")->asString();
    }

    std::size_t recordedCount(const std::string& route) {
        // Counts every recorded request on the route since the server started, so the counts add
        // up over a test.
        return readResponseJSON(server_->recordedRequests(route)).member("requests")->asArray().size();
    }

    std::string writeItem(const std::string& content) {
        const auto path = (dir_ / "item.bin").string();
        test::writeFile(path, content);
        return path;
    }

    TempDir dir_;
    std::unique_ptr<test::ReferenceServer> server_;
    std::shared_ptr<CurlHTTPSession> http_;
    std::unique_ptr<test::UploadFlow> flow_;
};

TEST_F(ReferenceUploadTest, MultipartPartsCarryTheServersETagsAndAFailedPartIsResent) {
    start("multipart", 256 * 1024);
    // 4 * 256 KiB + 1000 bytes, with parts of 256 KiB.
    const std::string content = randomBytes(4 * 256 * 1024 + 1000, 4);  // five parts, the last short
    const FileChunkSource source(writeItem(content));
    const std::string manifestID = flow_->declare(source.byteCount(), CollectorDigest::sha256Hex(content));
    ResumableTransfer transfer(http_);

    // The third part's PUT is refused.
    UploadSession session = flow_->client().beginUpload(manifestID, 0);
    ASSERT_EQ(session.protocol, "s3_multipart");
    ASSERT_EQ(session.parts->size(), 5u);
    int reports = 0;
    try {
        // The fault is injected at the second progress report. A recorded count of 3 means two
        // parts were stored, the third PUT was refused with 503, and nothing more was sent after
        // the refusal.
        transfer.upload(source, session, std::nullopt, [&](const TransferProgress&) {
            if (++reports == 2) server_->injectFault(R"({"route":"mp_put","status":503,"code":"unavailable"})");
        });
        FAIL() << "no failure";
    } catch (const TransferError& e) {
        EXPECT_EQ(e, TransferError::http(503));
    }
    EXPECT_EQ(recordedCount("mp_put"), 3u);

    // A second begin marks the parts the server holds; only the rest is sent.
    session = flow_->client().beginUpload(manifestID, 0);
    const auto result = transfer.upload(source, session);
    // Three more PUTs, six in all: parts 3 to 5 are sent again and parts 1 and 2 are not.
    EXPECT_EQ(recordedCount("mp_put"), 6u);
    ASSERT_TRUE(result.parts);
    ASSERT_EQ(result.parts->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // Part numbers start at 1, and each ETag is the quoted MD5 of that part's slice. For the
        // fifth slice, substr stops at the end, leaving 1000 bytes.
        const std::string piece = content.substr(i * 256 * 1024, 256 * 1024);
        EXPECT_EQ((*result.parts)[i], (CompletedPart{static_cast<std::int64_t>(i) + 1, "\"" + md5Hex(piece) + "\""}));
    }
    CompleteBody complete;
    complete.uploadSessionId = session.uploadSessionId;
    complete.parts = result.parts;
    // Completing the upload with the collected parts makes the server check its own SHA-256 of the
    // joined parts against the declared one.
    const auto verified = flow_->client().completeUpload(manifestID, 0, complete);
    EXPECT_EQ(verified.transferStatus, "verified");
    EXPECT_EQ(verified.serverSha256, CollectorDigest::sha256Hex(content));
}

TEST_F(ReferenceUploadTest, TusUploadDroppedMidPatchResumesAndVerifies) {
    start("tus", 512 * 1024);
    // 3 * 512 KiB + 5 bytes in 512 KiB chunks means four PATCHes, the last one 5 bytes.
    const std::string content = randomBytes(3 * 512 * 1024 + 5, 5);
    const FileChunkSource source(writeItem(content));
    const std::string manifestID = flow_->declare(source.byteCount(), CollectorDigest::sha256Hex(content));
    const UploadSession session = flow_->client().beginUpload(manifestID, 0);
    ASSERT_EQ(session.protocol, "tus");
    ResumableTransfer transfer(http_);

    // The second PATCH loses its connection after 100000 bytes.
    std::optional<std::string> location;
    int patches = 0;
    EXPECT_THROW(transfer.upload(source, session, std::nullopt,
                                 [&](const TransferProgress& p) {
                                     // The location is saved from each report, so the resume below
                                     // can pass it.
                                     location = p.tusLocation;
                                     if (++patches == 2)
                                         server_->injectFault(R"({"route":"tus_patch","drop_after_bytes":100000})");
                                 }),
                 HTTPTransportError);
    ASSERT_TRUE(location);

    const auto result = transfer.upload(source, session, location);
    EXPECT_EQ(result.tusLocation, location);
    // A single POST shows the resume reused the upload, and a single HEAD shows the offset was
    // asked for once.
    EXPECT_EQ(recordedCount("tus_post"), 1u);
    EXPECT_EQ(recordedCount("tus_head"), 1u);
    CompleteBody complete;
    // A tus completion carries no parts; the server verifies the SHA-256 over the bytes it stored.
    complete.uploadSessionId = session.uploadSessionId;
    const auto verified = flow_->client().completeUpload(manifestID, 0, complete);
    EXPECT_EQ(verified.transferStatus, "verified");
    EXPECT_EQ(verified.serverSha256, CollectorDigest::sha256Hex(content));
}

TEST_F(ReferenceUploadTest, ARelativeLocationResolvesAgainstTheEndpoint) {
    start("tus", 1 << 20);
    // The server now answers the creation with a relative Location. The result must still be
    // absolute, under the origin's /uploads/tus/ path.
    server_->configure(R"({"tus_location":"relative"})");
    const std::string content = randomBytes(70000, 6);
    const FileChunkSource source(writeItem(content));
    const std::string manifestID = flow_->declare(source.byteCount(), CollectorDigest::sha256Hex(content));
    const UploadSession session = flow_->client().beginUpload(manifestID, 0);
    const auto result = ResumableTransfer(http_).upload(source, session);
    ASSERT_TRUE(result.tusLocation);
    EXPECT_EQ(result.tusLocation->rfind(server_->origin() + "/uploads/tus/", 0), 0u) << *result.tusLocation;
    CompleteBody complete;
    complete.uploadSessionId = session.uploadSessionId;
    EXPECT_EQ(flow_->client().completeUpload(manifestID, 0, complete).transferStatus, "verified");
}

}  // namespace
}  // namespace orvo
