#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Linux/LinuxConditionsProbe.h"
#include "Platform/Linux/SdBusConnection.h"
#include "tests/Platform/Linux/FakeSystemBus.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using namespace orvo::test;
using Thermal = DeviceConditions::Thermal;

namespace {

// A sysfs tree of its own: files given as (path below the root, content).
struct FakeSys {
    TempDir dir;
    explicit FakeSys(const std::vector<std::pair<std::string, std::string>>& files) {
        std::filesystem::create_directories(dir.path());
        for (const auto& [path, content] : files) writeFile(dir / path, content + "\n");
    }
    LinuxConditionsProbe probe() const { return LinuxConditionsProbe({dir.path(), std::nullopt}); }
};

std::vector<std::pair<std::string, std::string>> supply(const std::string& name, const std::string& type,
                                                        const std::string& key, const std::string& value,
                                                        const std::string& scope = "") {
    std::vector<std::pair<std::string, std::string>> files = {{"class/power_supply/" + name + "/type", type},
                                                              {"class/power_supply/" + name + "/" + key, value}};
    if (!scope.empty()) files.push_back({"class/power_supply/" + name + "/scope", scope});
    return files;
}

std::vector<std::pair<std::string, std::string>> join(std::initializer_list<std::vector<std::pair<std::string, std::string>>> parts) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void setMetered(const std::string& address, std::uint32_t value) {
    SdBusConnection bus(address);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                     "org.orvo.test.FakeNetworkManager", "SetMetered", &error, nullptr, "u", value);
    sd_bus_error_free(&error);
    ASSERT_GE(r, 0);
}

}  // namespace

TEST(LinuxConditionsProbe, NoInformationMeansMainsNominalUnmetered) {
    FakeSys empty({});
    EXPECT_EQ(empty.probe().current(), DeviceConditions{});
    LinuxConditionsProbe missingRoot({empty.dir / "absent", std::nullopt});
    EXPECT_EQ(missingRoot.current(), DeviceConditions{});
}

TEST(LinuxConditionsProbe, BatteryFromThePowerSupplies) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool onBattery;
    };
    const std::vector<Case> cases = {
        {"adapter plugged in", join({supply("AC", "Mains", "online", "1"), supply("BAT0", "Battery", "status", "Charging")}), false},
        {"adapter plugged in, battery still reports discharging",
         join({supply("AC", "Mains", "online", "1"), supply("BAT0", "Battery", "status", "Discharging")}), false},
        {"USB-C power online", join({supply("ucsi", "USB", "online", "1"), supply("BAT0", "Battery", "status", "Discharging")}), false},
        {"adapter unplugged", join({supply("AC", "Mains", "online", "0"), supply("BAT0", "Battery", "status", "Discharging")}), true},
        {"adapter unplugged, battery status unknown",
         join({supply("AC", "Mains", "online", "0"), supply("BAT0", "Battery", "status", "Unknown")}), true},
        {"battery only, discharging", supply("BAT1", "Battery", "status", "Discharging"), true},
        {"battery only, full", supply("BAT1", "Battery", "status", "Full"), false},
        {"desktop on a UPS during an outage", supply("ups", "UPS", "status", "Discharging"), true},
        {"only a mouse battery discharging", supply("hidpp_battery_0", "Battery", "status", "Discharging", "Device"), false},
        {"desktop adapter without battery", supply("AC", "Mains", "online", "0"), false},
    };
    for (const auto& c : cases) {
        FakeSys sys(c.files);
        EXPECT_EQ(sys.probe().current().onBattery, c.onBattery) << c.name;
    }
}

TEST(LinuxConditionsProbe, LowPowerModeFromThePlatformProfile) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool lowPower;
    };
    const std::vector<Case> cases = {
        {"ACPI profile low-power", {{"firmware/acpi/platform_profile", "low-power"}}, true},
        {"ACPI profile balanced", {{"firmware/acpi/platform_profile", "balanced"}}, false},
        {"class profile low-power",
         {{"class/platform-profile/platform-profile-0/profile", "performance"},
          {"class/platform-profile/platform-profile-1/profile", "low-power"}},
         true},
        {"class profile quiet", {{"class/platform-profile/platform-profile-0/profile", "quiet"}}, false},
    };
    for (const auto& c : cases) {
        FakeSys sys(c.files);
        EXPECT_EQ(sys.probe().current().lowPowerMode, c.lowPower) << c.name;
    }
}

