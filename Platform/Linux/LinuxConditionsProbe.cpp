/*
 * Builds a DeviceConditions snapshot from text files under a sysfs root, read anew on each
 * current() call, plus a metered flag that the NetworkManager monitor pushes in when a system bus
 * was given. The static readers share three helpers: readLine trims a file's first line,
 * readNumber parses that line as a whole integer, and entries lists a folder in sorted order. An
 * unreadable file only drops that one source, so missing sysfs parts lean toward mains power, no
 * low-power mode and nominal heat. The monitor's callback and current() meet only at metered_,
 * under lock_.
 */
#include "Platform/Linux/LinuxConditionsProbe.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <vector>

#include "Platform/Linux/NetworkManagerMeteredMonitor.h"

namespace fs = std::filesystem;

namespace orvo {

namespace {
// First line of a small sysfs file, without surrounding blanks; none when unreadable.
std::optional<std::string> readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    // A line of blanks alone gives an empty text, not none: "  \t" gives "".
    if (first == std::string::npos) return std::string();
    return line.substr(first, last - first + 1);
}

std::optional<long long> readNumber(const fs::path& p) {
    auto text = readLine(p);
    if (!text) return std::nullopt;
    long long v = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole trimmed text must parse: "45000" gives 45000, while "45 C" or "" give none.
    if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
    return v;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be opened, or an error partway through, ends the list with what was
    // gathered so far; the error code keeps it from throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

LinuxConditionsProbe::LinuxConditionsProbe() : LinuxConditionsProbe(Options{}) {}

LinuxConditionsProbe::LinuxConditionsProbe(Options options) : sysRoot_(std::move(options.sysRoot)) {
    // The callback captures this, so the monitor must stop before the rest of the object goes;
    // without a bus, metered_ stays false.
    if (options.systemBus)
        monitor_ = std::make_unique<NetworkManagerMeteredMonitor>(*options.systemBus,
                                                                  [this](bool metered) { setMetered(metered); });
}

// Reset in the body, so the monitor and its callback into setMetered stop before lock_ and
// metered_ are destroyed.
LinuxConditionsProbe::~LinuxConditionsProbe() { monitor_.reset(); }

void LinuxConditionsProbe::setMetered(bool metered) {
    std::lock_guard guard(lock_);
    metered_ = metered;
}

DeviceConditions LinuxConditionsProbe::current() const {
    DeviceConditions c;
    // Sysfs is read outside the lock; only the copy of metered_ is taken under it.
    c.onBattery = onBattery(sysRoot_);
    {
        std::lock_guard guard(lock_);
        c.meteredNetwork = metered_;
    }
    c.lowPowerMode = lowPowerMode(sysRoot_);
    c.thermal = thermal(sysRoot_);
    return c;
}

bool LinuxConditionsProbe::onBattery(const fs::path& sysRoot) {
    // Supplies of peripherals (a mouse's battery) have the scope "Device".
    bool externalOnline = false, externalOffline = false, battery = false, discharging = false;
    for (const auto& supply : entries(sysRoot / "class" / "power_supply")) {
        // A supply with no scope file reads as none and is kept.
        if (readLine(supply / "scope") == "Device") continue;
        const auto type = readLine(supply / "type");
        if (!type) continue;
        // Batteries and UPSes feed discharging; any other type with an online file counts as an
        // adapter, plugged in when the number is positive.
        if (*type == "Battery" || *type == "UPS") {
            battery = true;
            if (readLine(supply / "status") == "Discharging") discharging = true;
        } else if (auto online = readNumber(supply / "online")) {
            (*online > 0 ? externalOnline : externalOffline) = true;
        }
    }
    // One plugged-in adapter wins over everything. Example: a battery reporting "Charging" with
    // one adapter whose online is 0 reaches the last line and gives true; a battery alone with no
    // adapter file gives false.
    if (externalOnline) return false;
    if (discharging) return true;
    // A battery and only adapters that say they are unplugged.
    return battery && externalOffline;
}

bool LinuxConditionsProbe::lowPowerMode(const fs::path& sysRoot) {
    // Either the ACPI platform profile or any class/platform-profile entry reading "low-power" is
    // enough.
    if (readLine(sysRoot / "firmware" / "acpi" / "platform_profile") == "low-power") return true;
    for (const auto& profile : entries(sysRoot / "class" / "platform-profile"))
        if (readLine(profile / "profile") == "low-power") return true;
    return false;
}

DeviceConditions::Thermal LinuxConditionsProbe::thermal(const fs::path& sysRoot) {
    using Thermal = DeviceConditions::Thermal;
    Thermal worst = Thermal::nominal;
    for (const auto& zone : entries(sysRoot / "class" / "thermal")) {
        // Only thermal_zoneN entries count; other entries in the folder, such as cooling devices,
        // are passed over.
        if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
        // A zone with no mode file still counts.
        if (readLine(zone / "mode") == "disabled") continue;
        const auto temp = readNumber(zone / "temp");
        if (!temp) continue;
        // Trip points, in millidegrees like the temperature: fans (active),
        // the kernel slowing the processor (passive), close to shutting down
        // (hot) and the shutdown point (critical).
        for (int i = 0;; ++i) {
            const auto type = readLine(zone / ("trip_point_" + std::to_string(i) + "_type"));
            // Trip points are taken from 0 upward, and the first missing type file ends the zone's
            // list.
            if (!type) break;
            const auto at = readNumber(zone / ("trip_point_" + std::to_string(i) + "_temp"));
            // A trip with an unreadable or non-positive temperature is skipped. A trip counts once
            // the zone reaches it: temp 95000 against a passive trip at 90000 gives serious.
            if (!at || *at <= 0 || *temp < *at) continue;
            Thermal reached = Thermal::nominal;
            // Both hot and critical map to critical; an unknown type stays nominal and changes
            // nothing.
            if (*type == "critical" || *type == "hot") reached = Thermal::critical;
            else if (*type == "passive") reached = Thermal::serious;
            else if (*type == "active") reached = Thermal::fair;
            // Relies on Thermal ordering from nominal up to critical, so the hottest trip reached
            // in any zone wins.
            worst = std::max(worst, reached);
        }
    }
    return worst;
}

}  // namespace orvo
