#pragma once
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "orvo_collect/Options.h"
#include "orvo_collect/Terminal.h"

namespace orvo::collect {

// What the program takes from the machine it runs on; tests replace it.
struct CollectorEnvironment {
    std::optional<std::string> userHome;    // default: the account's home from the user database
    std::optional<std::string> accountID;   // default: the process's user id in decimal
    std::shared_ptr<SecretStore> secretStore;  // default: the keychain, or an empty one under --fixture
};

// The tool string sent at enrollment and in heartbeats.
inline constexpr const char* toolString = "orvo-collector-mac/0.2.0";

// The values the start-up sets, each once and in this order, and that the
// later steps (local commands, fixture modes, enrollment, the scope gate,
// passes, the agent) read.
class CollectorProgram {
public:
    CollectorProgram(std::vector<std::string> args, Terminal terminal, CollectorEnvironment environment,
                     CollectorLog log);

    // The start-up sequence; returns only by throwing CollectorExit.
    [[noreturn]] void run();

    const Terminal& terminal() const { return terminal_; }
    const CollectorLog& log() const { return log_; }
    const std::set<std::string>& knownSourceNames() const { return knownSourceNames_; }
    const Options& options() const { return options_; }
    const std::string& userHome() const { return userHome_; }
    const std::string& root() const { return root_; }
    const std::string& accountHome() const { return accountHome_; }
    const std::string& accountID() const { return accountID_; }
    const std::string& stateFolder() const { return stateFolder_; }
    const std::optional<AgentConfig>& agentConfig() const { return agentConfig_; }
    const std::set<std::string>& sourcesInEffect() const { return sourcesInEffect_; }
    // Made on first use, so that modes that never need a secret never reach
    // the system's secret service.
    SecretStore& secretStore();
    // The device identity over the secret store, preferring hardware keys.
    DeviceIdentityStore identityStore();
    // The device identity; none when there is none or it cannot be loaded.
    std::optional<DeviceIdentity> loadIdentity();
    // The queue database of the state folder, opened or created once per run;
    // when it cannot be, says so on standard error and ends with 1.
    const std::shared_ptr<CollectorStore>& openStore();
    std::string queuePath() const { return stateFolder_ + "/queue.sqlite"; }

    static constexpr const char* stateFolderSuffix = "/Library/Application Support/Quintar Collector";

private:
    void takeUserHome();
    void resolveRoot();
    void checkRootAgainstHardExclusions();
    void resolveStateFolder();
    void resolveSources();
    [[noreturn]] void notAvailable(const char* what) const;

    std::vector<std::string> args_;
    Terminal terminal_;
    CollectorEnvironment environment_;
    CollectorLog log_;
    std::set<std::string> knownSourceNames_;
    Options options_;
    std::string userHome_;
    std::string root_;
    std::string accountHome_;
    std::string accountID_;
    std::string stateFolder_;
    std::optional<AgentConfig> agentConfig_;
    std::set<std::string> sourcesInEffect_;
    std::shared_ptr<SecretStore> secretStore_;
    std::shared_ptr<CollectorStore> store_;
};

// The whole program over its arguments (the program name first) and standard
// streams; returns the exit code (0, 1, 2 or 3). The event log goes to `err`.
int runCollector(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                 const CollectorEnvironment& environment = {});

}  // namespace orvo::collect
