#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/AgentAction.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"

namespace orvo {

// Carries out the server's commands from a heartbeat answer, each once: a
// command that already has an acknowledgement is skipped. State commands
// (firm and portal pause, policy, revocation) take effect in the store; work
// commands ("walk", "snapshot", "scope", "rotate") become pending actions,
// but only while the custodian has not paused collection (on this computer or
// from the portal); while paused they get no acknowledgement and are
// processed when delivered again. Nothing lifts the custodian's pause.
//
// Every statement runs under its own hold of the store's lock, so other
// tasks may use the store between the steps of one command. Keeps no state.
class CommandProcessor {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit CommandProcessor(std::shared_ptr<CollectorStore> store, Clock now = {});

    const std::shared_ptr<CollectorStore>& store() const noexcept { return store_; }

    // The actions of the commands, in command order. The first store error
    // ends the call and is thrown; earlier commands keep their effects.
    std::vector<AgentAction> process(const std::vector<CollectorCommand>& commands) const;

    // The portal pause identifier of a command's parameters: the decimal text
    // of an integer "portal_pause_id", or a non-empty string; else none.
    static std::optional<std::string> portalPauseID(const std::optional<JSONValue>& params);

private:
    std::optional<AgentAction> processOne(const CollectorCommand& command) const;
    void acknowledge(const std::string& commandID, const std::string& result,
                     const std::optional<std::string>& detail = std::nullopt) const;

    std::shared_ptr<CollectorStore> store_;
    Clock now_;
};

}  // namespace orvo
