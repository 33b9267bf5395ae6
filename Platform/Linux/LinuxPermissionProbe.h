#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"

namespace orvo {

// The permission probe on Linux. Nothing is granted to a program here: what
// the account may read is what its files' modes allow. So "full_disk" is the
// open() check of the stores the scope's kinds read on this computer (its
// folders, the mail clients' stores, a Messages database), and photos,
// contacts, calendar and automation answer `notApplicable`, so they never
// block a pass.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    // `home`: the user's home folder, without a trailing "/".
    explicit LinuxPermissionProbe(std::string home) : home_(std::move(home)) {}
    const std::string& home() const noexcept { return home_; }

    // All five identifiers, always.
    PermissionMap current(const PermissionSubjects& subjects) const override;

private:
    std::string home_;
};

// The stores of the selected kinds that this home holds, as paths to open:
// the roots for "files"; for "mail" the folders and mbox files of the mail
// clients (LocalMailStores, whose refused entries go to `found`); for
// "messages" the Messages database. Paths that do not exist are left in: the
// check skips them.
std::vector<std::string> storesToProbe(const std::string& home, const PermissionSubjects& subjects,
                                       SourceOutput& found);

// Opens each of `stores` read-only, never blocking and reading nothing:
// EACCES or EPERM gives `denied` at once; `granted` when one opened and none
// was refused; `notApplicable` when none exists (or opens for another
// reason). A store that the mail clients' settings name but cannot be
// reached with EACCES or EPERM counts as refused too.
PermissionStatus fullDiskAccessStatus(const std::string& home, const PermissionSubjects& subjects);

}  // namespace orvo
