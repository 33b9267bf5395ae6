#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "Platform/Linux/SdBusConnection.h"

namespace orvo {

class NetworkManagerMeteredMonitor;

// Device conditions on Linux. Power, low-power mode and thermal state are read
// from sysfs at every call: power supplies (class/power_supply), the platform
// profile ("low-power"), thermal zones and their trip points (class/thermal).
// The metered flag follows NetworkManager on the system bus. Missing
// information means mains power, no low-power mode, nominal heat, unmetered.
class LinuxConditionsProbe final : public DeviceConditionsProbe {
public:
    struct Options {
        std::filesystem::path sysRoot = "/sys";
        // The bus that NetworkManager is on; none: no network monitor.
        std::optional<std::string> systemBus = systemBusAddress();
    };

    LinuxConditionsProbe();
    explicit LinuxConditionsProbe(Options options);
    ~LinuxConditionsProbe() override;
    LinuxConditionsProbe(const LinuxConditionsProbe&) = delete;
    LinuxConditionsProbe& operator=(const LinuxConditionsProbe&) = delete;

    DeviceConditions current() const override;

    static bool onBattery(const std::filesystem::path& sysRoot);
    static bool lowPowerMode(const std::filesystem::path& sysRoot);
    static DeviceConditions::Thermal thermal(const std::filesystem::path& sysRoot);

private:
    void setMetered(bool metered);

    std::filesystem::path sysRoot_;
    mutable std::mutex lock_;
    bool metered_ = false;
    std::unique_ptr<NetworkManagerMeteredMonitor> monitor_;  // last: stops before the rest goes
};

}  // namespace orvo
