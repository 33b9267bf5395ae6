#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::pass {

// The kinds the firm's scope names that the scope in use does not collect,
// because the run's sources leave them out (raw names, in the kinds' order).
// None without a scope document.
std::vector<std::string> kindsNotCollected(const ScopeSetup& scope);

// The line that names them after a walk: "Not collected by this run (the
// firm's scope names them; add them with --sources): " and the names joined
// by ", "; with `lastPass`, "by the last pass" (as status tells it). Empty
// when there are none.
std::string notCollectedLine(const std::vector<std::string>& kinds, bool lastPass = false);

}  // namespace orvo::pass