TEST(LinuxConditionsProbe, ThermalStateIsTheHighestTripPointReached) {
    auto zone = [](int n, const std::string& temp, std::vector<std::pair<std::string, std::string>> trips,
                   const std::string& mode = "enabled") {
        const std::string base = "class/thermal/thermal_zone" + std::to_string(n) + "/";
        std::vector<std::pair<std::string, std::string>> files = {{base + "temp", temp}, {base + "mode", mode}};
        for (std::size_t i = 0; i < trips.size(); ++i) {
            files.push_back({base + "trip_point_" + std::to_string(i) + "_type", trips[i].first});
            files.push_back({base + "trip_point_" + std::to_string(i) + "_temp", trips[i].second});
        }
        return files;
    };
    const std::vector<std::pair<std::string, std::string>> laptop = {
        {"active", "55000"}, {"passive", "90000"}, {"hot", "100000"}, {"critical", "105000"}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        Thermal thermal;
    };
    const std::vector<Case> cases = {
        {"cool", zone(0, "41000", laptop), Thermal::nominal},
        {"fans on", zone(0, "56000", laptop), Thermal::fair},
        {"processor slowed", zone(0, "90000", laptop), Thermal::serious},
        {"close to shutdown", zone(0, "101000", laptop), Thermal::critical},
        {"at the shutdown point", zone(0, "106000", laptop), Thermal::critical},
        {"worst zone counts", join({zone(0, "30000", laptop), zone(1, "95000", laptop)}), Thermal::serious},
        {"disabled zone is ignored", zone(0, "95000", laptop, "disabled"), Thermal::nominal},
        {"unreadable temperature", zone(0, "n/a", laptop), Thermal::nominal},
        {"invalid trip temperatures", zone(0, "20000", {{"critical", "0"}, {"hot", "-274000"}}), Thermal::nominal},
        {"cooling devices are not zones", {{"class/thermal/cooling_device0/temp", "999999"}}, Thermal::nominal},
    };
    for (const auto& c : cases) {
        FakeSys sys(c.files);
        EXPECT_EQ(sys.probe().current().thermal, c.thermal) << c.name;
    }
}

TEST(LinuxConditionsProbe, ConditionsAreReadFreshAtEveryCall) {
    FakeSys sys(supply("AC", "Mains", "online", "1"));
    writeFile(sys.dir / "class/power_supply/BAT0/type", "Battery\n");
    writeFile(sys.dir / "class/power_supply/BAT0/status", "Charging\n");
    auto probe = sys.probe();
    EXPECT_FALSE(probe.current().onBattery);
    writeFile(sys.dir / "class/power_supply/AC/online", "0\n");
    writeFile(sys.dir / "class/power_supply/BAT0/status", "Discharging\n");
    EXPECT_TRUE(probe.current().onBattery);
}

TEST(LinuxConditionsProbe, MeteredFollowsNetworkManager) {
    FakeSystemBus bus;
    FakeSys sys({});
    // NMMetered: 1 yes, 2 no, 3 guess-yes, 4 guess-no, 0 unknown.
    auto nm = bus.startPeer("fake_networkmanager.py", {"1"});
    LinuxConditionsProbe probe({sys.dir.path(), bus.address()});
    EXPECT_TRUE(probe.current().meteredNetwork) << "the initial state is known at start";

    for (auto [value, metered] : {std::pair{2u, false}, {3u, true}, {4u, false}, {1u, true}, {0u, false}}) {
        setMetered(bus.address(), value);
        EXPECT_TRUE(eventually([&] { return probe.current().meteredNetwork == metered; })) << value;
    }

    setMetered(bus.address(), 1);
    ASSERT_TRUE(eventually([&] { return probe.current().meteredNetwork; }));
    nm->stop();
    EXPECT_TRUE(eventually([&] { return !probe.current().meteredNetwork; })) << "gone means no information";

    auto again = bus.startPeer("fake_networkmanager.py", {"3"});
    EXPECT_TRUE(eventually([&] { return probe.current().meteredNetwork; })) << "asked again when it comes back";
}

TEST(LinuxConditionsProbe, UnmeteredWithoutNetworkManagerOrBus) {
    FakeSystemBus bus;
    FakeSys sys({});
    LinuxConditionsProbe noManager({sys.dir.path(), bus.address()});
    EXPECT_FALSE(noManager.current().meteredNetwork);
    LinuxConditionsProbe noBus({sys.dir.path(), "unix:path=" + (sys.dir / "no-such-socket").string()});
    EXPECT_FALSE(noBus.current().meteredNetwork);
}
