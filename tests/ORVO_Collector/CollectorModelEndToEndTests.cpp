// The model against the reference server over http on loopback, with the
// agent's side of the shared state read the way the agent reads it: its own
// store connection and the inter-process signal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ORVO_Collector/CollectorModel.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "Platform/Linux/FileSecretStore.h"
#include "Platform/Linux/LinuxNotificationCenter.h"
#include "tests/ORVO_Collector/ModelFakes.h"
#include "tests/support/KillingSecretStore.h"
#include "tests/support/ReferenceServer.h"

namespace orvo::test {
namespace {

// What a running agent sees of the state-changed signal.
struct AgentListener {
    explicit AgentListener(const std::string& stateFolder) : center(stateFolder) {
        observe(AgentSignal::stateChanged, center, [this] {
            std::lock_guard lock(mutex);
            ++signals;
            changed.notify_all();
        });
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return signals >= count; });
    }
    LinuxNotificationCenter center;
    std::mutex mutex;
    std::condition_variable changed;
    int signals = 0;
};

TEST(CollectorModelEndToEnd, EnrollAcceptPauseAndResumeAgainstTheReferenceServer) {
    ReferenceServerOptions options;
    options.http = true;
    options.enrollmentTokens = {"xzr_e2eToken-1"};
    ReferenceServer server(options);

    ModelFixture f;
    f.defaultServer = server.baseURL();
    auto services = f.services();
    services.makeClient = CollectorModel::httpClients(std::make_shared<CurlHTTPSession>());
    std::filesystem::create_directories(f.base());
    auto appCenter = std::make_shared<LinuxNotificationCenter>(f.base());
    services.signals = appCenter;
    AgentListener agent(f.base());
    CollectorModel model(std::move(services));
    ASSERT_EQ(model.phase(), CollectorModel::Phase::notEnrolled);

    // The link as pasted from a message, for the server this build names.
    const std::string linkHost = "https://127.0.0.1:" + std::to_string(server.port());
    model.setPastedLink(linkHost + "/collect#t=xzr_e2eToken-1\n");
    model.enroll();
    ASSERT_EQ(model.message(), std::nullopt);
    ASSERT_EQ(model.phase(), CollectorModel::Phase::awaitingScope);
    ASSERT_TRUE(model.scope());
    EXPECT_EQ(model.scope()->version, 1);
    EXPECT_EQ(f.meta("holding").has_value(), true);

    model.acceptScope();
    ASSERT_EQ(model.phase(), CollectorModel::Phase::collecting);
    EXPECT_EQ(f.acceptedDigest(), model.scope()->digest);
    EXPECT_NE(server.recordedRequests("scope_ack").find("\"status\": 200"), std::string::npos)
        << server.recordedRequests("scope_ack");
    EXPECT_EQ(server.failedRequests().find("\"ok\": false"), std::string::npos) << server.failedRequests();
    ASSERT_TRUE(agent.waitFor(1));

    // The agent's own connection sees the custodian's pause, and a signed
    // change waits for its next heartbeat.
    auto agentStore = std::make_shared<CollectorStore>(f.queuePath());
    const PauseController agentView(agentStore);
    model.togglePause(true);
    ASSERT_TRUE(agent.waitFor(2));
    EXPECT_TRUE(agentView.flags().custodianPaused);
    const auto change = agentView.pendingStateChange();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->body.member("state")->asString(), "paused_by_custodian");
    EXPECT_EQ(model.flags().custodianPaused, true);

    // The agent program itself reads the same flag from the queue.
    const auto agentStatus = [&] {
        return runProcess({ORVO_COLLECT_BINARY, "status", "--root", f.home.path().string(), "--fixture"});
    };
    ProcessResult status = agentStatus();
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("State: Paused on this computer\n"), std::string::npos) << status.out;

    model.togglePause(false);
    ASSERT_TRUE(agent.waitFor(3));
    status = agentStatus();
    // The pause is lifted; what it says now is not "Collecting", since no
    // agent runs (and a fixture run sees no identity of the application's).
    EXPECT_TRUE(status.out.starts_with("State: ")) << status.out;
    EXPECT_EQ(status.out.find("Paused"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("State: Collecting"), std::string::npos) << status.out;
    EXPECT_FALSE(agentView.flags().custodianPaused);
    EXPECT_EQ(model.message(), std::nullopt);
    agentStore->close();

    // The link is spent: a second enrollment with it is refused as such.
    ModelFixture again;
    again.defaultServer = server.baseURL();
    auto second = again.services();
    second.makeClient = CollectorModel::httpClients(std::make_shared<CurlHTTPSession>());
    CollectorModel other(std::move(second));
    other.setPastedLink(linkHost + "/collect#t=xzr_e2eToken-1");
    other.enroll();
    EXPECT_EQ(other.phase(), CollectorModel::Phase::notEnrolled);
    EXPECT_TRUE(other.message() == "This link is spent, expired or canceled. Ask the firm for a new one." ||
                other.message() == "The firm's server refused this enrollment.")
        << *other.message();
}

