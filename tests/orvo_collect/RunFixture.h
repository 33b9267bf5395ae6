#pragma once
// A collector run against the reference server on plain http over loopback,
// set up the way the program's start-up leaves it: the device enrolled
// (key and credential in an in-memory secret store), the scope accepted, the
// queue database in a temporary state folder, and the program's own run
// set-up (plan, manifest builder, entry transfer over the shipped channel,
// queue drain) over the fake platform of tests/support/FakePlatform.h. Log lines and both output streams
// are kept for the test to read.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/ClientChannel.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"
#include "orvo_collect/RunSetup.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

struct RunFixtureOptions {
    // Merged into the server's configuration before enrollment (limits, scope, ...).
    std::string serverConfig;
    // Attempts per client request: 1 so that an injected fault reaches the caller.
    std::int64_t maxAttempts = 1;
};

class RunFixture {
public:
    explicit RunFixture(RunFixtureOptions options = {}) {
        ReferenceServerOptions serverOptions;
        serverOptions.http = true;
        server = std::make_unique<ReferenceServer>(serverOptions);
        if (!options.serverConfig.empty()) server->configure(options.serverConfig);
        base = std::filesystem::canonical(dir.path());
        home = (base / "home").string();
        std::filesystem::create_directories(base / "home" / "Documents");
        std::filesystem::create_directories(base / "home" / "Desktop");
        stateFolder = (base / "state").string();
        maxAttempts = options.maxAttempts;
        enroll();
        open();
    }

    // The run as a fresh process would set it up: the same state folder and
    // secret store, a new store connection and client, and the rest made by
    // the program's own set-up over the fake platform (its channel, transfer
    // and drain are the shipped ones).
    void open() {
        using namespace orvo::collect;
        run = std::make_unique<CollectorRun>();
        CollectorRun& r = *run;
        r.terminal = &terminal;
        r.platform = fakes.platform();
        r.output = terminalOutput(&terminal);
        r.log = CollectorLog(logSink.sink());
        r.root = home;
        r.accountHome = home;
        r.accountID = accountID;
        r.stateFolder = stateFolder;
        r.stagingFolder = stateFolder + "/staging";
        r.sourcesInEffect = {"files"};
        r.secretStore = secrets;
        r.sourceInputs = CollectorSourceInputs::fixture({});
        r.httpSession = r.platform.makeHTTPSession();
        r.identityStore = std::make_shared<DeviceIdentityStore>(identityStore());
        const auto identity = r.identityStore->loadIdentity();
        if (!identity) throw std::runtime_error("no identity");
        r.identity = std::make_shared<CurrentIdentity>(identity->signer, identity->credential);
        r.client = std::make_shared<CollectorClient>(server->baseURL(), identity->credential.credential,
                                                     r.httpSession, maxAttempts, [](std::uint64_t) {});
        r.store = std::make_shared<CollectorStore>(stateFolder + "/queue.sqlite");
        r.limits = limits;
        r.holding = holding;
        setUpRun(r, block);
        std::filesystem::create_directories(r.stagingFolder);
    }

    orvo::collect::PassOutcome pass(const std::string& kind = "full") {
        return orvo::collect::runPass(*run, *run->scope, run->lastPass, kind, std::nullopt, std::nullopt, std::nullopt);
    }

    // The scope in use with other sources selected (replaced whole, as a new scope would be).
    void withSources(std::vector<std::string> sources) {
        orvo::collect::ScopeSetup scope = *run->scope;
        scope.selectedSources = std::move(sources);
        run->scope = std::make_shared<const orvo::collect::ScopeSetup>(std::move(scope));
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

    std::vector<JSONValue> requests(const std::string& route) const {
        return JCS::parseText(server->recordedRequests(route)).member("requests")->asArray();
    }
    // The signed bodies of the manifests the server recorded, in order.
    std::vector<JSONValue> manifestBodies() const {
        std::vector<JSONValue> bodies;
        for (const auto& request : requests("manifests"))
            if (const auto* text = request.member("body_text"); text && text->isString())
                bodies.push_back(*JCS::parseText(text->asString()).member("body"));
        return bodies;
    }
    // The server's own verdicts on our wire format: empty when every request passed.
    std::vector<JSONValue> failedRequests() const {
        return JCS::parseText(server->failedRequests()).member("requests")->asArray();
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
    std::unique_ptr<ReferenceServer> server;
    // The seams the run stands on; the session records every request.
    FakePlatform fakes;
    const std::shared_ptr<RecordingHTTPSession>& session = fakes.session;
    std::int64_t maxAttempts = 1;
    const std::shared_ptr<MemorySecretStore>& secrets = fakes.secrets;
    const std::shared_ptr<FixedConditionsProbe>& conditions = fakes.conditions;
    CollectorLimits limits;
    Holding holding;
    std::vector<ServerKey> serverKeys;  // as the enrollment answer listed them
    ScopeBlock block;
    std::string deviceID;
    CapturingLogSink logSink;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    orvo::collect::Terminal terminal{in, out, err};
    std::unique_ptr<orvo::collect::CollectorRun> run;

private:
    void enroll() {
        const std::string token = "xzr_RunFixture-1";
        server->addEnrollmentToken(token);
        CollectorClient client(server->baseURL(), std::nullopt, session, maxAttempts, [](std::uint64_t) {});
        const DeviceIdentityStore ids = identityStore();
        const auto signer = ids.makeKey();
        const EnrollResponse enrolled =
            client.enroll(SecretText("https://firm.example/collect#t=" + token), *signer, collect::wirePlatform,
                          fakes.platform().osVersion(), orvo::collect::toolString, "Custodian computer", home, accountID);
        ids.saveIdentity(enrolled, *signer, std::chrono::system_clock::now());
        deviceID = enrolled.deviceId;
        serverKeys = enrolled.serverKeys.value_or(std::vector<ServerKey>{});
        limits = enrolled.limits;
        holding = enrolled.holding;
        const ScopeStateResponse scope = client.fetchScope();
        block = scope.pending ? *scope.pending : *scope.effective;
        client.acknowledgeScope(deviceID, block, *signer);
    }
};

}  // namespace orvo::test
