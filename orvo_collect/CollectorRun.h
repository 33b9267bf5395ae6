#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "orvo_collect/Options.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/PassReport.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"
#include "orvo_collect/StopSignals.h"
#include "Platform/Platform.h"
#include "orvo_collect/Terminal.h"

namespace orvo {
class IndexDrainer;
}

namespace orvo::collect {

// The pass is the program's own work: its names are spoken here without their namespace.
using namespace orvo::pass;

// The command-line collector's run, by lifetime: what its start-up fixes
// (what passes read, in `env`, and what only the program itself uses), the
// scope in use (made whole by setUpRun for an accepted block and replaced
// whole when the agent adopts another), and what the last pass left undone.
// Pass code takes `env`, the scope and the report, never the whole run.
struct CollectorRun {
    // Start-up: what every pass, drain and freeze request reads.
    PassEnvironment env;

    // Start-up: the program's own.
    // Every service of the machine; the pass reads its part (env.machine) of it.
    Platform platform;
    const Terminal* terminal = nullptr;
    Options options;
    std::string root;  // the collection root
    std::set<std::string> sourcesInEffect;
    std::shared_ptr<SecretStore> secretStore;
    // The one HTTP session of the process: the client's requests and the
    // uploads go through it.
    std::shared_ptr<HTTPSession> httpSession;
    // Made when SIGINT or SIGTERM asks the program to stop (it also cancels
    // `env.cancellation`); none when nothing outside can stop the run.
    std::shared_ptr<StopRequest> stop;
    std::shared_ptr<DeviceIdentityStore> identityStore;
    // The on-device index (and its freshness for the heartbeat) and whether
    // the query log opened; without both the relay stays off.
    std::shared_ptr<OnDeviceIndex> index;
    std::function<std::optional<std::string>()> indexFreshAsOf;
    // Indexes what the passes queue, on its own thread; none without an index.
    std::shared_ptr<IndexDrainer> indexDrainer;
    bool queryLogOpen = false;

    // The scope in use; none before the gate accepted one. Once the agent
    // runs, its loop replaces it and other threads read it through
    // Agent::scope().
    std::shared_ptr<const ScopeSetup> scope;

    // What the last collection pass left to send and why (set by every pass).
    PassReport lastPass;

    const Terminal& term() const { return *terminal; }
};

// The services of `platform` that a pass reads.
inline PassMachine passMachine(const Platform& platform) {
    return PassMachine{.makeFileSystem = platform.makeFileSystem,
                       .fileCloner = platform.fileCloner,
                       .mboxReader = platform.mboxReader,
                       .diskPolicy = platform.diskPolicy,
                       .now = platform.now};
}

// The run's platform, and the pass's part of it.
inline void usePlatform(CollectorRun& run, Platform platform) {
    run.platform = std::move(platform);
    run.env.machine = passMachine(run.platform);
}

// A pass's lines on the program's terminal.
inline PassOutput terminalOutput(const Terminal* terminal) {
    return PassOutput{[terminal](std::string_view line) { terminal->printLine(line); },
                      [terminal](std::string_view line) { terminal->writeError(line); }};
}

}  // namespace orvo::collect