// A build that names no server enrolls at the host of the pasted link, over
// https, once the custodian confirmed that host; acceptance keeps that server.
TEST(CollectorModelEndToEnd, WithoutABuiltInServerTheLinksHttpsServerIsUsed) {
    ReferenceServerOptions options;
    options.enrollmentTokens = {"xzr_linkHost-1"};
    ReferenceServer server(options);
    ASSERT_TRUE(server.isHTTPS());

    ModelFixture f;
    f.defaultServer = "";
    auto services = f.services();
    CurlHTTPSession::Settings settings;
    settings.extraCAFile = server.caFile();
    services.makeClient = CollectorModel::httpClients(std::make_shared<CurlHTTPSession>(settings));
    CollectorModel model(std::move(services));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    model.setPastedLink("https://" + host + "/collect#t=xzr_linkHost-1");
    model.enroll();
    ASSERT_EQ(model.hostToConfirm(), host);
    // Nothing reached the server before the confirmation.
    EXPECT_EQ(server.recordedRequests().find("enroll"), std::string::npos) << server.recordedRequests();
    model.confirmHost();
    ASSERT_EQ(model.message(), std::nullopt);
    ASSERT_EQ(model.phase(), CollectorModel::Phase::awaitingScope);
    model.acceptScope();
    ASSERT_EQ(model.phase(), CollectorModel::Phase::collecting);
    EXPECT_EQ(AgentConfig::load(f.base())->server, server.baseURL());
}

// A server that never answers ends the enrollment with a message after a few
// attempts, instead of leaving the panel at "Connecting…".
TEST(CollectorModelEndToEnd, AnUnreachableServerEndsTheEnrollment) {
    int port = 0;
    {
        // A loopback port that nothing listens on.
        ReferenceServerOptions options;
        options.http = true;
        ReferenceServer gone(options);
        port = gone.port();
    }
    ModelFixture f;
    f.defaultServer = "http://127.0.0.1:" + std::to_string(port) + "/collector/v1";
    auto services = f.services();
    services.makeClient = CollectorModel::httpClients(std::make_shared<CurlHTTPSession>());
    CollectorModel model(std::move(services));
    model.setPastedLink("https://127.0.0.1:" + std::to_string(port) + "/collect#t=xzr_abcdef");
    model.enroll();
    EXPECT_EQ(model.phase(), CollectorModel::Phase::notEnrolled);
    EXPECT_EQ(model.message(), "Could not reach the firm's server at 127.0.0.1:" + std::to_string(port) +
                                   ". Check your connection and try again.");
}

// The application's enrollment killed (SIGKILL) at each write of what the
// server's answer leaves, the identity kept in files as a keyring would keep
// it: the next start finds this computer not enrolled (a new link enrolls
// it) or enrolled and waiting for the scope, never a dead end. An identity
// whose record never reached the queue, as the identity-first order of an
// earlier version could leave it, likewise asks for a new link.
TEST(CollectorModelEndToEnd, AnEnrollmentKilledAtAnyStepIsCompletedOnTheNextStart) {
    using Phase = CollectorModel::Phase;
    using When = KillingSecretStore::When;
    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    const std::string linkHost = "https://127.0.0.1:" + std::to_string(server.port());
    int tokens = 0;
    const auto newLink = [&] {
        const std::string token = "xzr_killedEnrollment-" + std::to_string(++tokens);
        server.addEnrollmentToken(token);
        return linkHost + "/collect#t=" + token;
    };

    struct Row {
        const char* name;
        const char* secret;  // the write the enrollment is killed at; none: the state is made instead
        When when;
        Phase next;
    };
    const Row rows[] = {
        {"record stored, no key", "device-key", When::beforeWriting, Phase::notEnrolled},
        {"key saved, no credential", "device-credential", When::beforeWriting, Phase::notEnrolled},
        {"credential saved", "device-credential", When::afterWriting, Phase::awaitingScope},
        {"identity saved without its record", nullptr, When::afterWriting, Phase::notEnrolled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelFixture f;
        f.defaultServer = server.baseURL();
        const auto files = std::make_shared<FileSecretStore>(f.base(), "collector");
        const auto services = [&](std::shared_ptr<SecretStore> secrets) {
            auto s = f.services();
            s.secrets = std::move(secrets);
            s.makeClient = CollectorModel::httpClients(std::make_shared<CurlHTTPSession>());
            return s;
        };
        if (row.secret) {
            const std::string link = newLink();
            ASSERT_TRUE(killedInChild([&] {
                CollectorModel model(services(std::make_shared<KillingSecretStore>(files, row.secret, row.when)));
                model.setPastedLink(link);
                model.enroll();
            }));
        } else {
            DeviceIdentityStore identity{files, false, nullptr};
            const auto key = identity.makeKey();
            identity.saveIdentity(ModelFixture::enrollAnswer(*key), *key, std::chrono::system_clock::now());
        }

        CollectorModel next(services(files));
        EXPECT_EQ(next.phase(), row.next);
        EXPECT_EQ(next.message(), std::nullopt);
        if (next.phase() == Phase::notEnrolled) {
            next.setPastedLink(newLink());
            next.enroll();
            ASSERT_EQ(next.message(), std::nullopt);
        } else {
            next.fetchScope();
        }
        ASSERT_EQ(next.phase(), Phase::awaitingScope);
        next.acceptScope();
        ASSERT_EQ(next.phase(), Phase::collecting);
        // A later start finds the same.
        EXPECT_EQ(CollectorModel(services(files)).phase(), Phase::collecting);
        EXPECT_EQ(server.failedRequests().find("\"ok\": false"), std::string::npos) << server.failedRequests();
    }
}

}  // namespace
}  // namespace orvo::test
