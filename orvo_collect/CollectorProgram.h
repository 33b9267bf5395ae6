#pragma once
#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "orvo_collect/CollectorRun.h"
#include "orvo_collect/Options.h"
#include "orvo_collect/ScopeGate.h"
#include "orvo_collect/ServerContact.h"
#include "orvo_collect/SettlingWindow.h"
#include "orvo_collect/StopSignals.h"
#include "orvo_collect/Terminal.h"
#include "Platform/Platform.h"

namespace orvo::collect {

// What the program takes from the machine it runs on; tests replace it.
struct CollectorEnvironment {
    std::optional<std::string> userHome = {};    // default: the account's home from the user database
    std::optional<std::string> accountID = {};   // default: the process's user id in decimal
    // XDG_DATA_HOME as main read it; none: the state folder is below the home.
    std::optional<std::string> dataHome = {};
    std::shared_ptr<SecretStore> secretStore = {};  // default: the keychain, or an empty one under --fixture
    // The client's wait between attempts; default: a real wait that the run's
    // cancellation ends.
    SleepOperation clientSleep = {};
    // Made by SIGINT or SIGTERM (main watches them); none: nothing outside
    // stops the run.
    std::shared_ptr<StopRequest> stop = {};
    // Set from --verbose once the command line is read; the event records'
    // sink on a terminal looks at it.
    std::shared_ptr<std::atomic<bool>> verboseRecords = {};
    // The machine's services; main makes them with its platform's factory.
    Platform platform = {};
    // Shows the passes' progress to a person (the line on a terminal); none: nobody watches.
    std::shared_ptr<const PassProgress> progress = {};
    // Shows the same person how long a one-shot run still waits for an
    // unreachable server (minutes left of --wait; none: it answers again).
    std::function<void(std::optional<std::int64_t> minutesLeft)> serverWait = {};
    // Shows the same person why a request is being tried again (none: the
    // server answers again) in place of a line of its own.
    std::function<void(std::optional<std::string> cause)> serverRetrying = {};
    // Overwrites each of the process's own arguments that is this text (the
    // link given with --enroll), so that other processes reading its command
    // line no longer see it; main sets it. Called once the options hold the link.
    std::function<void(std::string_view)> forgetArgument = {};
    // Set when the agent ended because an upgrade replaced its program file;
    // main then runs the new program in this process with the same arguments.
    std::shared_ptr<std::atomic<bool>> programReplaced = {};
};

// The tool string sent at enrollment and in heartbeats.
inline constexpr const char* toolString = "orvo-collector-linux/0.2.0";
// The platform every record of this program names.
inline constexpr const char* wirePlatform = "linux";

// The values the start-up sets, each once and in this order, and that the
// later steps (local commands, fixture modes, enrollment, the scope gate,
// passes, the agent) read.
class CollectorProgram {
public:
    CollectorProgram(std::vector<std::string> args, Terminal terminal, CollectorEnvironment environment,
                     CollectorLog log);
    ~CollectorProgram();
    CollectorProgram(const CollectorProgram&) = delete;
    CollectorProgram& operator=(const CollectorProgram&) = delete;

    // The start-up sequence; returns only by throwing CollectorExit.
    [[noreturn]] void run();

