/*
 * Tests for reading the agent's poll interval back from its arguments. of takes the last
 * "--interval" whose value seconds accepts and otherwise gives 900. seconds accepts a plain
 * decimal count of at least 60 and up to INT64_MAX, with an optional leading plus.
 */
#include "OrvoCollectorAgent/Runtime/AgentInterval.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// What the agent was started with, read back: the last "--interval" whose
// value the agent itself would take, else the agent's default.
TEST(AgentInterval, TheLastReadableIntervalOrTheDefault) {
    struct Case {
        std::vector<std::string> arguments;
        std::int64_t interval;
    };
    // A later unreadable value such as "bad" does not undo an earlier readable one, and a trailing
    // "--interval" with no value is skipped. Values below 60, a minus sign, a leading space,
    // trailing letters, an empty value and overflow all fall back to 900.
    const Case cases[] = {
        {{"--agent"}, 900},
        {{}, 900},
        {{"--agent", "--interval", "3600"}, 3600},
        {{"--interval", "120", "--agent", "--interval", "7200"}, 7200},
        {{"--agent", "--interval", "120", "--interval", "600"}, 600},
        {{"--agent", "--interval", "60"}, 60},
        {{"--agent", "--interval", "+120"}, 120},
        {{"--agent", "--interval", "59"}, 900},
        {{"--agent", "--interval", "30"}, 900},
        {{"--agent", "--interval", "-600"}, 900},
        {{"--agent", "--interval", "12x"}, 900},
        {{"--agent", "--interval", " 120"}, 900},
        {{"--agent", "--interval", ""}, 900},
        {{"--agent", "--interval", "99999999999999999999"}, 900},
        {{"--agent", "--interval", "600", "--interval", "bad"}, 600},
        {{"--agent", "--interval"}, 900},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const auto& a : c.arguments) words += "[" + a + "]";
        EXPECT_EQ(AgentInterval::of(c.arguments), c.interval) << words;
    }
}

TEST(AgentInterval, SecondsAreTheOptionsOwnReading) {
    EXPECT_EQ(AgentInterval::seconds("60"), 60);
    EXPECT_EQ(AgentInterval::seconds("9223372036854775807"), INT64_MAX);
    // A "+" with no digits is refused, "6O" holds a letter, and 9223372036854775808 is one past
    // INT64_MAX, so it overflows.
    for (const char* refused : {"59", "0", "-60", "", "+", "6O", "1e3", "9223372036854775808"})
        EXPECT_EQ(AgentInterval::seconds(refused), std::nullopt) << refused;
}

}  // namespace
}  // namespace orvo
