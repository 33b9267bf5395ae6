#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorAgent/Pass/ScopeChange.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"

namespace orvo::pass {

// What an accepted scope block decides: the plan, the sources, the manifest
// builder, and the transfer and drain that judge entries by the plan's roots.
// Made whole for one block and never changed: a new scope makes a new one
// and replaces it, so nothing keeps judging against the old scope.
struct ScopeSetup {
    ScopeBlock block;
    WalkPlan plan;
    std::vector<std::string> selectedSources;
    std::optional<ManifestBuilder> manifestBuilder;
    std::shared_ptr<EntryTransfer> entryTransfer;
    std::shared_ptr<QueueDrain> queueDrain;
};

// The scope for an accepted block, the plan made of it and the sources it
// walks: a manifest builder naming `collector`, and an entry transfer (the
// client's channel, uploads over `uploads`) and queue drain that judge
// entries by the plan's roots only.
std::shared_ptr<const ScopeSetup> makeScopeSetup(const PassEnvironment& env, const CollectorInfo& collector,
                                                 const std::shared_ptr<HTTPSession>& uploads, ScopeBlock block,
                                                 WalkPlan plan, std::vector<std::string> selectedSources);

// Whether a queue drain stops before its next entry: the program was told to
// stop, the firm sent a new scope or one waits for the custodian, or the
// device was revoked (or its flags cannot be read).
bool drainShouldStop(const CancellationToken& cancellation, const ScopeChange& scopeChange,
                     const std::shared_ptr<CollectorStore>& store) noexcept;

// Whether an upload of this tier may go on waiting (to try a failed request
// again, or for another entry's upload of the same content): not once the
// program is told to stop (`cancellation`), the custodian or the firm pauses,
// the device is revoked (the flag the heartbeat stores), or the tier may no
// longer move under the policy and the device's conditions. Asked about four
// times a second while an upload waits, so a revocation learnt by the agent
// ends the wait by its flag; cancelling the run's token ends it at once.
bool uploadMayWait(const CancellationToken& cancellation, const std::shared_ptr<CollectorStore>& store,
                   const std::shared_ptr<DeviceConditionsProbe>& conditions, Tier tier) noexcept;

}  // namespace orvo::pass
