#pragma once
// A CONNECT proxy on loopback (tests/peers/connect_proxy.py) and a fixture that
// sets the proxy variables for one test and takes them all away after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/TestSupport.h"

namespace orvo::test {

class ConnectProxy {
public:
    ConnectProxy()
        : child_({"/usr/bin/python3", (sourceDir() / "tests/peers/connect_proxy.py").string()}) {
        const auto line = child_.readLine(std::chrono::seconds(30));
        if (!line || line->rfind("READY ", 0) != 0) throw std::runtime_error("the proxy did not start");
        url_ = "http://127.0.0.1:" + line->substr(6);
    }
    const std::string& url() const { return url_; }
    // The next CONNECT the proxy reports, or none within a short wait.
    std::optional<std::string> nextConnect(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        return child_.readLine(wait);
    }

private:
    ChildProcess child_;
    std::string url_;
};

// Sets the proxy variables for one test and takes them all away after it.
class ProxyEnvironment : public ::testing::Test {
public:
    static constexpr const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                            "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    static void clear() {
        for (const char* name : names) ::unsetenv(name);
    }

protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
};

}  // namespace orvo::test
