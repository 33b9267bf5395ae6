/*
 * Maps each permission status to its wire text and back; the reverse scans the five statuses in
 * declaration order.
 */
#include "OrvoCollectorAgent/Runtime/PermissionStatus.h"

namespace orvo {

std::string_view text(PermissionStatus status) noexcept {
    switch (status) {
        case PermissionStatus::granted: return "granted";
        case PermissionStatus::limited: return "limited";
        case PermissionStatus::denied: return "denied";
        case PermissionStatus::notDetermined: return "not_determined";
        case PermissionStatus::notApplicable: return "not_applicable";
    }
    // Reached only by a value that is none of the five enumerators.
    return {};
}

// Compares exactly against each text, so "Granted" or " granted" gives none.
std::optional<PermissionStatus> permissionStatusFromText(std::string_view value) noexcept {
    for (PermissionStatus status : allPermissionStatuses()) {
        if (text(status) == value) return status;
    }
    return std::nullopt;
}

// A constant local static, built once and shared by every caller.
const std::array<PermissionStatus, 5>& allPermissionStatuses() noexcept {
    static constexpr std::array<PermissionStatus, 5> all{PermissionStatus::granted, PermissionStatus::limited,
                                                         PermissionStatus::denied, PermissionStatus::notDetermined,
                                                         PermissionStatus::notApplicable};
    return all;
}

}  // namespace orvo