    const Terminal& terminal() const { return terminal_; }
    const Platform& platform() const { return run_.platform; }
    const CollectorLog& log() const { return run_.env.log; }
    const std::set<std::string>& knownSourceNames() const { return knownSourceNames_; }
    const Options& options() const { return run_.options; }
    const std::string& userHome() const { return userHome_; }
    const std::string& root() const { return run_.root; }
    const std::string& accountHome() const { return run_.env.accountHome; }
    const std::string& accountID() const { return run_.env.accountID; }
    const std::string& stateFolder() const { return run_.env.stateFolder; }
    // The state folder where --state-dir gave it relative to the working
    // folder, so that words about it name the folder looked in; else none.
    std::optional<std::string> stateFolderFromWorkingFolder() const {
        const std::optional<std::string>& given = run_.options.stateDir;
        if (!given || given->starts_with("/")) return std::nullopt;
        return run_.env.stateFolder;
    }
    const std::optional<AgentConfig>& agentConfig() const { return agentConfig_; }
    const std::set<std::string>& sourcesInEffect() const { return run_.sourcesInEffect; }
    const CollectorSourceInputs& sourceInputs() const { return run_.env.sourceInputs; }
    const std::string& stagingFolder() const { return run_.env.stagingFolder; }
    // The server's base URL once the start-up has checked it; empty before.
    const std::string& serverURL() const { return serverURL_; }
    // Made on first use, so that modes that never need a secret never reach
    // the system's secret service.
    SecretStore& secretStore();
    // The device identity over the secret store, preferring hardware keys.
    DeviceIdentityStore identityStore();
    // The device identity; none when there is none or it cannot be loaded.
    // One that is stored but cannot be read leaves its message in
    // unreadableIdentity() (cleared by a load that does not fail).
    std::optional<DeviceIdentity> loadIdentity();
    const std::optional<std::string>& unreadableIdentity() const { return unreadableIdentity_; }
    // The identity is stored and unreadable only because its keyring is
    // locked or does not answer (the background collector waits for it).
    bool keyringSilent() const { return keyringSilent_.has_value(); }
    // After loadIdentity: the credential is gone because another copy of this
    // state folder, sharing its keyring items, learned the device's
    // revocation and wiped them; the word it left.
    const std::optional<DeviceIdentityStore::RevokedWord>& revokedByAnotherCopy() const { return revokedElsewhere_; }
    // A --fixture run keeps its identity in memory: it ends with the run.
    bool identityEndsWithTheRun() const { return run_.options.fixture && !environment_.secretStore; }
    // The queue database of the state folder, opened or created once per run;
    // when it cannot be, says so on standard error and ends with 1.
    const std::shared_ptr<CollectorStore>& openStore();
    // Refuses (ends with 1, saying which) a state folder, or a folder or file
    // kept in it, that is not this user's alone or is a link; tightens what
    // may be. A state folder that cannot be made (a file where a folder above
    // it should be) or that is a file is an unusable folder: it ends with 2,
    // as --help says; so does one whose folder above this account may not
    // write, once the collector lock is taken.
    void checkStateFolder() const;
    std::string queuePath() const { return run_.env.stateFolder + "/queue.sqlite"; }
    // A client of the checked server URL over the run's HTTP session.
    // maxAttempts none: the client retries without a bound.
    std::shared_ptr<CollectorClient> makeClient(std::optional<SecretText> credential,
                                                std::optional<std::int64_t> maxAttempts);
    // The values every later step reads.
    CollectorRun& collectorRun() { return run_; }
    const CollectorRun& collectorRun() const { return run_; }
    // Takes this state folder's collector lock for the rest of the run, once
    // the command line is accepted and before anything is written there;
    // another collector holding it ends this run with its message.
    void takeCollectorLock();
    // The background agent's word of itself in the state folder, written only
    // while it holds the collector lock (a second agent refused beside it
    // must not overwrite the first's); a failure to write it is logged.
    void recordAgentState(AgentStateRecord::State state, const std::string& words = {}) noexcept;
    // The program ends with `code`: the agent records why (the failure it
    // said, or that it was told to stop).
    // `removed`: the agent ended because its program file is gone.
    void ended(int code, bool replaced, bool removed = false) noexcept;
    // A one-shot run gave up waiting for an unreachable server (it ends with 1).
    bool gaveUpOnServer() const { return serverContact_ && serverContact_->gaveUp(); }
    // Requests settling what was sent (completions) that the firm's server
    // had not answered when the time allowed after a stop ran out.
    std::int64_t unansweredAfterStop() const { return settling_ ? settling_->cutShort() : 0; }

private:
    std::optional<std::string> unreadableIdentity_;
    // The credential is missing rather than failing to read (see loadIdentity).
    bool credentialLost_ = false;
    std::optional<DeviceIdentityStore::RevokedWord> revokedElsewhere_;
    // Another copy of this folder took its keyring items over (recorded in
    // the queue as the chain taken elsewhere).
    bool takenByCopy_ = false;
    // Loading failed because the keyring is locked or did not answer: the
    // agent waits for it rather than ending (see waitForKeyring).
    std::optional<std::string> keyringSilent_;
    // The agent's wait for a keyring that is locked or does not answer,
    // saying so, until the identity reads (or the failure is another, which
    // ends it as before) or the agent is told to stop.
    std::optional<DeviceIdentity> waitForKeyring();
    // The agent's look at the firm's scope: the gate's last decision, and
    // the fetches that failed in a row since (with what failed, in words).
    struct ScopeLook {
        std::optional<ScopeDecision> decision;
        std::int64_t failures = 0;
        std::string failure;
    };
    // Runs the gate for the agent into `look`. A revocation wipes the device
    // (after `beforeWipe`) and a stop ends the program; a scope that cannot
    // be fetched or verified is counted, logged and kept in words.
    void lookAtScope(ScopeLook& look, const std::function<void()>& beforeWipe = {});
    // The agent's wait for a scope it could fetch and the custodian
    // accepted, in either program, saying what it waits for (the
    // custodian's acceptance, or the scope the fetch of which failed: tried
    // again after the client's back-off); no pass runs meanwhile. Gives the
    // accepted decision; ends the program when it is told to stop or its
    // program goes.
    ScopeDecision waitForAcceptance(ScopeLook look);
    // While it waits: whether the firm revoked this computer (any answer, or
    // the heartbeat's command), and the firm's commands the agent's loop takes
    // while a scope waits (a rotation carried out; the scope commands' ids
    // added to `scopeActions`, for the gate to take).
    bool revokedWhileWaiting();
    void takeActionsWhileWaiting(std::vector<std::string>& scopeActions);
    // The state folder was found private (the agent's record may go there).
    bool stateFolderChecked_ = false;
    // The message of the last fail(), for the agent's record.
    std::optional<std::string> lastFailure_;
    // Why the agent could not start, for the custodian where the message
    // for the command line does not say it (the queue keeps it for status).
    std::optional<std::string> startFailure_;
    // The agent's loop began: a later failure is no failure to start.
    bool agentStarted_ = false;
    void recordStartFailure() noexcept;
    void takeUserHome();
    void resolveRoot();
    void checkRootAgainstHardExclusions();
    void resolveStateFolder();
    void resolveSources();
    void setUpSourceInputs();
    void openIndexAndQueryLog();
    void checkServerURL();
    void loadOrEnrollIdentity();
    void checkEnrollmentRecord();

