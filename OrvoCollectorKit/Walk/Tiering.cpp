/*
 * Picks a transfer tier for one item from its kind, optional MIME type and optional size, checked
 * against the collector limits, and separately tests whether a size exceeds maxObjectBytes.
 */
#include "OrvoCollectorKit/Walk/Tiering.h"

#include <array>

namespace orvo::Tiering {

namespace {

constexpr std::array<std::string_view, 5> alwaysT1Kinds{"message", "mail", "note", "contact", "calendar_event"};

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    // substr clamps to the text's length, so a text shorter than the prefix just compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool isAlwaysT1Kind(std::string_view kind) noexcept {
    for (std::string_view k : alwaysT1Kinds)
        if (k == kind) return true;
    return false;
}

Tier tier(std::string_view kind, std::optional<std::string_view> mime, std::optional<std::int64_t> size,
          const CollectorLimits& limits) noexcept {
    if (isAlwaysT1Kind(kind)) return Tier::T1;
    if (kind == "cache") return Tier::T3;
    // Media is tested before the general size rules, so a small image is T2 even when a text file
    // of the same size would be T1.
    const bool media = kind == "photo" || (mime && (startsWith(*mime, "image/") || startsWith(*mime, "video/")));
    if (media) {
        if (size && *size > limits.t2MaxBytes) return Tier::T3;
        return Tier::T2;
    }
    if (!size || *size <= limits.t1MaxBytes) return Tier::T1;
    if (*size > limits.t2MaxBytes) return Tier::T3;
    return Tier::T2;
}

bool isOversize(std::optional<std::int64_t> size, const CollectorLimits& limits) noexcept {
    return size && *size > limits.maxObjectBytes;
}

}  // namespace orvo::Tiering
