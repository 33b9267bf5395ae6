#pragma once
#include "OrvoCollectorKit/Walk/DeviceConditions.h"

namespace orvo {

// Reports the machine's battery, network, power-mode and thermal conditions at
// the moment of the call. Callable from any thread; never fails.
class DeviceConditionsProbe {
public:
    virtual ~DeviceConditionsProbe() = default;
    virtual DeviceConditions current() const = 0;
};

// Always the same conditions: for fixture and test runs.
struct FixedConditionsProbe final : DeviceConditionsProbe {
    FixedConditionsProbe() = default;
    explicit FixedConditionsProbe(DeviceConditions c) : conditions(c) {}
    DeviceConditions current() const override { return conditions; }

    DeviceConditions conditions;
};

}  // namespace orvo
