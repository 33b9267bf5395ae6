/*
 * Builds the set in two steps: the device conditions choose an empty, T1-only or full set, then an
 * optional caller set removes any tier it lacks, so it can never add one.
 */
#include "OrvoCollectorKit/Walk/TransferGate.h"

namespace orvo::TransferGate {

std::set<Tier> allowedTiers(const DeviceConditions& conditions, const std::optional<std::set<Tier>>& allowed) {
    using Thermal = DeviceConditions::Thermal;
    std::set<Tier> result;
    if (conditions.lowPowerMode) return result;
    if (conditions.thermal == Thermal::serious || conditions.thermal == Thermal::critical) return result;
    if (conditions.onBattery || conditions.meteredNetwork)
        result = {Tier::T1};
    else
        result = {allTiers.begin(), allTiers.end()};
    if (allowed) std::erase_if(result, [&](Tier t) { return allowed->count(t) == 0; });
    return result;
}

}  // namespace orvo::TransferGate
