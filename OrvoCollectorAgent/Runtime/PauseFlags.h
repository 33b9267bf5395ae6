#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Store/MetaKeys.h"

namespace orvo {

// The four holds on collection, as the queue database's meta table keeps
// them. Every process reads the same values through its own connection.
struct PauseFlags {
    // Meta keys of the flags, for callers not yet on the store's typed
    // pause methods (CollectorStore::pauseFlag and the like).
    static constexpr const char* custodianPausedKey = MetaKeys::custodianPaused;
    static constexpr const char* firmPausedKey = MetaKeys::firmPaused;
    static constexpr const char* firmPauseReasonKey = MetaKeys::firmPauseReason;
    static constexpr const char* revokedKey = MetaKeys::revoked;
    static constexpr const char* portalPausedKey = MetaKeys::portalPaused;
    static constexpr const char* portalPauseIDKey = MetaKeys::portalPauseID;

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
