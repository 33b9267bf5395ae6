#pragma once
#include <optional>
#include <set>

#include "OrvoCollectorKit/Walk/DeviceConditions.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// Which tiers may transfer under the machine's current conditions.
namespace TransferGate {

// Nothing in low-power mode or at thermal serious/critical; only T1 on battery
// or a metered network; else every tier. A given set can only narrow the result.
std::set<Tier> allowedTiers(const DeviceConditions& conditions,
                            const std::optional<std::set<Tier>>& allowed = std::nullopt);

}  // namespace TransferGate

}  // namespace orvo
