#pragma once
#include <optional>
#include <string>

namespace orvo {

// The four holds on collection, as the queue database's meta table keeps
// them. Every process reads the same values through its own connection.
struct PauseFlags {
    // Meta keys of the flags.
    static constexpr const char* custodianPausedKey = "custodian_paused";
    static constexpr const char* firmPausedKey = "firm_paused";
    static constexpr const char* firmPauseReasonKey = "firm_pause_reason";
    static constexpr const char* revokedKey = "revoked";
    static constexpr const char* portalPausedKey = "portal_paused";
    static constexpr const char* portalPauseIDKey = "portal_pause_id";

    bool custodianPaused = false;
    bool firmPaused = false;
    std::optional<std::string> firmPauseReason{};
    bool revoked = false;
    bool portalPaused = false;
    std::optional<std::string> portalPauseID{};

    // A flag is set only by the exact text "1".
    static bool flagValue(const std::optional<std::string>& metaValue) noexcept;

    // "revoked", "paused_by_custodian", "paused_by_firm" or "active" (a
    // portal pause alone is "active").
    std::string stateName() const;
    // The one line shown to the custodian.
    std::string statusText() const;
    // Paused by the custodian on this computer or from the portal.
    bool heldByCustodian() const noexcept { return custodianPaused || portalPaused; }
    // No pause of any kind and not revoked.
    bool isCollecting() const noexcept { return !custodianPaused && !portalPaused && !firmPaused && !revoked; }

    bool operator==(const PauseFlags&) const = default;
};

}  // namespace orvo
