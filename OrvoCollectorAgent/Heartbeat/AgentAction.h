#pragma once
#include <string>
#include <utility>

namespace orvo {

// What the agent must do after a heartbeat's commands were processed.
class AgentAction {
public:
    enum class Case { queued, wipe };

    // A work command of that type was written to the pending actions.
    static AgentAction queued(std::string type) { return AgentAction(Case::queued, std::move(type)); }
    // The device was revoked and must wipe itself.
    static AgentAction wipe() { return AgentAction(Case::wipe, {}); }

    Case actionCase() const noexcept { return case_; }
    // The command type of a `queued` action; empty for `wipe`.
    const std::string& type() const noexcept { return type_; }

    friend bool operator==(const AgentAction&, const AgentAction&) = default;

private:
    AgentAction(Case c, std::string type) : case_(c), type_(std::move(type)) {}
    Case case_;
    std::string type_;
};

}  // namespace orvo
