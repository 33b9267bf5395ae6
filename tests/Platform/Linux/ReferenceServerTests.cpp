// The reference collection server as a peer: it starts over https with its test
// CA and over plain http, answers its control API, injects faults, and its own
// Python self-tests (canonical JSON, signatures, the API flows) pass.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

// Outcome of one fetch: code is libcurl's transfer result, status is the HTTP response code (0
// when no response arrived) and body holds every byte received.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl write callback that appends each delivered block to the std::string given as WRITEDATA.
// Returning size * count tells libcurl that every byte was taken; any other value would make
// libcurl abort the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A plain libcurl GET, independent of the helper's own request code.
Fetched fetch(const std::string& url, const std::string& caFile, bool useCA = true) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    // NOSIGNAL keeps libcurl from raising or catching signals in the test process. The 30-second
    // timeout bounds a server that never answers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // With useCA, the test CA becomes the file libcurl verifies the server against. An empty
    // caFile, as for plain http, leaves libcurl's defaults.
    if (useCA && !caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (!useCA) {
        // An empty trust store: the test CA must be what makes the server trusted.
        curl_easy_setopt(curl, CURLOPT_CAINFO, "/dev/null");
        // The CA path points to a folder that does not exist, so no system certificate directory
        // can vouch for the server either.
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/nonexistent");
    }
    // A refused connection, a failed TLS handshake or a timeout gives a code other than CURLE_OK.
    // An HTTP error such as 401 still gives CURLE_OK, so code and status are checked separately.
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(curl);
    return f;
}

TEST(ReferenceServerTests, HttpsWithTestCertificateAuthority) {
    ReferenceServer server;
    ASSERT_TRUE(server.isHTTPS());
    EXPECT_EQ(server.baseURL(), "https://127.0.0.1:" + std::to_string(server.port()) + "/collector/v1");
    EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(std::filesystem::exists(server.caFile()));
    EXPECT_GT(server.port(), 0);

    Fetched scope = fetch(server.baseURL() + "/scope", server.caFile());
    ASSERT_EQ(scope.code, CURLE_OK);
    // CURLE_OK here shows the TLS handshake passed with the test CA. The 401 and its exact JSON
    // body come from asking for scope without a bearer credential.
    EXPECT_EQ(scope.status, 401);
    EXPECT_EQ(scope.body, R"({"error": {"code": "unauthorized", "message": "bearer credential required"}})");

    // localhost is in the certificate too.
    Fetched state = fetch("https://localhost:" + std::to_string(server.port()) + "/_control/state", server.caFile());
    ASSERT_EQ(state.code, CURLE_OK);
    EXPECT_EQ(state.status, 200);

    // The same request with an empty trust store must fail, so the success above came from the CA
    // file and not from a system root.
    Fetched untrusted = fetch(server.baseURL() + "/scope", server.caFile(), false);
    EXPECT_NE(untrusted.code, CURLE_OK);
}

