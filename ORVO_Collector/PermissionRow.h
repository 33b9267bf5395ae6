#pragma once
#include <optional>
#include <string>
#include <vector>

#include "ORVO_Collector/SecretStorePlace.h"
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"

namespace orvo {

// One thing the collector needs access to, as the permissions view lists it.
struct PermissionRow {
    std::string id;
    std::string title;
    std::string why;
    PermissionStatus status = PermissionStatus::notDetermined;
    std::optional<std::string> settingsURL;  // a local folder the custodian can open to look, when one helps
    // A scope folder that is not on this computer: nothing to allow, nothing
    // to ask anyone for (its status is notApplicable).
    bool notFound = false;

    bool operator==(const PermissionRow&) const = default;

    // The probe's rows that apply on this computer, in their fixed order (full
    // disk, photos, contacts, calendar, automation): a row whose status is
    // notApplicable is left out, since nothing can be granted for it; a status
    // the map lacks reads notDetermined.
    static std::vector<PermissionRow> catalogue(const PermissionMap& values);

    // A scope folder: whether this account can read it, or that it is not
    // on this computer (nothing at the path, or a file on the way to it).
    static PermissionRow folder(const std::string& shownPath, const std::string& path);
    // Where the device key is kept; allowed unless the key cannot be used there.
    static PermissionRow secretStore(SecretStorePlace place);
};

}  // namespace orvo
