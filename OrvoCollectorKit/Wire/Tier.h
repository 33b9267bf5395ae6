#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace orvo {

// Transfer tiers, ordered T1 < T2 < T3; written as "T1", "T2", "T3".
enum class Tier { T1, T2, T3 };

// In declaration order.
inline constexpr std::array<Tier, 3> allTiers{Tier::T1, Tier::T2, Tier::T3};

std::string_view text(Tier tier) noexcept;
// The tier whose text is `text`; nothing for any other text.
std::optional<Tier> tierFromText(std::string_view value) noexcept;

}  // namespace orvo
