// The session behind a proxy: the proxy the environment names is used for a
// server elsewhere, no_proxy is honoured, a server on this machine is reached
// directly, and the server's certificate is still verified through the tunnel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/Platform/Linux/ConnectProxy.h"
#include "tests/Platform/Linux/EchoServer.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::ConnectProxy;
using test::EchoServer;
using test::ProxyEnvironment;

// The firm's server, as the custodian's configuration names it: a host name
// that only the proxy knows how to reach (it tunnels every CONNECT to loopback).
constexpr const char* firmHost = "collector.firm.test";

HTTPRequest get(const std::string& url) {
    HTTPRequest r;
    r.method = "GET";
    r.url = url;
    return r;
}

TEST_F(ProxyEnvironment, HttpsGoesThroughTheProxyTheEnvironmentNames) {
    EchoServer::Options options;
    options.certHosts = {firmHost, "127.0.0.1"};  // the second for the server's own control requests
    EchoServer server(options);
    ConnectProxy proxy;
    for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
        SCOPED_TRACE(variable);
        clear();
        ::setenv(variable, proxy.url().c_str(), 1);
        auto session = server.makeSession();
        EXPECT_EQ(session->perform(get(server.origin(firmHost) + "/through")).status, 200);
        EXPECT_EQ(proxy.nextConnect(), "CONNECT " + std::string(firmHost) + ":" + std::to_string(server.port()));
    }
    clear();
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    // Certificates are checked end to end: a session without the test CA is refused through the tunnel.
    CurlHTTPSession untrusting;
    try {
        untrusting.perform(get(server.origin(firmHost) + "/untrusted"));
        FAIL() << "an untrusted certificate was accepted through the proxy";
    } catch (const HTTPTransportError& e) {
        EXPECT_EQ(e.kind(), HTTPTransportError::Kind::tls);
    }
    EXPECT_TRUE(proxy.nextConnect().has_value());
    // Only the requests that reached the server through the tunnel were recorded.
    std::size_t seen = 0;
    for (const auto& r : server.requests()) seen += r.path == "/through" ? 1 : 0;
    EXPECT_EQ(seen, 2u);
}

TEST_F(ProxyEnvironment, NoProxyAndLoopbackServersGoDirect) {
    EchoServer::Options options;
    options.certHosts = {firmHost, "localhost", "127.0.0.1"};
    EchoServer server(options);
    ConnectProxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::setenv("no_proxy", (std::string(".firm.test,") + "example.org").c_str(), 1);
    auto session = server.makeSession();
    // The firm's host is covered by no_proxy: the session resolves it itself,
    // which fails here, and the proxy is never asked.
    EXPECT_THROW(session->perform(get(server.origin(firmHost) + "/")), HTTPTransportError);
    ::unsetenv("no_proxy");
    // A server on this machine is never reached through a proxy.
    EXPECT_EQ(session->perform(get(server.origin("127.0.0.1") + "/")).status, 200);
    EXPECT_EQ(session->perform(get(server.origin("localhost") + "/")).status, 200);
    EXPECT_EQ(proxy.nextConnect(std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace orvo
