#pragma once
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "OrvoCollectorAgent/Runtime/PermissionStatus.h"

namespace orvo {

// Permission identifier to status: the keys of every probe result.
using PermissionMap = std::map<std::string, PermissionStatus>;

// The permission identifiers, in the order a probe checks them.
inline constexpr std::array<std::string_view, 5> permissionIdentifiers{"full_disk", "photos", "contacts", "calendar",
                                                                       "automation"};

// The seam that tells, without ever asking the user, which privacy
// permissions the program holds right now. Implementations keep no state and
// may be called from any thread.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual PermissionMap current() const = 0;
};

// A probe with fixed answers, for fixture runs and tests: `values` as they
// are, whatever keys they hold.
class FixedPermissionProbe final : public PermissionProbe {
public:
    explicit FixedPermissionProbe(PermissionMap values) : values_(std::move(values)) {}
    PermissionMap current() const override { return values_; }
    const PermissionMap& values() const noexcept { return values_; }

private:
    PermissionMap values_;
};

}  // namespace orvo
