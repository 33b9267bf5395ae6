#pragma once
// The pass fixture against the reference server (tests/server, Python) on
// plain http over loopback, reached through the real curl session: for the
// tests that need what only that server gives (its configuration, injected
// faults, its record of every request and its verdicts on our wire format)
// and the durability tests. Their suites are labelled peer.
#include <memory>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/OrvoCollectorAgent/Pass/PassFixture.h"
#include "tests/support/ReferenceServer.h"

namespace orvo::test {

class ReferenceServerPassPeer final : public PassPeer {
public:
    explicit ReferenceServerPassPeer(const std::string& config) {
        ReferenceServerOptions options;
        options.http = true;
        server = std::make_unique<ReferenceServer>(options);
        if (!config.empty()) server->configure(config);
    }

    std::string baseURL() const override { return server->baseURL(); }
    std::shared_ptr<HTTPSession> transport() const override { return curl; }
    void addEnrollmentToken(const std::string& token) override { server->addEnrollmentToken(token); }
    std::vector<JSONValue> manifestBodies() const override {
        std::vector<JSONValue> bodies;
        for (const auto& request : requests("manifests"))
            if (const auto* text = request.member("body_text"); text && text->isString())
                bodies.push_back(*JCS::parseText(text->asString()).member("body"));
        return bodies;
    }
    std::vector<JSONValue> requests(const std::string& route) const {
        return JCS::parseText(server->recordedRequests(route)).member("requests")->asArray();
    }

    std::unique_ptr<ReferenceServer> server;
    std::shared_ptr<HTTPSession> curl = std::make_shared<CurlHTTPSession>();
};

class PassPeerFixture : public PassFixture {
public:
    explicit PassPeerFixture(PassFixtureOptions options = {})
        : PassFixture(options, std::make_unique<ReferenceServerPassPeer>(options.serverConfig)),
          server(static_cast<ReferenceServerPassPeer&>(*peer_).server.get()) {}

    std::vector<JSONValue> requests(const std::string& route) const {
        return static_cast<const ReferenceServerPassPeer&>(*peer_).requests(route);
    }
    // The server's own verdicts on our wire format: empty when every request passed.
    std::vector<JSONValue> failedRequests() const {
        return JCS::parseText(server->failedRequests()).member("requests")->asArray();
    }

    ReferenceServer* server;
};

}  // namespace orvo::test
