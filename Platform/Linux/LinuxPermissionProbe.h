#pragma once
#include <string>

#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"

namespace orvo {

// The permission probe on Linux. "full_disk" is the open() check of the
// protected files below the home folder; photos, contacts, calendar and
// automation have no permission that could be granted on Linux and answer
// `notApplicable`, so they never block a pass.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    // `home`: the user's home folder, without a trailing "/".
    explicit LinuxPermissionProbe(std::string home) : home_(std::move(home)) {}
    const std::string& home() const noexcept { return home_; }

    // All five identifiers, always.
    PermissionMap current() const override;

private:
    std::string home_;
};

// Opens, read-only and in this order, home + "/Library/Messages/chat.db",
// home + "/Library/Safari/CloudTabs.db" and the folder home + "/Library/Mail":
// the first that opens gives `granted` (closed at once, nothing read); EACCES
// or EPERM gives `denied` at once; any other failure tries the next; none
// opening gives `notDetermined`. One open() call per path, never blocking.
PermissionStatus fullDiskAccessStatus(const std::string& home);

}  // namespace orvo
