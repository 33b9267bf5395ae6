#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/NotificationCenter.h"

namespace orvo {

// The two notifications with which the application tells a running agent that
// something changed.
enum class AgentSignal {
    stateChanged,        // agent.json saved, or collection paused or resumed: wakes the loop and the heartbeat
    permissionsChanged,  // the permission rows changed: wakes only the heartbeat
};

// The notification names: "com.quintar.collector.state-changed",
// "com.quintar.collector.permissions-changed".
std::string_view text(AgentSignal signal) noexcept;
// The signal with that notification name; none for any other text.
std::optional<AgentSignal> agentSignalFromText(std::string_view name) noexcept;
// Both signals, in declaration order.
const std::array<AgentSignal, 2>& allAgentSignals() noexcept;

// Posts the signal's notification through `center`; cannot fail for the caller.
void post(AgentSignal signal, NotificationCenter& center) noexcept;
// Registers `handler` for the signal on `center` (whose delivery thread runs
// it); the token, or none when the registration failed.
std::optional<NotificationCenter::Token> observe(AgentSignal signal, NotificationCenter& center,
                                                 NotificationCenter::Handler handler);

}  // namespace orvo
