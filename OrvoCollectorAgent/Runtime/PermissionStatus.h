#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace orvo {

// Whether the program holds a privacy permission right now.
enum class PermissionStatus { granted, limited, denied, notDetermined, notApplicable };

// "granted", "limited", "denied", "not_determined", "not_applicable".
std::string_view text(PermissionStatus status) noexcept;
// Exactly those five texts; none for any other (case counts).
std::optional<PermissionStatus> permissionStatusFromText(std::string_view text) noexcept;
// Every status, in declaration order.
const std::array<PermissionStatus, 5>& allPermissionStatuses() noexcept;

}  // namespace orvo
