#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// The application's whole interface to the registration of the background
// agent: its state, and registering it. Implementations keep no state and are
// called on the main thread, but for startFailure, which the runner calls
// and which changes nothing the others read.
class AgentService {
public:
    enum class State {
        running,        // registered, and the agent process runs
        notRegistered,  // not registered (also any state not mapped otherwise)
        stopped,        // registered, but no agent process runs
        needsApproval,  // registered, but the user has to allow it first
        notFound,       // the agent program the application carries is missing
    };

    virtual ~AgentService() = default;

    // Never fails.
    virtual State state() = 0;
    // Registers and starts the agent; an enabled agent is first unregistered
    // (a failure of that is ignored), then registered again. Throws
    // AgentServiceError when registering fails.
    virtual void register_() = 0;
    // After register_, away from the main thread: waits (a few seconds at
    // most) until the agent it started holds the state folder's collector
    // lock, or is seen to have ended. None when it runs, or when nothing
    // tells; else why it did not start, in words for a person.
    virtual std::optional<std::string> startFailure() { return std::nullopt; }
    // Removes what registering left for this user (the agent stopped and
    // disabled first), once the device was revoked and wiped: left behind, it
    // would start a collector with nothing to do at every login. Never fails;
    // nothing there is nothing to do.
    virtual void unregister() {}
    // The pause between the running agent's passes, in seconds, as that
    // agent was started; none when no agent runs. Never fails.
    virtual std::optional<std::int64_t> passInterval() { return std::nullopt; }
    // Opens the place where the user allows background items, where the
    // desktop has one. Reports nothing.
    virtual void openLoginItems() = 0;
};

class AgentServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string_view text(AgentService::State state) noexcept;

}  // namespace orvo
