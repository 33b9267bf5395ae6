#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::pass {

// Uploads the queued entries whose tier may move now through the scope's
// drain, then asks for the freezes that are due. With `sayTakenUp` (a pass's
// drain of what earlier walks left queued), what the drain took up is said first
// (earlierQueueLine). Never throws.
void drainQueue(const PassEnvironment& env, const ScopeSetup& scope, bool sayTakenUp = false) noexcept;

// What a pass says of the items earlier walks left queued that its drain
// took up; none when it took none.
std::optional<std::string> earlierQueueLine(const QueueDrain::Result& drained);

}  // namespace orvo::pass
