#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Heartbeat/TransferScheduler.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/ClientChannel.h"

namespace orvo::pass {

std::shared_ptr<const ScopeSetup> makeScopeSetup(const PassEnvironment& env, const CollectorInfo& collector,
                                                 const std::shared_ptr<HTTPSession>& uploads, ScopeBlock block,
                                                 WalkPlan plan, std::vector<std::string> selectedSources) {
    ScopeSetup scope;
    scope.manifestBuilder = ManifestBuilder{env.limits, env.deviceID(), env.holding,
                                            ScopeRef{block.version, block.digest}, collector, "full"};
    scope.block = std::move(block);
    scope.plan = std::move(plan);
    scope.selectedSources = std::move(selectedSources);

    // The transfer judges entries by this scope's roots only; the next scope
    // brings its own transfer.
    scope.entryTransfer = std::make_shared<EntryTransfer>(EntryTransfer{
        env.store,
        std::make_shared<ClientChannel>(env.client, ResumableTransfer(uploads, env.cancellation)),
        [inputs = env.sourceInputs, staging = env.stagingFolder](const ManifestEntry& entry) {
            return materializeEntry(inputs, staging, entry);
        },
        [now = env.machine.now] { return RFC3339::string(now()); },
        [roots = scope.plan.roots] { return roots; },
        [cancellation = env.cancellation, store = env.store, conditions = env.conditions](Tier tier) {
            return uploadMayWait(cancellation, store, conditions, tier);
        },
        env.log,
    });
    scope.queueDrain = std::make_shared<QueueDrain>(
        QueueDrain{env.store, *scope.entryTransfer, StagingJanitor(env.stagingFolder),
                   [cancellation = env.cancellation, change = env.scopeChange, store = env.store] {
                       return drainShouldStop(cancellation, change, store);
                   },
                   env.uploadsInFlight, env.log});
    return std::make_shared<const ScopeSetup>(std::move(scope));
}

bool drainShouldStop(const CancellationToken& cancellation, const ScopeChange& scopeChange,
                     const std::shared_ptr<CollectorStore>& store) noexcept {
    // Under a scope the firm has replaced nothing more is sent.
    if (cancellation.isCancelled() || scopeChange.announced()) return true;
    try {
        // The heartbeat may have learnt of a revocation since the drain began.
        if (PauseController(store).flags().revoked) return true;
        // Nothing is sent while the firm's scope waits for the custodian: it
        // may leave out what the queue holds.
        return store->scopeAwaiting().has_value();
    } catch (const std::exception&) {
        return true;  // flags that cannot be read hold the work, as at a pass's start
    }
}

}  // namespace orvo::pass

namespace orvo::pass {

bool uploadMayWait(const CancellationToken& cancellation, const std::shared_ptr<CollectorStore>& store,
                   const std::shared_ptr<DeviceConditionsProbe>& conditions, Tier tier) noexcept {
    if (cancellation.isCancelled()) return false;
    try {
        const PauseFlags flags = PauseController(store).flags();
        if (!flags.isCollecting()) return false;
        CollectorPolicy policy;
        try {
            policy = CollectorPolicy::load(*store);
        } catch (const std::exception&) {
            // Asked four times a second while an upload waits: the pass's own
            // reading logs an unreadable policy, this one falls back quietly.
            policy = CollectorPolicy::defaultPolicy();
        }
        const DeviceConditions now = conditions ? conditions->current() : DeviceConditions{};
        return TransferScheduler::allowedTiers(now, policy, flags).contains(tier);
    } catch (const std::exception&) {
        return false;  // flags that cannot be read hold the work, as at a pass's start
    }
}

}  // namespace orvo::pass
