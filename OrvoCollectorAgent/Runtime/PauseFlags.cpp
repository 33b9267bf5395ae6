/*
 * Turns stored pause flags into what is shown: a flag is set only by the exact text "1", and
 * revocation outranks every pause in both the state name and the status line.
 */
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"

namespace orvo {

bool PauseFlags::flagValue(const std::optional<std::string>& metaValue) noexcept {
    return metaValue && *metaValue == "1";
}

std::string PauseFlags::stateName() const {
    if (revoked) return "revoked";
    if (custodianPaused) return "paused_by_custodian";
    if (firmPaused) return "paused_by_firm";
    return "active";
}

std::string PauseFlags::statusText() const {
    if (revoked) return "Revoked by the firm";
    // When both custodian holds are in force, one line names both of them.
    if (custodianPaused) return portalPaused ? "Paused on this computer and from your portal" : "Paused on this computer";
    if (portalPaused) return "Paused from your portal";
    if (firmPaused) return "Paused by the firm";
    return "Collecting";
}

}  // namespace orvo
