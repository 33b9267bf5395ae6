#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ORVO_Collector/AgentService.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// The background agent as a systemd user unit that runs the agent program in
// its agent mode. `systemctl --user` is started with a fixed argument list,
// never through a shell.
//
// Where no user manager answers (a desktop session without systemd --user),
// the agent is started as a detached process of the session and an XDG
// autostart entry brings it back at the next login.
//
// States: the agent program missing gives notFound; a background collector
// holding the state folder's collector lock gives running; otherwise a unit that systemd reports
// "enabled", or the autostart entry, gives stopped; anything else
// notRegistered. Enabled is not running: the agent may have exited.
class SystemdAgentService final : public AgentService {
public:
    // Runs a program with these arguments (argv[0] is looked up in PATH),
    // waits for it and returns its exit status (-1 when it could not run);
    // its standard output goes to `output` when given.
    using Runner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;

    static constexpr const char* unitName = "com.quintar.collector.agent.service";

    // `home`: the user's home folder; the unit file goes to
    // <home>/.config/systemd/user. `agentProgram`: the orvo-collect that the
    // application carries.
    // Whether a background collector of this program runs.
    using RunningCheck = std::function<bool(const std::string& agentProgram)>;
    // Starts the program with these arguments in its own session, without
    // waiting for it; false when it could not be started.
    using Starter = std::function<bool(const std::vector<std::string>& argv)>;

    static constexpr const char* autostartName = "com.quintar.collector.agent.desktop";

    // `stateFolder`: the folder the agent keeps its state in; whether it runs
    // is read from its collector lock there unless `running` is given.
    // `log` hears of what unregister leaves behind.
    SystemdAgentService(std::string home, std::string agentProgram, std::string stateFolder, Runner runner = spawn,
                        RunningCheck running = {}, Starter starter = startDetached, CollectorLog log = {});

    State state() override;
    void register_() override;
    // Waits up to startWait for the agent to hold the collector lock; an
    // agent that ended first (the unit failed or restarts, the detached
    // process exited) is said with its exit status and, from the unit's
    // journal, its last words.
    std::optional<std::string> startFailure() override;
    void setStartWait(std::chrono::milliseconds wait) { startWait_ = wait; }
    // Disables and stops the unit and removes its file and its link in
    // default.target.wants (also when no user manager answers), and the
    // autostart entry.
    void unregister() override;
    // The running agent's --interval, or the agent program's own default
    // when it was started without one.
    std::optional<std::int64_t> passInterval() override;
    void openLoginItems() override {}

    std::string unitFolder() const { return home_ + "/.config/systemd/user"; }
    std::string unitPath() const { return unitFolder() + "/" + unitName; }
    std::string autostartPath() const { return home_ + "/.config/autostart/" + autostartName; }

    // The autostart entry's text; the same refusals as unitText.
    static std::string autostartText(const std::string& agentProgram);
    // A background collector (--agent or --daemon) holds the collector lock
    // of this state folder; never read from /proc/<pid>/exe, which the agent
    // (non-dumpable) does not show to its own user.
    static bool agentHoldsLock(const std::string& stateFolder);
    // The arguments (after the program's name) of that collector (empty when
    // they cannot be read); none when none runs.
    static std::optional<std::vector<std::string>> agentArguments(const std::string& stateFolder);
    // Double fork with setsid: the agent outlives the application and is no zombie of it.
    static bool startDetached(const std::vector<std::string>& argv);

    // The unit file's text for an agent program. Throws AgentServiceError
    // for a path that is not absolute or holds a control character.
    static std::string unitText(const std::string& agentProgram);
    // One word of a unit's command line, quoted by systemd's rules.
    static std::string quoteExecWord(const std::string& word);

    // posix_spawnp with the arguments as given.
    static int spawn(const std::vector<std::string>& argv, std::string* output);

private:
    std::string home_;
    std::string agentProgram_;
    std::string stateFolder_;
    Runner runner_;
    RunningCheck running_;
    Starter starter_;
    CollectorLog log_;
    std::chrono::milliseconds startWait_{10000};
};

}  // namespace orvo
