/*
 * Checks that device conditions render the power and network heartbeat objects exactly as
 * expected. This includes default-constructed conditions, which report mains power, a nominal
 * thermal state, no low power and an unmetered network.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Walk/DeviceConditions.h"
#include "OrvoCollectorKit/Wire/JCS.h"

using namespace orvo;

TEST(DeviceConditions, HeartbeatForms) {
    struct Case {
        DeviceConditions conditions;
        const char* power;
        const char* network;
    };
    const Case cases[] = {
        {{false, false, true, DeviceConditions::Thermal::fair},
         R"({"low_power":true,"source":"ac","thermal":"fair"})", R"({"metered":false})"},
        {{true, true, false, DeviceConditions::Thermal::critical},
         R"({"low_power":false,"source":"battery","thermal":"critical"})", R"({"metered":true})"},
        {{}, R"({"low_power":false,"source":"ac","thermal":"nominal"})", R"({"metered":false})"},
    };
    for (const auto& c : cases) {
        // The canonical form fixes key order and spacing, so an exact string comparison is valid.
        EXPECT_EQ(JCS::canonicalString(c.conditions.powerJSON()), c.power);
        EXPECT_EQ(JCS::canonicalString(c.conditions.networkJSON()), c.network);
    }
}
