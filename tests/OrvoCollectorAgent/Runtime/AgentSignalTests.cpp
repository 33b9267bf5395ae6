/*
 * Tests the two agent signals. Their notification names round-trip through text and
 * agentSignalFromText, and post and observe pass those names to a NotificationCenter, which here
 * is an in-memory one that records calls and runs handlers at once.
 */
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(AgentSignalTests, NamesRoundTripAndNothingElseIsASignal) {
    ASSERT_EQ(allAgentSignals().size(), 2u);
    EXPECT_EQ(allAgentSignals()[0], AgentSignal::stateChanged);
    EXPECT_EQ(allAgentSignals()[1], AgentSignal::permissionsChanged);
    EXPECT_EQ(text(AgentSignal::stateChanged), "com.quintar.collector.state-changed");
    EXPECT_EQ(text(AgentSignal::permissionsChanged), "com.quintar.collector.permissions-changed");
    for (AgentSignal s : allAgentSignals()) EXPECT_EQ(agentSignalFromText(text(s)), s);
    // Matching is exact, so a trailing space, other letter case, the prefix alone or the suffix
    // alone each give none.
    for (const char* other : {"", "com.quintar.collector.state-changed ", "COM.QUINTAR.COLLECTOR.STATE-CHANGED",
                              "com.quintar.collector", "state-changed"}) {
        EXPECT_EQ(agentSignalFromText(other), std::nullopt) << other;
    }
}

// A center in memory, recording what the signal functions hand it.
class RecordingCenter final : public NotificationCenter {
public:
    // post records the name, then calls every handler registered under it in registration order,
    // so delivery is seen without a real center.
    void post(std::string_view name) noexcept override {
        posted.emplace_back(name);
        for (auto& [n, h] : handlers)
            if (n == name) h();
    }
    // The token is the handler count after adding, so the first registration gets 1 and the second
    // 2. Setting refuse makes registration throw.
    std::optional<Token> observe(std::string_view name, Handler handler) override {
        if (refuse) throw std::runtime_error("registration refused");
        handlers.emplace_back(std::string(name), std::move(handler));
        return static_cast<Token>(handlers.size());
    }
    std::vector<std::string> posted;
    std::vector<std::pair<std::string, Handler>> handlers;
    bool refuse = false;
};

TEST(AgentSignalTests, PostAndObserveUseTheNotificationNames) {
    RecordingCenter center;
    int state = 0, permissions = 0;
    EXPECT_EQ(observe(AgentSignal::stateChanged, center, [&] { ++state; }), 1);
    EXPECT_EQ(observe(AgentSignal::permissionsChanged, center, [&] { ++permissions; }), 2);
    post(AgentSignal::stateChanged, center);
    EXPECT_EQ(center.posted, std::vector<std::string>{"com.quintar.collector.state-changed"});
    EXPECT_EQ(state, 1);
    EXPECT_EQ(permissions, 0);

    // A registration that fails gives no token instead of an error.
    center.refuse = true;
    // observe turns the exception the center throws into an empty token.
    EXPECT_EQ(observe(AgentSignal::stateChanged, center, [] {}), std::nullopt);
}

}  // namespace
}  // namespace orvo
