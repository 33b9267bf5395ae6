#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ORVO_Collector/AgentService.h"

namespace orvo {

// The background agent as a systemd user unit that runs the agent program in
// its agent mode. `systemctl --user` is started with a fixed argument list,
// never through a shell.
//
// States: the agent program missing gives notFound; no unit file gives
// notRegistered; a unit that systemd reports "enabled" gives running; every
// other answer (disabled, masked, no user manager) gives notRegistered.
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
    SystemdAgentService(std::string home, std::string agentProgram, Runner runner = spawn);

    State state() override;
    void register_() override;
    void openLoginItems() override {}

    std::string unitFolder() const { return home_ + "/.config/systemd/user"; }
    std::string unitPath() const { return unitFolder() + "/" + unitName; }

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
    Runner runner_;
};

}  // namespace orvo
