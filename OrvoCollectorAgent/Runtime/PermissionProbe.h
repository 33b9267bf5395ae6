#pragma once
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PermissionStatus.h"

namespace orvo {

// Permission identifier to status: the keys of every probe result.
using PermissionMap = std::map<std::string, PermissionStatus>;

// The permission identifiers, in the order a probe checks them.
inline constexpr std::array<std::string_view, 5> permissionIdentifiers{"full_disk", "photos", "contacts", "calendar",
                                                                       "automation"};

// What the scope in use asks this computer to read: the raw names of the
// kinds it selects ("files", "mail"...) and its folders as absolute paths.
// A probe whose answer depends on what is read (Linux opens these stores)
// looks at it; one that asks the system for grants may ignore it.
struct PermissionSubjects {
    std::vector<std::string> sources;
    std::vector<std::string> roots;

    bool operator==(const PermissionSubjects&) const = default;
};

// The seam that tells, without ever asking the user, which privacy
// permissions the program holds right now. Implementations keep no state and
// may be called from any thread.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual PermissionMap current(const PermissionSubjects& subjects) const = 0;
};

// A probe with fixed answers, for fixture runs and tests: `values` as they
// are, whatever keys they hold.
class FixedPermissionProbe final : public PermissionProbe {
public:
    explicit FixedPermissionProbe(PermissionMap values) : values_(std::move(values)) {}
    PermissionMap current(const PermissionSubjects&) const override { return values_; }
    const PermissionMap& values() const noexcept { return values_; }

private:
    PermissionMap values_;
};

}  // namespace orvo
