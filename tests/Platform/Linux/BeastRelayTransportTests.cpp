// The relay's WebSocket against the reference server's own RFC 6455 side over
// loopback: the address rule, the bearer credential, frames both ways, pings and
// pongs from one thread while another receives, closing, the message limit, and
// TLS with certificates made by the openssl tool.
#include "Platform/Linux/BeastRelayTransport.h"

#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/Platform/Linux/ConnectProxy.h"
#include "tests/support/HeapProbe.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ReferenceServer;

RelayError::Code relayErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RelayError& e) {
        return e.code();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a RelayError: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::logic_error("no error");
}

// True when the operation throws an error of the connection (not one the relay decides on).
bool failsOnTheConnection(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RelayError& e) {
        ADD_FAILURE() << "a RelayError: " << e.what();
        return false;
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Enrolls a device with the server, for a credential the relay accepts.
std::string enroll(const ReferenceServer& server, const std::string& token) {
    server.addEnrollmentToken(token);
    CurlHTTPSession::Settings settings;
    if (server.isHTTPS()) settings.extraCAFile = server.caFile();
    CollectorClient client(server.baseURL(), std::nullopt, std::make_shared<CurlHTTPSession>(settings), 1,
                           [](std::uint64_t) {});
    const auto signer = SoftwareP256Signer::generate();
    const EnrollResponse answer =
        client.enroll(SecretText("https://firm.example/collect#t=" + token), signer, "linux", "12",
                      "orvo-collector-mac/0.2.0", "Custodian", std::string("/home/c"), std::nullopt);
    return std::string(answer.credential.reveal());
}

TEST(BeastRelayTransportRuleTest, OnlyWssOrWsToLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"wss://relay.example/collector/v1/live/ws", true},
        {"wss://relay.example:8443/x?y=1", true},
        {"ws://127.0.0.1:9/collector/v1/live/ws", true},
        {"ws://localhost/collector/v1/live/ws", true},
        {"ws://LOCALHOST:80/", true},
        {"ws://[::1]:9/collector/v1/live/ws", true},
        {"ws://relay.example/collector/v1/live/ws", false},
        {"ws://127.0.0.2/", false},
        {"ws://localhost.example/", false},
        {"https://relay.example/collector/v1/live/ws", false},
        {"http://127.0.0.1/", false},
        {"ws://", false},
        {"ftp://127.0.0.1/", false},
        {"relay.example/live", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(isAllowedRelayURL(url), allowed) << url;
        if (allowed) continue;
        BeastRelayTransport transport;
        EXPECT_EQ(relayErrorOf([&] { transport.connect(url, "c"); }), RelayError::Code::notWebSocketURL) << url;
    }
}

TEST(BeastRelayTransportRuleTest, ClosedBeforeConnectAndAfterCloseAndARefusedServerThrowsFromConnect) {
    BeastRelayTransport transport;
    EXPECT_EQ(relayErrorOf([&] { transport.send("x"); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport.receive(); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport.ping(); }), RelayError::Code::closed);
    transport.close();
    transport.close();
    // Nothing listens on port 1 of loopback: the refusal comes from connect itself.
    EXPECT_TRUE(failsOnTheConnection([&] { transport.connect("ws://127.0.0.1:1/collector/v1/live/ws", "c"); }));
    EXPECT_EQ(relayErrorOf([&] { transport.send("x"); }), RelayError::Code::closed);
    EXPECT_THROW(transport.connect("ws://127.0.0.1:1/x", "bad\r\nX-Injected: 1"), std::invalid_argument);
}

// A loopback port that takes connections (the kernel's backlog) and never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/collector/v1/live/ws"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(BeastRelayTransportRuleTest, AHandshakeWithoutAnswerEndsAtTheTimeOutOrAtClose) {
    SilentListener silent;
    BeastRelayTransport::Settings settings;
    settings.handshakeTimeout = std::chrono::seconds(1);
    BeastRelayTransport limited(settings);
    EXPECT_TRUE(failsOnTheConnection([&] { limited.connect(silent.url(), "c"); }));

    BeastRelayTransport transport;  // the 60-second limit
    auto connecting = std::async(std::launch::async, [&] { transport.connect(silent.url(), "c"); });
    ASSERT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
    transport.close();
    EXPECT_EQ(relayErrorOf([&] { connecting.get(); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport.receive(); }), RelayError::Code::closed);
}

class BeastRelayTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ReferenceServerOptions options;
        options.http = true;
        server_ = std::make_unique<ReferenceServer>(options);
        credential_ = enroll(*server_, "xzr_Relay-1");
    }

    JSONValue live() const { return readResponseJSON(server_->live()); }
    JSONValue connectionInfo() const { return live().member("connections")->asArray().back(); }
    std::vector<JSONValue> frames() const { return live().member("frames")->asArray(); }

    void connect() { transport_.connect(server_->relayURL(), credential_); }

    std::unique_ptr<ReferenceServer> server_;
    std::string credential_;
    BeastRelayTransport transport_;
};
TEST_F(BeastRelayTransportTest, BearerReachesTheServerAndFramesGoBothWays) {
    connect();
    const JSONValue conn = connectionInfo();
    EXPECT_TRUE(conn.member("authorization")->asBool());
    EXPECT_TRUE(conn.member("open")->asBool());
    // The opening request accepts JSON, as every request to the collector API does.
    std::vector<std::string> accepts;
    for (const JSONValue& header : conn.member("headers")->asArray())
        if (header.asArray().at(0).asString() == "Accept") accepts.push_back(header.asArray().at(1).asString());
    EXPECT_EQ(accepts, std::vector<std::string>{"application/json"}) << JCS::canonicalString(conn);

    const std::string hello =
        R"({"device_id":"d","index":{"fresh_as_of":null,"items":0},"tool":"orvo-collector-mac/0.2.0","type":"hello"})";
    transport_.send(hello);
    transport_.send(R"({"type":"ping"})");
    ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
    EXPECT_EQ(frames()[0].member("text")->asString(), hello);
    EXPECT_EQ(frames()[1].member("type")->asString(), "ping");

    server_->sendLiveText("{\"text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
    server_->sendLiveText("second");
    EXPECT_EQ(transport_.receive(), "{\"text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
    EXPECT_EQ(transport_.receive(), "second");

    // Binary frames are read as UTF-8 with each ill-formed part replaced.
    server_->sendLiveBinary(std::string("a\xff" "b\xe2\x82" "c", 6));
    EXPECT_EQ(transport_.receive(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");

    transport_.close();
    ASSERT_TRUE(eventually([&] { return !connectionInfo().member("open")->asBool(); }));
    EXPECT_EQ(connectionInfo().member("close_code")->asInt(), 1000);
    EXPECT_EQ(relayErrorOf([&] { transport_.send("x"); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport_.receive(); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport_.ping(); }), RelayError::Code::closed);
    transport_.close();

    // The same transport connects again.
    connect();
    server_->sendLiveText("again");
    EXPECT_EQ(transport_.receive(), "again");
}

// The server's refusal of the opening handshake is told with its status and
// error code: a wrong credential, and a device the firm revoked.
TEST_F(BeastRelayTransportTest, AWrongCredentialOrARevokedDeviceIsRefusedAtConnectWithItsCode) {
    const auto refusal = [&](const std::string& credential) -> std::optional<RelayError> {
        try {
            transport_.connect(server_->relayURL(), credential);
        } catch (const RelayError& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a RelayError: " << e.what();
        }
        return std::nullopt;
    };
    const auto wrong = refusal("not-the-credential");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code(), RelayError::Code::refused);
    EXPECT_EQ(wrong->status(), 401);
    EXPECT_EQ(wrong->errorCode(), std::optional<std::string>("invalid_credential"));
    EXPECT_EQ(relayErrorOf([&] { transport_.receive(); }), RelayError::Code::closed);

    server_->injectFault(R"({"route":"live_ws","status":401,"code":"device_revoked","message":"revoked"})");
    const auto revoked = refusal(credential_);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->code(), RelayError::Code::refused);
    EXPECT_EQ(revoked->status(), 401);
    EXPECT_EQ(revoked->errorCode(), std::optional<std::string>("device_revoked"));
    EXPECT_TRUE(live().member("connections")->asArray().empty());
}

TEST_F(BeastRelayTransportTest, PingWaitsForItsPongWhileAnotherThreadReceives) {
    connect();
    transport_.ping();  // nobody receives: the connection reads on its own
    auto received = std::async(std::launch::async, [&] { return transport_.receive(); });
    for (int i = 0; i < 3; ++i) transport_.ping();
    transport_.send(R"({"type":"ping"})");
    EXPECT_EQ(connectionInfo().member("pings")->asInt(), 4);
    server_->sendLiveText("while pinging");
    EXPECT_EQ(received.get(), "while pinging");
}

TEST_F(BeastRelayTransportTest, AStalledPongHoldsPingUntilClose) {
    connect();
    server_->stallPongs(true);
    std::atomic<bool> returned{false};
    auto pinging = std::async(std::launch::async, [&] {
        try {
            transport_.ping();
        } catch (...) {
            returned = true;
            throw;
        }
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return connectionInfo().member("pings")->asInt() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load());
    transport_.close();
    try {
        pinging.get();
        ADD_FAILURE() << "ping returned without a pong";
    } catch (const RelayError& e) {
        EXPECT_EQ(e.code(), RelayError::Code::closed);
    }
}

TEST_F(BeastRelayTransportTest, CloseFromAnotherThreadEndsAWaitingReceive) {
    connect();
    auto receiving = std::async(std::launch::async, [&] { return transport_.receive(); });
    ASSERT_EQ(receiving.wait_for(200ms), std::future_status::timeout);
    transport_.close();
    try {
        receiving.get();
        ADD_FAILURE() << "receive returned after close";
    } catch (const RelayError& e) {
        EXPECT_EQ(e.code(), RelayError::Code::closed);
    }
}

TEST_F(BeastRelayTransportTest, APeerThatDropsTheConnectionFailsReceiveAndSend) {
    connect();
    auto receiving = std::async(std::launch::async, [&] { return transport_.receive(); });
    server_->cutLive();
    EXPECT_TRUE(failsOnTheConnection([&] { receiving.get(); }));
    EXPECT_TRUE(failsOnTheConnection([&] { transport_.send("x"); }));
    transport_.close();
}

TEST_F(BeastRelayTransportTest, MessagesUpToOneMebibyteAreReadAndLargerOnesFail) {
    connect();
    // The server sends the text frame as given: a JSON string of exactly the limit.
    const std::string atLimit = "\"" + std::string(RelayTransport::maxMessageBytes - 2, 'a') + "\"";
    server_->sendLiveText(atLimit);
    EXPECT_EQ(transport_.receive(), atLimit);
    server_->sendLiveText(atLimit + " ");
    EXPECT_TRUE(failsOnTheConnection([&] { transport_.receive(); }));
}

// TLS with certificates made by the openssl tool: a CA, and server certificates for
// loopback and for another host.
class BeastRelayTransportTLSTest : public ::testing::Test {
protected:
    static void openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = test::runProcess(argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    void SetUp() override {
        ORVO_REQUIRE_PEER(test::commandExists("openssl"), "openssl tool missing");
        const auto p = [&](const char* name) { return (dir_ / name).string(); };
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Relay test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        issue("loopback", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        issue("other", "subjectAltName=DNS:other.example");
    }

    void issue(const std::string& name, const std::string& san) {
        const auto p = [&](const std::string& file) { return (dir_ / file).string(); };
        test::writeFile(dir_ / (name + ".ext"), san + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", p(name + ".ext"), "-out", p(name + ".pem")});
    }

    std::unique_ptr<ReferenceServer> serve(const std::string& name) {
        test::ReferenceServerOptions options;
        options.certFile = (dir_ / (name + ".pem")).string();
        options.keyFile = (dir_ / (name + ".key")).string();
        options.certCAFile = (dir_ / "ca.pem").string();
        return std::make_unique<ReferenceServer>(options);
    }

    BeastRelayTransport::Settings trusting() const {
        BeastRelayTransport::Settings settings;
        settings.extraCAFile = dir_ / "ca.pem";
        return settings;
    }

    test::TempDir dir_;
};

TEST_F(BeastRelayTransportTLSTest, TheCertificateIsVerifiedForTheHostConnectedTo) {
    const auto server = serve("loopback");
    const std::string credential = enroll(*server, "xzr_Relay-TLS");
    ASSERT_EQ(server->relayURL().rfind("wss://127.0.0.1:", 0), 0u);

    BeastRelayTransport trusted(trusting());
    trusted.connect(server->relayURL(), credential);
    server->sendLiveText("over tls");
    EXPECT_EQ(trusted.receive(), "over tls");
    trusted.ping();
    trusted.close();
    // By name too (SNI and a DNS name in the certificate).
    trusted.connect("wss://localhost:" + std::to_string(server->port()) + "/collector/v1/live/ws", credential);
    trusted.send(R"({"type":"ping"})");
    trusted.close();

    // Without the test CA the system's trust roots do not know the certificate.
    BeastRelayTransport untrusting;
    EXPECT_TRUE(failsOnTheConnection([&] { untrusting.connect(server->relayURL(), credential); }));
    EXPECT_EQ(relayErrorOf([&] { untrusting.receive(); }), RelayError::Code::closed);
}

// A close from another thread (the agent told to stop) that lands while connect
// is still setting the connection up, before its I/O thread exists: connect
// ends as closed and no I/O thread is left running. The extra trust file is a
// FIFO, so that connect waits inside the set-up until the test has closed.
TEST_F(BeastRelayTransportTLSTest, CloseWhileTheConnectionIsBeingSetUpEndsConnectAsClosed) {
    const auto fifo = dir_ / "ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BeastRelayTransport::Settings settings;
    settings.extraCAFile = fifo;
    BeastRelayTransport transport(settings);
    auto connecting =
        std::async(std::launch::async, [&] { transport.connect("wss://127.0.0.1:1/collector/v1/live/ws", "c"); });
    // The FIFO opens for writing once connect has opened it for reading.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    transport.close();
    const std::string pem = test::readFile(dir_ / "ca.pem");
    ASSERT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fd);
    EXPECT_EQ(relayErrorOf([&] { connecting.get(); }), RelayError::Code::closed);
    EXPECT_EQ(relayErrorOf([&] { transport.receive(); }), RelayError::Code::closed);
}

TEST_F(BeastRelayTransportTLSTest, ACertificateForAnotherHostIsRefused) {
    const auto server = serve("other");
    BeastRelayTransport trusted(trusting());
    EXPECT_TRUE(failsOnTheConnection([&] { trusted.connect(server->relayURL(), "c"); }));
    EXPECT_TRUE(failsOnTheConnection(
        [&] { trusted.connect("wss://localhost:" + std::to_string(server->port()) + "/x", "c"); }));
}

// The opening request carries the credential as "Authorization: Bearer ...":
// none of the blocks the handshake used is freed still holding it.
TEST_F(BeastRelayTransportTLSTest, TheOpeningRequestLeavesNoUnwipedCopyOfTheCredential) {
    const auto server = serve("loopback");
    const std::string credential = enroll(*server, "xzr_Relay-Wipe");
    ASSERT_GT(credential.size(), 15u);  // on the heap, where the probe sees it
    test::heap::watchFreesFor(credential);
    {
        BeastRelayTransport transport(trusting());
        transport.connect(server->relayURL(), credential);
        server->sendLiveText("after the handshake");
        EXPECT_EQ(transport.receive(), "after the handshake");
        transport.close();
    }
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the credential";
}

// The relay behind a proxy, as HTTPS requests go: the proxy the environment
// names tunnels to a host only it can reach, no_proxy is honoured, and a relay
// on this machine is reached directly. TLS is checked end to end.
class BeastRelayTransportProxyTest : public BeastRelayTransportTLSTest {
protected:
    void SetUp() override {
        BeastRelayTransportTLSTest::SetUp();
        test::ProxyEnvironment::clear();
        issue("firm", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:relay.firm.test");
    }
    void TearDown() override { test::ProxyEnvironment::clear(); }
};

TEST_F(BeastRelayTransportProxyTest, TheRelayGoesThroughTheNamedProxyUnlessNoProxyCoversItOrItIsLocal) {
    const auto server = serve("firm");
    const std::string credential = enroll(*server, "xzr_Relay-Proxy");
    test::ConnectProxy proxy;
    const std::string port = std::to_string(server->port());
    const std::string firmURL = "wss://relay.firm.test:" + port + "/collector/v1/live/ws";
    for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
        SCOPED_TRACE(variable);
        test::ProxyEnvironment::clear();
        ::setenv(variable, proxy.url().c_str(), 1);
        BeastRelayTransport transport(trusting());
        transport.connect(firmURL, credential);
        EXPECT_EQ(proxy.nextConnect(), "CONNECT relay.firm.test:" + port);
        // The server's control requests are the test's own, never for the proxy.
        test::ProxyEnvironment::clear();
        server->sendLiveText("through the tunnel");
        EXPECT_EQ(transport.receive(), "through the tunnel");
        transport.close();
    }
    // Certificates are checked through the tunnel: without the test CA it is refused.
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    {
        BeastRelayTransport untrusting;
        EXPECT_TRUE(failsOnTheConnection([&] { untrusting.connect(firmURL, credential); }));
        EXPECT_TRUE(proxy.nextConnect().has_value());
    }
    // no_proxy covers the host: the transport resolves it itself, which fails
    // here, and the proxy is never asked.
    ::setenv("no_proxy", "example.org, .firm.test", 1);
    {
        BeastRelayTransport transport(trusting());
        EXPECT_TRUE(failsOnTheConnection([&] { transport.connect(firmURL, credential); }));
    }
    ::unsetenv("no_proxy");
    // A relay on this machine is never reached through a proxy.
    for (const std::string& local : {server->relayURL(), "wss://localhost:" + port + "/collector/v1/live/ws"}) {
        SCOPED_TRACE(local);
        BeastRelayTransport transport(trusting());
        transport.connect(local, credential);
        transport.close();
    }
    EXPECT_EQ(proxy.nextConnect(std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace orvo
