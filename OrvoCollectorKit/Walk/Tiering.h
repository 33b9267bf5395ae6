#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// The transfer tier of one item, and whether it is too large to upload at all.
namespace Tiering {

// Kinds that are always T1: "message", "mail", "note", "contact", "calendar_event".
bool isAlwaysT1Kind(std::string_view kind) noexcept;

// First rule that applies: an always-T1 kind is T1; "cache" is T3; a photo or an
// image/ or video/ MIME type is T2, or T3 above t2MaxBytes; anything else is T1
// up to t1MaxBytes, T3 above t2MaxBytes, else T2. An absent size is never T3
// (unless "cache") and never T1 for media.
Tier tier(std::string_view kind, std::optional<std::string_view> mime, std::optional<std::int64_t> size,
          const CollectorLimits& limits) noexcept;

// True when the size is present and greater than maxObjectBytes.
bool isOversize(std::optional<std::int64_t> size, const CollectorLimits& limits) noexcept;

}  // namespace Tiering

}  // namespace orvo
