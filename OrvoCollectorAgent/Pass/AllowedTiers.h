#pragma once
#include <set>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorKit/Wire/Tier.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"

namespace orvo::pass {

// The tiers that may move content now: the stored policy (the default one
// when it cannot be read) under the device's conditions and `flags`.
std::set<Tier> allowedTiersNow(const PassEnvironment& env, const PauseFlags& flags);

}  // namespace orvo::pass
