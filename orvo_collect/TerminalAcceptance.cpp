/*
 * Lets a foreground run accept a waiting scope while a background collector holds the state
 * folder's lock, then ends the run. acceptBesideTheAgent returns without effect unless such an
 * agent runs, a scope waits or a digest was given, and the device is enrolled. It then passes the
 * scope gate, checks that the acceptance reached the local queue, saves the agent settings,
 * signals the agent and prints what happens next. keepAgentSettings writes the server, sources and
 * device label to the agent's settings when the saved server differs.
 */
#include "orvo_collect/TerminalAcceptance.h"

#include <filesystem>
#include <string>

#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ScopeGate.h"

namespace orvo::collect {

namespace {

// Whether the queue records a scope that waits for the custodian.
bool scopeWaits(CollectorProgram& program) {
    // With no queue file, no scope can be recorded, so the store is not opened at all.
    std::error_code absent;
    if (!std::filesystem::exists(program.queuePath(), absent)) return false;
    try {
        // A CollectorExit from opening the store still ends the program; any other failure counts
        // as no scope waiting.
        return program.openStore()->scopeAwaiting().has_value();
    } catch (const CollectorExit&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void acceptBesideTheAgent(CollectorProgram& program) {
    const Options& options = program.options();
    if (options.daemon || options.enroll) return;
    const std::optional<CollectorLock::HeldBy> holder = CollectorLock::holder(program.stateFolder());
    // A lock holder alone is not enough: without readable agent arguments no background collector
    // holds the lock, and this run goes on as usual.
    if (!holder || !CollectorLock::agentArguments(program.stateFolder())) return;
    // With an explicit digest to acknowledge, the gate runs even when the queue shows nothing
    // waiting.
    if (!options.ackScopeDigest && !scopeWaits(program)) return;
    // Read beside the agent, which keeps the identity and the queue it uses.
    const std::optional<DeviceIdentity> identity = program.loadIdentity();
    if (!identity) return;
    CollectorRun& run = program.collectorRun();
    try {
        if (EnrollmentCommit::state(identity, program.openStore().get()) != EnrollmentState::enrolled) return;
    } catch (const CollectorExit&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    // The run's client and identity are set before passScopeGate, which takes the run.
    run.env.client = program.makeClient(identity->credential.credential, std::nullopt);
    run.env.identity = std::make_shared<CurrentIdentity>(identity->signer, identity->credential);
    const ScopeDecision decision = passScopeGate(run, true);
    // Nothing was waiting: the agent collects under the scope accepted before.
    if (!decision.acceptedNow) return;
    // The firm holds the acceptance; only one this computer recorded reaches the agent.
    bool recorded = false;
    try {
        recorded = program.openStore()->acceptedScopeDigest() == decision.block.digest;
    } catch (const std::exception&) {
        logCaught(run.env.log, "scope.not_recorded");
    }
    // fail throws, so the settings and the signal below are only reached when the queue holds the
    // accepted digest.
    if (!recorded)
        program.terminal().fail("the firm has your acceptance, but this computer could not record it, so the "
                                "background collector does not collect under it yet; run this again",
                                1);
    keepAgentSettings(program);
    if (run.platform.makeNotificationCenter) {
        try {
            if (const auto center = run.platform.makeNotificationCenter(program.stateFolder(), run.env.log))
                post(AgentSignal::stateChanged, *center);
        } catch (const std::exception&) {
            // Not told: the agent finds the acceptance in the queue at its next turn.
            logCaught(run.env.log, "agent.not_told");
        }
    }
    // A pause still holds every pass: the agent takes the scope, and collects once the pause ends.
    bool paused = false;
    try {
        paused = !PauseController(program.openStore()).flags().isCollecting();
    } catch (const std::exception&) {
        logCaught(run.env.log, "agent.flags_unread");
    }
    program.terminal().printLine("You accepted the firm's scope (version " + std::to_string(decision.block.version) +
                                 "). The background collector (process " + std::to_string(holder->pid) +
                                 (paused ? ") takes it, but collection is paused on this computer and collects "
                                           "under it once the pause ends."
                                         : ") collects under it now.") +
                                 " See: orvo-collect status");
    // Status 0 ends the run here, so it does not go on past the acceptance beside the agent.
    throw CollectorExit(0);
}

void keepAgentSettings(CollectorProgram& program) noexcept {
    // Skipped when the identity lasts only for this run or this run is the agent itself.
    if (program.identityEndsWithTheRun() || program.options().agent) return;
    carryOn(program.log(), "agent.settings_unsaved", [&] {
        const std::optional<AgentConfig> kept = AgentConfig::load(program.stateFolder());
        // Already saved for this server: the saved sources and label are left as they are.
        if (kept && kept->server == program.serverURL()) return;
        AgentConfig settings;
        settings.server = program.serverURL();
        settings.sources.assign(program.sourcesInEffect().begin(), program.sourcesInEffect().end());
        // The label given now wins, else the saved one, else none.
        settings.deviceLabel = program.options().deviceLabel ? program.options().deviceLabel
                               : kept                         ? kept->deviceLabel
                                                              : std::nullopt;
        settings.save(program.stateFolder());
    });
}

}  // namespace orvo::collect
