#pragma once
// What a pass runs with: the device enrolled (key and credential in an
// in-memory secret store), the scope accepted, the queue database in a
// temporary state folder, and the scope's set-up (plan, manifest builder,
// entry transfer over the shipped channel, queue drain) over the fake
// platform of tests/support/FakePlatform.h. The firm's server is a PassPeer:
// by default the in-process peer of tests/support/InProcessCollectorPeer.h,
// reached through the platform's recording session, so a pass test needs
// nothing outside the test program; PassPeerFixture.h puts the Python server
// there for the tests of the wire format, faults and durability. Log lines
// and the pass's report and error lines are kept for the test to read.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/PassReport.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/InProcessCollectorPeer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

// The firm's server as a pass test meets it.
class PassPeer {
public:
    virtual ~PassPeer() = default;
    virtual std::string baseURL() const = 0;
    // Where the platform's recording session hands each request.
    virtual std::shared_ptr<HTTPSession> transport() const = 0;
    virtual void addEnrollmentToken(const std::string& token) = 0;
    // The signed bodies of the manifests the server took, in order.
    virtual std::vector<JSONValue> manifestBodies() const = 0;
};

// The in-process peer: the server's default configuration, nothing to configure.
class InProcessPassPeer final : public PassPeer {
public:
    std::string baseURL() const override { return InProcessCollectorPeer::baseURL; }
    std::shared_ptr<HTTPSession> transport() const override { return server; }
    void addEnrollmentToken(const std::string& token) override { server->addEnrollmentToken(token); }
    std::vector<JSONValue> manifestBodies() const override {
        std::vector<JSONValue> bodies;
        for (const auto& manifest : server->manifests()) bodies.push_back(*manifest.member("body"));
        return bodies;
    }

    std::shared_ptr<InProcessCollectorPeer> server = std::make_shared<InProcessCollectorPeer>();
};

struct PassFixtureOptions {
    // Merged into the server's configuration before enrollment (limits, scope, ...).
    std::string serverConfig;
    // Attempts per client request: 1 so that an injected fault reaches the caller.
    std::int64_t maxAttempts = 1;
    // Uploads a pass keeps in flight at once: the program's own default.
    std::int64_t uploadsInFlight = UploadWorkers::defaultInFlight;
};

class PassFixture {
public:
    // How this collector names itself to the server.
    static constexpr const char* tool = "orvo-collector-linux/0.2.0";
    static constexpr const char* wirePlatform = "linux";

    explicit PassFixture(PassFixtureOptions options = {}, std::unique_ptr<PassPeer> peer = nullptr)
        : peer_(peer ? std::move(peer) : std::make_unique<InProcessPassPeer>()) {
        // A configured server is the Python one's (PassPeerFixture).
        if (!options.serverConfig.empty() && dynamic_cast<InProcessPassPeer*>(peer_.get()))
            throw std::logic_error("a server configuration needs the reference server");
        fakes.session = std::make_shared<RecordingHTTPSession>(peer_->transport());
        base = std::filesystem::canonical(dir.path());
        home = (base / "home").string();
        std::filesystem::create_directories(base / "home" / "Documents");
        std::filesystem::create_directories(base / "home" / "Desktop");
        stateFolder = (base / "state").string();
        maxAttempts = options.maxAttempts;
        uploadsInFlight = options.uploadsInFlight;
        enroll();
        open();
    }

    // What a fresh process would pass on: the same state folder and secret
    // store, a new store connection and client, and the scope's set-up over
    // the fake platform (its channel, transfer and drain are the shipped ones).
    void open() {
        using namespace orvo::pass;
        env = PassEnvironment{};
        env.machine = fakes.machine();
        env.output = PassOutput{[this](std::string_view line) { out << line << '\n'; },
                                [this](std::string_view line) { err << line << '\n'; }};
        env.log = CollectorLog(logSink.sink());
        env.accountHome = home;
        env.accountID = accountID;
        env.stateFolder = stateFolder;
        env.stagingFolder = stateFolder + "/staging";
        env.sourceInputs = CollectorSourceInputs::fixture({});
        const auto identity = identityStore().loadIdentity();
        if (!identity) throw std::runtime_error("no identity");
        env.identity = std::make_shared<CurrentIdentity>(identity->signer, identity->credential);
        env.client = std::make_shared<CollectorClient>(peer_->baseURL(), SecretText(identity->credential.credential),
                                                       session, maxAttempts, [](std::uint64_t) {}, env.cancellation);
        env.store = std::make_shared<CollectorStore>(stateFolder + "/queue.sqlite");
        env.limits = limits;
        env.holding = holding;
        env.conditions = conditions;
        env.uploadsInFlight = uploadsInFlight;
        setUpScope();
        std::filesystem::create_directories(env.stagingFolder);
    }

