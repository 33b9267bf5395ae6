#include "orvo_collect/RunSetup.h"

#include <filesystem>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/ClientChannel.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"

namespace orvo::collect {

namespace {

// `path` equals `folder` or lies below it ("/" holds every absolute path).
bool isWithin(const std::string& path, const std::string& folder) { return isInsideHome(path, folder); }

// The state folder as named and, when links make it another path, as the
// file system resolves it: the walk never collects either.
std::vector<std::string> selfFolders(const std::string& stateFolder) {
    std::vector<std::string> folders{stateFolder};
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(stateFolder, error);
    if (!error && resolved.is_absolute() && resolved.string() != stateFolder) folders.push_back(resolved.string());
    return folders;
}

}  // namespace

std::vector<std::string> confineRoots(const WalkPlan& plan, const std::string& collectionRoot) {
    std::vector<std::string> confined;
    for (const std::string& root : plan.roots) {
        const std::optional<std::string> resolved = plan.resolveRoot(root);
        if (!resolved) continue;
        if (isWithin(*resolved, collectionRoot)) {
            confined.push_back(*resolved);
        } else if (isWithin(collectionRoot, *resolved)) {
            confined.push_back(collectionRoot);
        }
    }
    // A root inside another kept root (or the same root again) would list its
    // items twice in one walk: only the outermost, first-named one stays.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < confined.size(); ++i) {
        bool covered = false;
        for (std::size_t j = 0; j < confined.size() && !covered; ++j) {
            if (i == j) continue;
            covered = confined[i] == confined[j] ? j < i : isWithin(confined[i], confined[j]);
        }
        if (!covered) kept.push_back(confined[i]);
    }
    return kept;
}

void setUpRun(CollectorRun& run, const ScopeBlock& block) {
    static const ScopeDocument noDocument;  // the gate lets no block without one through
    const ScopeDocument& document = block.document ? *block.document : noDocument;
    ScopeSetup scope;
    scope.block = block;
    scope.plan = WalkPlan::fromScope(document, run.accountHome, run.accountID, run.limits, selfFolders(run.stateFolder));
    scope.plan.roots = confineRoots(scope.plan, run.root);
    scope.selectedSources = selectSources(run.sourcesInEffect, block.document);

    const CollectorInfo collector{toolString, wirePlatform, run.platform.osVersion(), run.accountHome, run.accountID};
    scope.manifestBuilder =
        ManifestBuilder{run.limits, run.deviceID(), run.holding, ScopeRef{block.version, block.digest}, collector, "full"};
    if (!run.conditions && run.platform.makeConditionsProbe) run.conditions = run.platform.makeConditionsProbe();

    // The transfer judges entries by this scope's roots only; the next scope
    // brings its own transfer.
    scope.entryTransfer = std::make_shared<EntryTransfer>(EntryTransfer{
        run.store,
        std::make_shared<ClientChannel>(run.client, ResumableTransfer(run.httpSession, run.cancellation)),
        [inputs = run.sourceInputs, staging = run.stagingFolder](const ManifestEntry& entry) {
            return materializeEntry(inputs, staging, entry);
        },
        [now = run.platform.now] { return RFC3339::string(now()); },
        [roots = scope.plan.roots] { return roots; },
    });
    scope.queueDrain = std::make_shared<QueueDrain>(
        QueueDrain{run.store, *scope.entryTransfer, StagingJanitor(run.stagingFolder),
                   [cancellation = run.cancellation, store = run.store] { return drainShouldStop(cancellation, store); },
                   run.uploadsInFlight});
    run.scope = std::make_shared<const ScopeSetup>(std::move(scope));
}

bool drainShouldStop(const CancellationToken& cancellation, const std::shared_ptr<CollectorStore>& store) noexcept {
    if (cancellation.isCancelled()) return true;
    try {
        // The heartbeat may have learnt of a revocation since the drain began.
        return PauseController(store).flags().revoked;
    } catch (...) {
        return true;  // flags that cannot be read hold the work, as at a pass's start
    }
}

void endOnIdentityMismatch(const Terminal& terminal) {
    terminal.fail(
        "this computer's home folder or account is not the one it enrolled with; nothing more was sent. Ask the firm "
        "to revoke this device and enroll again.",
        1);
}

void runOneShot(CollectorRun& run) {
    const PassOutcome outcome = runPass(run, *run.scope, run.lastPass, "full", std::nullopt, std::nullopt, std::nullopt);
    if (outcome == PassOutcome::identityMismatch) endOnIdentityMismatch(run.term());
    if (outcome == PassOutcome::revoked) wipeAfterRevoke(run);
    // A pass cut short by the server or the store has already said what is
    // still to send; the run is not reported as done.
    throw CollectorExit(run.lastPass.stoppedByFailure() ? 1 : 0);
}

void wipeAfterRevoke(CollectorRun& run) {
    if (run.store) run.store->close();
    const RevokeWipe::Report report = RevokeWipe::run(run.stateFolder, *run.secretStore);
    run.log.emit("revoke.wiped", {{"steps", CollectorLogValue::count(static_cast<std::int64_t>(report.completed.size()))},
                                  {"failed", CollectorLogValue::count(static_cast<std::int64_t>(report.failed.size()))}});
    run.term().printLine(
        "This computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
        "deleted; your query log is kept.");
    throw CollectorExit(0);
}

}  // namespace orvo::collect
