/*
 * Maps each agent signal to its notification name and back, and posts or observes it through a
 * NotificationCenter.
 */
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"

#include <exception>
#include <utility>

namespace orvo {

std::string_view text(AgentSignal signal) noexcept {
    switch (signal) {
        case AgentSignal::stateChanged: return "com.quintar.collector.state-changed";
        case AgentSignal::permissionsChanged: return "com.quintar.collector.permissions-changed";
    }
    // Reached only for a value outside the enumeration, which gets an empty name that no signal
    // matches.
    return {};
}

std::optional<AgentSignal> agentSignalFromText(std::string_view name) noexcept {
    // Reverse lookup by trying each signal's name in turn.
    for (AgentSignal signal : allAgentSignals()) {
        if (text(signal) == name) return signal;
    }
    return std::nullopt;
}

const std::array<AgentSignal, 2>& allAgentSignals() noexcept {
    // A function-local static, so the returned reference stays valid for the whole program.
    static constexpr std::array<AgentSignal, 2> all{AgentSignal::stateChanged, AgentSignal::permissionsChanged};
    return all;
}

void post(AgentSignal signal, NotificationCenter& center) noexcept { center.post(text(signal)); }

std::optional<NotificationCenter::Token> observe(AgentSignal signal, NotificationCenter& center,
                                                 NotificationCenter::Handler handler) {
    try {
        // The handler is moved to the center; if registration throws, the caller gets none and
        // carries on.
        return center.observe(text(signal), std::move(handler));
    } catch (const std::exception&) {
        // A failed registration yields no token; the caller goes on without the signal.
        return std::nullopt;
    }
}

}  // namespace orvo
