#pragma once
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::pass {

// Uploads the queued entries whose tier may move now through the scope's
// drain, then asks for the freezes that are due. Never throws.
void drainQueue(const PassEnvironment& env, const ScopeSetup& scope) noexcept;

}  // namespace orvo::pass
