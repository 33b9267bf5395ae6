#include "OrvoCollectorKit/Walk/TransferGate.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace orvo;

namespace {

using Thermal = DeviceConditions::Thermal;

DeviceConditions conditions(bool battery, bool metered, bool lowPower, Thermal thermal) {
    DeviceConditions c;
    c.onBattery = battery;
    c.meteredNetwork = metered;
    c.lowPowerMode = lowPower;
    c.thermal = thermal;
    return c;
}

TEST(TransferGateTest, AllowedTiersTable) {
    const std::set<Tier> none, t1{Tier::T1}, all{Tier::T1, Tier::T2, Tier::T3};
    struct Case {
        const char* name;
        DeviceConditions conditions;
        std::optional<std::set<Tier>> allowed;
        std::set<Tier> expected;
    };
    const Case cases[] = {
        {"mains, unmetered, nominal", conditions(false, false, false, Thermal::nominal), std::nullopt, all},
        {"thermal fair moves like nominal", conditions(false, false, false, Thermal::fair), std::nullopt, all},
        {"low power on mains", conditions(false, false, true, Thermal::nominal), std::nullopt, none},
        {"thermal serious", conditions(false, false, false, Thermal::serious), std::nullopt, none},
        {"thermal critical", conditions(false, false, false, Thermal::critical), std::nullopt, none},
        {"battery", conditions(true, false, false, Thermal::nominal), std::nullopt, t1},
        {"battery at thermal fair", conditions(true, false, false, Thermal::fair), std::nullopt, t1},
        {"metered network", conditions(false, true, false, Thermal::nominal), std::nullopt, t1},
        {"battery, metered, low power", conditions(true, true, true, Thermal::nominal), std::nullopt, none},
        {"policy narrows", conditions(false, false, false, Thermal::nominal), std::set<Tier>{Tier::T2}, {Tier::T2}},
        {"policy never opens a closed tier", conditions(true, false, false, Thermal::nominal),
         std::set<Tier>{Tier::T2, Tier::T3}, none},
        {"policy with T1 on battery", conditions(true, false, false, Thermal::nominal), all, t1},
        {"empty policy", conditions(false, false, false, Thermal::nominal), none, none},
        {"policy under low power", conditions(false, false, true, Thermal::nominal), all, none},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferGate::allowedTiers(c.conditions, c.allowed), c.expected) << c.name;
}

TEST(DeviceConditionsTest, ThermalTextsAndEquality) {
    for (auto t : {Thermal::nominal, Thermal::fair, Thermal::serious, Thermal::critical})
        EXPECT_EQ(DeviceConditions::thermalFromText(DeviceConditions::thermalText(t)), t);
    EXPECT_EQ(DeviceConditions::thermalText(Thermal::serious), "serious");
    EXPECT_EQ(DeviceConditions::thermalFromText("Nominal"), std::nullopt);
    EXPECT_EQ(DeviceConditions::thermalFromText("hot"), std::nullopt);
    EXPECT_EQ(DeviceConditions{}, conditions(false, false, false, Thermal::nominal));
    EXPECT_FALSE(conditions(false, false, false, Thermal::fair) == DeviceConditions{});
}

}  // namespace
