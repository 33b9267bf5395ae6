/*
 * Maps each Tier to its wire text and back; parsing compares the input with text() of every tier
 * in allTiers.
 */
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

std::string_view text(Tier tier) noexcept {
    switch (tier) {
        case Tier::T1: return "T1";
        case Tier::T2: return "T2";
        case Tier::T3: return "T3";
    }
    // Reached only for a value outside the three enumerators.
    return "T1";
}

std::optional<Tier> tierFromText(std::string_view value) noexcept {
    for (Tier t : allTiers)
        if (text(t) == value) return t;
    return std::nullopt;
}

}  // namespace orvo