    // The accepted scope's set-up over the environment as it stands now, for
    // the sources in effect that the scope allows.
    void setUpScope(const std::set<std::string>& sourcesInEffect = {"files"}) {
        using namespace orvo::pass;
        WalkPlan plan = WalkPlan::fromScope(*block.document, home, accountID, limits, {stateFolder});
        plan.roots = resolvedRoots(plan);
        const CollectorInfo collector{tool, wirePlatform, fakes.platform().osVersion(), home, accountID};
        scope = makeScopeSetup(env, collector, session, block, std::move(plan),
                               selectSources(sourcesInEffect, block.document));
    }

    orvo::pass::PassOutcome pass(const std::string& kind = "full") {
        return orvo::pass::runPass(env, *scope, report, kind, std::nullopt, std::nullopt, std::nullopt);
    }

    // The scope in use with other sources selected (replaced whole, as a new scope would be).
    void withSources(std::vector<std::string> sources) {
        orvo::pass::ScopeSetup next = *scope;
        next.selectedSources = std::move(sources);
        scope = std::make_shared<const orvo::pass::ScopeSetup>(std::move(next));
    }

    // A file under the home, with a modification time inside the scope's window.
    std::filesystem::path file(const std::string& rel, const std::string& content) const {
        const auto path = base / "home" / rel;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, content);
        return path;
    }

    // Log lines that begin with the event name.
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& line : logSink.lines())
            if (line == name || line.rfind(name + " ", 0) == 0) found.push_back(line);
        return found;
    }
    // Log lines whose event name begins with the prefix (e.g. "freeze.").
    std::vector<std::string> eventsStarting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : logSink.lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    std::vector<std::string> outLines() const { return lines(out.str()); }

    // The signed bodies of the manifests the server took, in order.
    std::vector<JSONValue> manifestBodies() const { return peer_->manifestBodies(); }
    std::string baseURL() const { return peer_->baseURL(); }
    // The in-process peer; none when the reference server stands there.
    InProcessCollectorPeer* inProcessPeer() const {
        const auto* peer = dynamic_cast<const InProcessPassPeer*>(peer_.get());
        return peer ? peer->server.get() : nullptr;
    }

    DeviceIdentityStore identityStore() const {
        DeviceIdentityStore ids;
        ids.secrets = secrets;
        ids.preferHardware = false;
        return ids;
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    TempDir dir;
    std::filesystem::path base;
    std::string home;
    std::string stateFolder;
    const std::string accountID = "501";
    // The seams the run stands on; the session records every request.
    FakePlatform fakes;
    const std::shared_ptr<RecordingHTTPSession>& session = fakes.session;
    std::int64_t maxAttempts = 1;
    std::int64_t uploadsInFlight = UploadWorkers::defaultInFlight;
    const std::shared_ptr<MemorySecretStore>& secrets = fakes.secrets;
    const std::shared_ptr<FixedConditionsProbe>& conditions = fakes.conditions;
    CollectorLimits limits;
    Holding holding;
    std::vector<ServerKey> serverKeys;  // as the enrollment answer listed them
    ScopeBlock block;
    std::string deviceID;
    CapturingLogSink logSink;
    std::ostringstream out;  // the pass's report lines
    std::ostringstream err;  // what went wrong, in words
    orvo::pass::PassEnvironment env;
    std::shared_ptr<const orvo::pass::ScopeSetup> scope;
    orvo::pass::PassReport report;

protected:
    std::unique_ptr<PassPeer> peer_;

private:
    void enroll() {
        const std::string token = "xzr_PassFixture-1";
        peer_->addEnrollmentToken(token);
        CollectorClient client(peer_->baseURL(), std::nullopt, session, maxAttempts, [](std::uint64_t) {});
        const DeviceIdentityStore ids = identityStore();
        const auto signer = ids.makeKey();
        const EnrollResponse enrolled =
            client.enroll(SecretText("https://firm.example/collect#t=" + token), *signer, wirePlatform,
                          fakes.platform().osVersion(), tool, "Custodian computer", home, accountID);
        ids.saveIdentity(enrolled, *signer, std::chrono::system_clock::now());
        deviceID = enrolled.deviceId;
        serverKeys = enrolled.serverKeys.value_or(std::vector<ServerKey>{});
        limits = enrolled.limits;
        holding = enrolled.holding;
        const ScopeStateResponse state = client.fetchScope();
        block = state.pending ? *state.pending : *state.effective;
        client.acknowledgeScope(deviceID, block, *signer);
    }
};

}  // namespace orvo::test
