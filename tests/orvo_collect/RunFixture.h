#pragma once
// A collector run over the pass fixture's device, store and server, set up
// the way the program's start-up leaves it: a copy of the fixture's
// environment (its lines on a terminal over the fixture's streams) and the
// program's own scope set-up. For what only the program does with a pass:
// the agent, one-shot runs. Tests change and read `run`; pass() and
// withSources() act on it.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_collect/CollectorRun.h"
#include "orvo_collect/RunSetup.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/ReferenceServer.h"

namespace orvo::test {

class RunFixture : public PassPeerFixture {
public:
    explicit RunFixture(PassFixtureOptions options = {}) : PassPeerFixture(std::move(options)) { openRun(); }

    // The run over the fixture's environment, with the scope as setUpRun makes it.
    void openRun() {
        using namespace orvo::collect;
        run = std::make_unique<CollectorRun>();
        CollectorRun& r = *run;
        r.env = env;
        usePlatform(r, fakes.platform());
        r.env.output = terminalOutput(&terminal);
        r.terminal = &terminal;
        r.root = home;
        r.sourcesInEffect = {"files"};
        r.secretStore = secrets;
        r.httpSession = session;
        r.identityStore = std::make_shared<DeviceIdentityStore>(identityStore());
        setUpRun(r, block);
    }

    // A pass of the run: its environment, scope and report (not the pass
    // fixture's, which the run copied when it was made).
    orvo::collect::PassOutcome pass(const std::string& kind = "full") {
        return orvo::collect::runPass(run->env, *run->scope, run->lastPass, kind, std::nullopt, std::nullopt,
                                      std::nullopt);
    }

    // The run's scope with other sources selected (replaced whole, as a new scope would be).
    void withSources(std::vector<std::string> sources) {
        orvo::collect::ScopeSetup next = *run->scope;
        next.selectedSources = std::move(sources);
        run->scope = std::make_shared<const orvo::collect::ScopeSetup>(std::move(next));
    }

    std::istringstream in;
    orvo::collect::Terminal terminal{in, out, err};
    std::unique_ptr<orvo::collect::CollectorRun> run;
};

}  // namespace orvo::test
