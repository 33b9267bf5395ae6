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
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"

namespace orvo::collect {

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
// stop, or the device was revoked (or its flags cannot be read).
bool drainShouldStop(const CancellationToken& cancellation, const std::shared_ptr<CollectorStore>& store) noexcept;

}  // namespace orvo::collect
