#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"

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

}  // namespace orvo::collect
