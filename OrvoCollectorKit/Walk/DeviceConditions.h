#pragma once
#include <optional>
#include <string_view>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Battery, network, power-mode and thermal state of the machine, as the
// conditions probe reports it. A small value, copied freely.
struct DeviceConditions {
    enum class Thermal { nominal, fair, serious, critical };

    bool onBattery = false;
    bool meteredNetwork = false;
    bool lowPowerMode = false;
    Thermal thermal = Thermal::nominal;

    friend bool operator==(const DeviceConditions&, const DeviceConditions&) = default;

    // "nominal", "fair", "serious", "critical"; any other text gives nothing.
    static std::string_view thermalText(Thermal t) noexcept;
    static std::optional<Thermal> thermalFromText(std::string_view text) noexcept;

    // Heartbeat forms: {"source": "battery"|"ac", "low_power": bool, "thermal": text}
    // and {"metered": bool}.
    JSONValue powerJSON() const;
    JSONValue networkJSON() const;
};

}  // namespace orvo
