/*
 * Converts device conditions to the text and JSON forms sent in heartbeats. thermalFromText
 * inverts thermalText by trying each of the four levels in turn.
 */
#include "OrvoCollectorKit/Walk/DeviceConditions.h"

namespace orvo {

std::string_view DeviceConditions::thermalText(Thermal t) noexcept {
    switch (t) {
        case Thermal::nominal: return "nominal";
        case Thermal::fair: return "fair";
        case Thermal::serious: return "serious";
        case Thermal::critical: return "critical";
    }
    // A value outside the enumerators, such as one cast from an integer, falls back to nominal.
    return "nominal";
}

std::optional<DeviceConditions::Thermal> DeviceConditions::thermalFromText(std::string_view text) noexcept {
    for (Thermal t : {Thermal::nominal, Thermal::fair, Thermal::serious, Thermal::critical})
        if (thermalText(t) == text) return t;
    return std::nullopt;
}

JSONValue DeviceConditions::powerJSON() const {
    // For example, on battery, low power and serious gives {"source": "battery", "low_power":
    // true, "thermal": "serious"}.
    return JSONValue::object({{"source", onBattery ? "battery" : "ac"},
                              {"low_power", lowPowerMode},
                              {"thermal", thermalText(thermal)}});
}

JSONValue DeviceConditions::networkJSON() const { return JSONValue::object({{"metered", meteredNetwork}}); }

}  // namespace orvo