    std::vector<std::string> args_;
    Terminal terminal_;
    CollectorEnvironment environment_;
    std::set<std::string> knownSourceNames_;
    std::string userHome_;
    std::optional<AgentConfig> agentConfig_;
    // What is wrong with agent.json when it is there and cannot be used.
    std::optional<std::string> agentConfigProblem_;
    std::string serverURL_;
    // What the clients' retries tell the custodian; made with the server URL.
    std::shared_ptr<ServerContact> serverContact_;
    CollectorRun run_;
    // Held from start-up to exit: one collector per state folder.
    std::optional<CollectorLock> lock_;
    // The agent's record of why it ended, for a stop that cannot wait (a
    // second signal): the state folder while the agent keeps the record there.
    struct LastWord {
        std::mutex lock;
        std::optional<std::string> folder;  // guarded by lock
    };
    std::shared_ptr<LastWord> lastWord_ = std::make_shared<LastWord>();
    // Lets a completion in flight be answered after a stop; made with the
    // server URL, ended before the lock is let go.
    std::unique_ptr<SettlingWindow> settling_;
};

// The whole program over its arguments (the program name first) and standard
// streams; returns the exit code (0, 1, 2 or 3; after a stop request 130 or
// 143, or 0 for the agent). The event log goes to `err`.
int runCollector(std::vector<std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
                 const CollectorEnvironment& environment = {});

}  // namespace orvo::collect