TEST(ReferenceServerTests, PlainHttpAndControlCalls) {
    ReferenceServerOptions options;
    options.http = true;
    // This token is given at startup; the state check below shows it next to the one added through
    // the control API.
    options.enrollmentTokens = {"xzr_fromTheCommandLine"};
    ReferenceServer server(options);
    EXPECT_FALSE(server.isHTTPS());
    EXPECT_TRUE(server.caFile().empty());
    EXPECT_EQ(server.baseURL().rfind("http://127.0.0.1:", 0), 0u);

    server.setUploadMode("multipart");
    server.addEnrollmentToken("xzr_added");
    std::string state = server.state();
    EXPECT_NE(state.find(R"("upload_mode": "multipart")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("xzr_fromTheCommandLine": null)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("xzr_added": null)"), std::string::npos) << state;

    // Only the first request after this gets the 503 with Retry-After 7; the next request on the
    // same route gets the usual 401.
    server.injectFault(R"({"route":"scope","status":503,"retry_after":"7","code":"maintenance"})");
    HTTPReply first = server.request("GET", server.baseURL() + "/scope", {}, {"Accept: application/json"});
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.header("retry-after"), std::optional<std::string>("7"));
    EXPECT_NE(first.body.find(R"("code": "maintenance")"), std::string::npos);
    EXPECT_EQ(server.request("GET", server.baseURL() + "/scope").status, 401);

    // The scope route's recorded requests hold both answers, the injected 503 and the real 401.
    std::string recorded = server.recordedRequests("scope");
    EXPECT_NE(recorded.find(R"("status": 503)"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find(R"("status": 401)"), std::string::npos) << recorded;
    // The 401 lacked a credential and an Accept header: both are failed verdicts.
    std::string failed = server.failedRequests();
    EXPECT_NE(failed.find(R"("check": "credential", "ok": false)"), std::string::npos) << failed;
    EXPECT_NE(failed.find(R"("check": "accept_json", "ok": false)"), std::string::npos) << failed;

    // The raw route lies outside the collector base path. The server answers 201 and reports the
    // expected SHA-256 of the three bytes sent.
    HTTPReply raw = server.request("PUT", server.origin() + "/raw/sample.bin", "abc");
    EXPECT_EQ(raw.status, 201);
    EXPECT_EQ(flatJSONMember(raw.body, "sha256"),
              std::optional<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // reset brings the upload mode back to tus. An unknown configuration key makes control() throw
    // std::runtime_error.
    server.reset();
    EXPECT_NE(server.state().find(R"("upload_mode": "tus")"), std::string::npos);
    EXPECT_THROW(server.control("POST", "/config", R"({"no_such_setting":1})"), std::runtime_error);

    // The base URL is kept before stop, and fetching it afterwards must fail to connect.
    std::string base = server.baseURL();
    server.stop();
    EXPECT_NE(fetch(base + "/scope", {}).code, CURLE_OK);
}

// Killed and started again with its state kept, over https: same port, same CA,
// the tokens it had, and the chaos setting of its command line.
TEST(ReferenceServerTests, KillAndRestartKeepState) {
    // keepState is what lets restart bring back the same port, CA and tokens. chaos and chaosSeed
    // are command-line settings, and state shows chaos again after the restart.
    ReferenceServerOptions options;
    options.keepState = true;
    options.chaos = 0.25;
    options.chaosSeed = 9;
    ReferenceServer server(options);
    const std::string link = server.mintEnrollmentLink();
    const std::string prefix = "https://127.0.0.1:" + std::to_string(server.port()) + "/collect#t=xzr_";
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    // The token is everything after "#t=", its "xzr_" prefix included.
    const std::string token = link.substr(link.find("#t=") + 3);
    const std::string digest = server.scopeDigest();
    // 64 characters is the length of a hex SHA-256; the same digest must come back after the
    // restart.
    EXPECT_EQ(digest.size(), 64u);
    const std::string ca = readFile(server.caFile());
    const int port = server.port();

    // While the server is killed, its control state route must not answer.
    server.kill();
    EXPECT_NE(fetch(server.controlURL() + "/state", server.caFile()).code, CURLE_OK);
    server.restart();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(readFile(server.caFile()), ca);
    Fetched state = fetch(server.controlURL() + "/state", server.caFile());
    ASSERT_EQ(state.code, CURLE_OK);
    EXPECT_NE(state.body.find("\"" + token + "\": null"), std::string::npos) << state.body;
    EXPECT_NE(state.body.find(R"("chaos": 0.25)"), std::string::npos) << state.body;
    EXPECT_EQ(server.scopeDigest(), digest);
    // counts still answer after the restart, and manifests_accepted is still 0 because nothing was
    // uploaded.
    EXPECT_NE(server.counts().find(R"("manifests_accepted": 0)"), std::string::npos);
}

TEST(ReferenceServerTests, ReadyLineMembers) {
    std::string line = R"({"ready": true, "port": 4321, "ca_file": "/tmp/a \"b\"\\c", "none": null})";
    EXPECT_EQ(flatJSONMember(line, "ready"), std::optional<std::string>("true"));
    EXPECT_EQ(flatJSONMember(line, "port"), std::optional<std::string>("4321"));
    EXPECT_EQ(flatJSONMember(line, "ca_file"), std::optional<std::string>("/tmp/a \"b\"\\c"));
    EXPECT_EQ(flatJSONMember(line, "none"), std::nullopt);
    EXPECT_EQ(flatJSONMember(line, "missing"), std::nullopt);
}

TEST(ReferenceServerTests, PythonSelfTestsPass) {
    // The server's Python unittest suite runs from tests/server; -B stops Python from writing
    // bytecode files there. Its output is shown on failure.
    ProcessResult r = runProcess({"/usr/bin/python3", "-B", "-m", "unittest", "-q"}, {},
                                 sourceDir() / "tests" / "server");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
}  // namespace orvo::test
