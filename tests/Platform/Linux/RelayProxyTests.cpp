// Which proxy a relay connection takes from the environment: the variables in
// curl's order, no_proxy's forms, never a proxy for this machine, and proxy
// addresses that cannot be used.
#include "Platform/Linux/RelayProxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/Platform/Linux/ConnectProxy.h"

namespace orvo {
namespace {

// Matching ignores case and goes by whole dot-separated labels. "firm.test" and ".firm.test" both
// cover relay.firm.test, "irm.test" does not, and a listed host does not cover its parent domain.
// "*" covers every host, and blank entries and spaces cover none. An IP address matches only
// exactly, and a bracketed IPv6 entry matches the bare address.
TEST(RelayProxyTest, NoProxyCoversTheHostItselfAndTheDomainsItLiesIn) {
    struct Case {
        const char* list;
        const char* host;
        bool covered;
    };
    const Case cases[] = {
        {"*", "relay.firm.test", true},
        {"firm.test", "relay.firm.test", true},
        {".firm.test", "relay.firm.test", true},
        {"example.org, .FIRM.test", "Relay.Firm.Test", true},
        {"relay.firm.test", "relay.firm.test", true},
        {"firm.test", "firm.test", true},
        {"irm.test", "relay.firm.test", false},
        {"relay.firm.test", "firm.test", false},
        {"firm.test.example", "relay.firm.test", false},
        {"", "relay.firm.test", false},
        {" , ,", "relay.firm.test", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.10", false},
        {"[2001:db8::1]", "2001:db8::1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelayProxy::noProxyCovers(c.list, c.host), c.covered) << c.list << " / " << c.host;
}

class RelayProxyEnvironmentTest : public test::ProxyEnvironment {};

TEST_F(RelayProxyEnvironmentTest, TheVariablesAreReadInCurlsOrderAndLocalHostsGoDirect) {
    // No proxy is expected before anything is set here, so this check depends on the fixture
    // starting without proxy variables.
    EXPECT_EQ(RelayProxy::forHost("relay.firm.test"), std::nullopt);
    ::setenv("ALL_PROXY", "http://all.example:3128", 1);
    // Each variable set later in this test takes precedence over the ones before it: HTTPS_PROXY
    // over ALL_PROXY, then https_proxy over both.
    EXPECT_EQ(RelayProxy::forHost("relay.firm.test")->host, "all.example");
    ::setenv("HTTPS_PROXY", "upper.example:8080", 1);  // no scheme: http
    EXPECT_EQ(RelayProxy::forHost("relay.firm.test")->host, "upper.example");
    ::setenv("https_proxy", "http://[::1]", 1);  // no port: 1080, as curl
    const auto proxy = RelayProxy::forHost("relay.firm.test");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, "::1");
    EXPECT_EQ(proxy->port, "1080");
    // Loopback names and addresses go direct even though https_proxy is set.
    for (const char* local : {"127.0.0.1", "localhost", "::1"}) EXPECT_EQ(RelayProxy::forHost(local), std::nullopt) << local;
    ::setenv("NO_PROXY", "firm.test", 1);
    // NO_PROXY=firm.test sends relay.firm.test direct, while relay.other.test still gets the
    // proxy.
    EXPECT_EQ(RelayProxy::forHost("relay.firm.test"), std::nullopt);
    EXPECT_TRUE(RelayProxy::forHost("relay.other.test"));
}

// An https proxy, a SOCKS proxy or one with credentials makes forHost throw std::invalid_argument.
// Returning nullopt instead would send the relay connection direct without a word.
TEST_F(RelayProxyEnvironmentTest, AProxyThatCannotBeUsedIsRefusedNotBypassed) {
    for (const char* named : {"https://proxy.example:3128", "socks5://proxy.example:1080", "http://user:pw@proxy.example:3128"}) {
        SCOPED_TRACE(named);
        ::setenv("https_proxy", named, 1);
        EXPECT_THROW(RelayProxy::forHost("relay.firm.test"), std::invalid_argument);
    }
}

}  // namespace
}  // namespace orvo
