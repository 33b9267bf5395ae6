#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"

namespace orvo {

// One privacy permission as the permissions view lists it.
struct PermissionRow {
    std::string id;
    std::string title;
    std::string why;
    PermissionStatus status = PermissionStatus::notDetermined;
    std::optional<std::string> settingsURL;  // where the user grants it

    bool operator==(const PermissionRow&) const = default;

    // The five rows in their fixed order (full disk, photos, contacts,
    // calendar, automation); a status the map lacks reads notDetermined.
    static std::vector<PermissionRow> catalogue(const PermissionMap& values);
};

}  // namespace orvo
