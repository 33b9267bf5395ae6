#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ORVO_Collector/AgentService.h"
#include "ORVO_Collector/PermissionRow.h"
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/NotificationCenter.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/ScopeAwaiting.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// What the model asks of the collector API: one object per operation, made
// for the model's server and, after enrollment, the device credential.
class CollectorModelClient {
public:
    // The values an enrollment reports about this computer.
    struct Device {
        std::string platform;
        std::string osVersion;
        std::string tool;
        std::string deviceLabel;
        std::string home;
        std::string accountID;
    };

    virtual ~CollectorModelClient() = default;
    virtual EnrollResponse enroll(const SecretText& link, const CollectorSigner& key, const Device& device) = 0;
    virtual ScopeStateResponse fetchScope() = 0;
    virtual void acknowledgeScope(const std::string& deviceID, const ScopeBlock& block, const CollectorSigner& key) = 0;
};

// The one model of the menu-bar application: what the custodian sees, derived
// from what the application shares with the agent on disk (the device identity,
// agent.json, queue.sqlite, the query log), the agent's registration and the
// permissions. Views read it and call its operations; it never throws to them,
// reporting every outcome through `message` and `phase`.
//
// Main thread only. The secret store (a keyring that may be locked, or keep
// its bus name and answer nothing) is never asked from it: a refresh hands
// the identity's read to the runner and derives the phase when it is back,
// and every operation that needs the identity (enrollment, the scope, pause)
// reads it there too, with its requests to the server and its writes to the
// queue. So does the wait for a queue being moved to a new version (a refresh
// never waits on it). The work handed to the runner touches none of the
// model's fields: it gets copies and hands back its results. The queue is
// read from the main thread only when that waits for nobody. Each operation
// opens and closes its own store connection; the model holds none in between.
class CollectorModel {
public:
    // revoked: the firm revoked this computer; remembered from the queue's flag
    // while the agent has not wiped yet, and afterwards from what the wipe
    // keeps (the agent's configuration without a device identity).
    // credentialUnreadable: enrolled, but the stored identity cannot be read
    // now (a locked keyring, an unreadable file), or has not been read yet;
    // never offered enrollment, which would retire what waits in the queue.
    // What the queue and a running agent say is still read and shown.
    enum class Phase { notEnrolled, enrolling, awaitingScope, collecting, revoked, credentialUnreadable };

    struct ScopeSummary {
        std::int64_t version = 0;
        std::string digest;
        std::vector<std::string> lines;
        std::vector<std::string> sources;
        std::vector<std::string> roots;  // the folders the scope names, as it names them
        std::string matter;              // the case the firm holds this computer for, when it said
        bool operator==(const ScopeSummary&) const = default;
    };

    using Done = std::function<void()>;
    // Runs `work` away from the main thread, then `then` on the main thread.
    using Runner = std::function<void(std::function<void()> work, std::function<void()> then)>;
    using MakeClient = std::function<std::unique_ptr<CollectorModelClient>(const std::string& baseURL,
                                                                           std::optional<SecretText> credential)>;

    struct Services {
        std::string home;                             // the user's home folder
        std::optional<std::string> dataHome;          // XDG_DATA_HOME; none: below the home
        std::shared_ptr<SecretStore> secrets;         // where the device identity lives
        std::shared_ptr<SecureEnclave> enclave;       // none where the machine has no key hardware
        MakeClient makeClient;
        std::shared_ptr<AgentService> agent;
        std::shared_ptr<PermissionProbe> permissions;
        std::shared_ptr<NotificationCenter> signals;  // reaches a running agent
        Runner runner;                                // absent: work and continuation run at once
        CollectorModelClient::Device device;          // platform, tool, label, account; home is filled in
        std::function<std::chrono::system_clock::time_point()> now;  // absent: the system clock
        // The server this build is made for; empty when the build names none,
        // and the server then comes from the enrollment link.
        std::string defaultServer;
        // Where the secret store keeps the device key, asked when the
        // permissions are read; absent: the permissions list leaves it out.
        std::function<SecretStorePlace()> secretStorePlace;
        // Adds the contacts and calendar stores this computer keeps (the
        // platform's probe, which may wait on a desktop service: it runs on
        // the runner with the scope fetch). Absent: none is added, and those
        // kinds are shown as not found on this computer.
        std::function<void(CollectorSourceInputs&)> addPersonalDataStores;
        // Where failures the model carries on after are recorded (their kind
        // only, never a secret or a path); standard error unless told.
        CollectorLog log;
    };

    static constexpr const char* tool = "orvo-collector-linux/0.3.0";
    // Attempts of one request before its failure is shown: the custodian
    // waits in front of the panel, so a server that does not answer must end
    // in a message, not in endless retries.
    static constexpr std::int64_t requestAttempts = 4;
    // The enrollment token's prefix, as the link field and its failure message show it.
    static constexpr const char* tokenPrefix = "xzr_";

    // Builds the model and refreshes it once.
    explicit CollectorModel(Services services);
    CollectorModel(const CollectorModel&) = delete;
    CollectorModel& operator=(const CollectorModel&) = delete;

    // Observers are told after any property changed its value.
    int observe(std::function<void()> observer);
    void unobserve(int token);

    Phase phase() const noexcept { return phase_; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    // In credentialUnreadable, what cannot be read and where to look (the whole sentence).
    const std::optional<std::string>& credentialProblem() const noexcept { return credentialProblem_; }
    const std::string& pastedLink() const noexcept { return pastedLink_; }
    const std::string& server() const noexcept { return server_; }
    // The host (and port) of a pasted link that the custodian is asked to
    // trust before anything is sent to it; none when nothing waits.
    const std::optional<std::string>& hostToConfirm() const noexcept { return hostToConfirm_; }
    const std::optional<ScopeSummary>& scope() const noexcept { return scope_; }
    const PauseFlags& flags() const noexcept { return flags_; }
    // The items waiting for the firm by the tier of their latest entry, and
    // their size: the same items `items` counts as waiting. (An item sent
    // long ago keeps no tier once its walk's entries are pruned.)
    const std::map<Tier, CollectorStore::TierBacklog>& tiers() const noexcept { return tiers_; }
    // This computer's items, each once, by where they stand with the firm
    // (the queue's ledger, as status reads it).
    struct ItemCounts {
        std::int64_t sent = 0;
        std::int64_t waiting = 0;
        std::int64_t waitingBytes = 0;
        std::int64_t heldBack = 0;  // not whole stores missing here
        // Items the firm holds that the last walk did not list, by the reason
        // it recorded (none counted above).
        CollectorStore::NotSeenItems notSeen;
        bool operator==(const ItemCounts&) const = default;
    };
    const ItemCounts& items() const noexcept { return items_; }
    static ItemCounts countItems(const std::vector<CollectorStore::LatestItems>& items);
    const std::vector<PermissionRow>& permissions() const noexcept { return permissions_; }
    AgentService::State agentState() const noexcept { return agentState_; }
    std::int64_t queryLogLines() const noexcept { return queryLogLines_; }
    // When the agent's last pass finished (RFC 3339, as the queue keeps it),
    // and whether a pass is under way now.
    const std::optional<std::string>& lastPass() const noexcept { return lastPass_; }
    // The queue is being moved to its new version (by the agent, a run, or
    // this application away from its window): what was read before stays
    // shown until it opens without waiting.
    bool queueMoving() const noexcept { return queueMoving_; }
    // A pass runs only while a process holds the collector lock.
    bool passRunning() const noexcept { return passRunning_; }
    // The newest walk was left open by a run that ended without finishing it
    // (killed while it walked); the next pass walks again.
    bool passCutShort() const noexcept { return passCutShort_; }
    // Whether the last finished walk reached the firm: its freeze was asked.
    // A walk can finish while its items are still being sent, or be cut short
    // after its walk (the next pass sends the rest).
    bool lastPassSent() const noexcept { return lastPassSent_; }
    // The running agent's pause between passes, in seconds; none while no agent runs.
    const std::optional<std::int64_t>& passInterval() const noexcept { return passInterval_; }
    // A one-shot run (orvo-collect at a terminal, not the background
    // collector) holds the state folder's collector lock now.
    bool oneShotRunning() const noexcept { return oneShotRunning_; }
    // From the agent's own record: what the running agent waits for (a
    // locked keyring, a queue being moved), or why it is not running.
    const std::optional<std::string>& agentNote() const noexcept { return agentNote_; }
    // The running agent says it waits (for the keyring, for the queue's move):
    // it is not collecting now, and says when it goes on.
    bool agentWaiting() const noexcept { return agentState_ == AgentService::State::running && agentNote_.has_value(); }
    // What the panel shows is what the queue and the agent say: while
    // collecting, and while an agent runs whatever this application can read
    // of the credential (the agent may hold it, or wait for the keyring).
    bool statusShown() const noexcept {
        return phase_ == Phase::collecting ||
               (phase_ == Phase::credentialUnreadable && agentState_ == AgentService::State::running);
    }
    // The queue holds an accepted scope (accepted here or at the terminal):
    // a running agent collects what it names.
    bool scopeAccepted() const noexcept { return scopeAccepted_; }
    // The version of the firm's new scope that waits for the custodian's
    // acceptance after an earlier one was accepted (recorded in the queue
    // by whichever program met it, or fetched here): until it is accepted
    // no pass runs. None when no new scope waits.
    const std::optional<std::int64_t>& newScopeWaiting() const noexcept { return newScopeWaiting_; }
    // The scope that waits is the one accepted before, asked for again by
    // the firm: it waits all the same, worded as asked again, not new.
    bool scopeAskedAgain() const noexcept { return scopeAskedAgain_; }
    // When the custodian declined the scope that waits now (as the queue
    // records it, whichever program was told); none when not declined.
    const std::optional<std::string>& scopeDeclinedAt() const noexcept { return scopeDeclinedAt_; }
    // Why the last start of the background agent failed, as the queue
    // records it (by this application or by the agent); none once one started.
    const std::optional<std::string>& agentStartFailure() const noexcept { return agentStartFailure_; }
    // The secret store has answered a refresh at least once.
    bool identityRead() const noexcept { return identityRead_.has_value(); }
    // What is left out now and why, each item by its latest entry, in the
    // words a pass prints at a terminal; empty when nothing is left out.
    const std::vector<std::string>& leftOut() const noexcept { return leftOut_; }
    const std::string& home() const noexcept { return home_; }
    const AgentPaths& paths() const noexcept { return paths_; }
    AgentService& agentService() const noexcept { return *services_.agent; }

    void setPastedLink(std::string link);
    void setMessage(std::optional<std::string> message);

    // Re-reads the agent state, the permissions, the phase and, when the queue
    // database exists, the pause flags, the tier counts and the search count.
    // The identity is read on the runner (one read at a time); the phase
    // follows once it is back, from what was read before until then.
    // Never fails and never sets `message`.
    void refresh();
    void refreshPermissions();

    // The operations; `done` runs on the main thread when one has finished.
    // Without a built-in server the first call only asks for the link's host
    // to be confirmed (hostToConfirm); confirmHost then enrolls there.
    void enroll(Done done = {});
    void confirmHost(Done done = {});
    void cancelHost();
    void fetchScope(Done done = {});
    void acceptScope(Done done = {});
    // Declines the scope: nothing is sent to the firm and the scope still
    // waits; the message says what follows. With a scope accepted before,
    // no pass runs until the new one is accepted (what waits is still sent).
    void declineScope();
    // While collecting with no agent running (nothing else asks the server),
    // asks the firm's server whether this computer is still enrolled; a
    // revocation is recorded as the agent records it (the queue's "revoked"
    // flag, which a starting agent acts on) and shown. Any other answer
    // changes nothing.
    void checkRevocation(Done done = {});
    // Starts the background agent again (after it could not start or stopped),
    // then sees on the runner whether it runs: a start that fails says why
    // and is recorded in the queue, where `status` reads it too.
    void startAgent(Done done = {});
    void togglePause(bool pause);

    // The number of searches the firm has run, from the query log at the path:
    // its "received" entries; 0 when the file cannot be read.
    static std::int64_t countQueryLogLines(const std::string& path) noexcept;

    // The scope summary of a document: one line per collected source and one
    // for the date range, and the source names acceptance writes. A source
    // whose provider is in `notFound` has its line marked as not found on
    // this computer, as the terminal marks it.
    static ScopeSummary summarize(std::int64_t version, const std::string& digest, const ScopeDocument& document,
                                  const std::vector<std::string>& notFound = {});

    // The client factory over the collector API client and an HTTP session.
    static MakeClient httpClients(std::shared_ptr<HTTPSession> session);

private:
    // What a refresh reads of the secret store, away from the main thread.
    struct IdentityRead {
        std::optional<DeviceIdentity> identity;
        std::optional<std::string> unreadable;  // what cannot be read, in the custodian's words
        bool wiped = false;                     // a revocation's wipe removed the device key
        std::optional<SecretStorePlace> place;  // where the device key is kept, when asked
    };
    struct IdentityInputs {
        std::string queuePath;
        std::string base;
        std::shared_ptr<SecretStore> secrets;
        DeviceIdentityStore identity;
        std::function<SecretStorePlace()> secretStorePlace;
        CollectorLog log;
    };
    static IdentityRead readIdentity(const IdentityInputs& inputs);
    IdentityInputs identityInputs() const;
    // The identity read on the runner's side: none when there is none or it
    // cannot be read (logged).
    static std::optional<DeviceIdentity> loadIdentity(const DeviceIdentityStore& identity, const CollectorLog& log);
    // The phase and the queue's state, from the last identity read.
    void derive();
    void composePermissions();

    // How long a message stays true: some say a state, and go once it ends
    // (a pause lifted at the terminal, an agent that runs after all).
    enum class MessageHolds {
        untilReplaced,
        whileCustodianPaused,
        whileCustodianNotPaused,
        whilePortalPausedAlone,
        whileAgentNotRunning,
        whileScopeWaits,
    };
    void say(std::optional<std::string> message, MessageHolds holds = MessageHolds::untilReplaced);
    static MessageHolds holdsFor(const std::optional<std::string>& message);
    // Drops a message whose state no longer holds.
    void expireMessage();
    // The phase of an enrolled computer from the acceptance and a scope that waits.
    void derivePhaseFromScope();
    // What a fetch of the scope found (away from the panel), and its taking
    // on the main thread; while collecting, a fetch that fails changes nothing.
    struct Fetched;
    struct FetchInputs;
    FetchInputs fetchInputs() const;
    static void fetchAway(Fetched& fetched, const FetchInputs& inputs, bool heedRevocation);
    void takeFetched(const Fetched& fetched);
    // Sees on the runner whether the agent just registered runs, records
    // the outcome in the queue and says it; `afterAcceptance`: the
    // custodian's acceptance was recorded first.
    void confirmAgentStart(std::optional<std::string> registerFailure, bool afterAcceptance, Done done);

    template <class T>
    bool assign(T& field, T value);
    void changed();
    std::optional<std::string> validServer() const;
    // A client with the device's credential for the server; none without an
    // identity, or when it cannot be made. Called on the runner's side.
    static std::shared_ptr<CollectorModelClient> enrolledClient(const MakeClient& make, const std::string& server,
                                                                const std::optional<DeviceIdentity>& identity,
                                                                const CollectorLog& log);
    std::chrono::system_clock::time_point now() const;
    void run(std::function<void()> work, std::function<void()> then);
    void failEnrollment(std::exception_ptr error, bool linkSpent, const Done& done);
    void startEnrollment(const std::string& server, Done done);
    // Hands the wait for the queue's move to the runner, once at a time.
    void waitForTheMove();
    // Writes agent.json again from the queue's record when it is missing or
    // cannot be read; what is wrong, and what to do, when it cannot be.
    std::optional<std::string> mendAgentSettings();
    std::string serverHost() const;

    Services services_;
    Phase phase_ = Phase::notEnrolled;
    std::optional<std::string> message_;
    MessageHolds messageHolds_ = MessageHolds::untilReplaced;
    std::optional<std::string> credentialProblem_;
    std::string pastedLink_;
    std::string server_;
    std::optional<std::string> hostToConfirm_;
    std::optional<ScopeSummary> scope_;
    PauseFlags flags_;
    std::map<Tier, CollectorStore::TierBacklog> tiers_;
    ItemCounts items_;
    std::vector<PermissionRow> permissions_;
    std::vector<PermissionRow> probedRows_;  // the permissions without the secret store's row
    AgentService::State agentState_ = AgentService::State::notRegistered;
    std::int64_t queryLogLines_ = 0;
    std::optional<std::string> lastPass_;
    bool passRunning_ = false;
    bool passCutShort_ = false;
    bool queueMoving_ = false;
    bool moveAwaited_ = false;  // a wait for the queue's move is with the runner
    bool lastPassSent_ = true;
    std::optional<std::int64_t> passInterval_;
    bool oneShotRunning_ = false;
    std::optional<std::string> agentNote_;
    std::vector<std::string> leftOut_;
    bool scopeAccepted_ = false;
    std::optional<std::string> acceptedDigest_;
    // The queue's record of a scope that waits, the accepted one asked for again too.
    std::optional<ScopeAwaiting> scopeWaiting_;
    bool scopeAskedAgain_ = false;
    std::optional<std::string> scopeDeclinedAt_;
    // The digest of the scope fetched here that was not accepted; none once accepted.
    std::optional<std::string> offeredUnaccepted_;
    std::optional<std::int64_t> newScopeWaiting_;
    bool scopeFetching_ = false;
    std::optional<std::string> fetchedForWaiting_;  // the waiting digest a fetch was made for
    std::optional<std::string> agentStartFailure_;
    std::optional<IdentityRead> identityRead_;  // none until the secret store first answered
    bool identityReading_ = false;              // a read is with the runner
    bool identityAgain_ = false;                // a refresh came while it was
    std::optional<std::string> leftOutWalk_;  // the last finished walk when leftOut_ was read; read again after another
    std::string home_;
    AgentPaths paths_;
    DeviceIdentityStore identity_;
    std::optional<ScopeBlock> pendingScopeBlock_;
    PermissionMap lastPermissionValues_;

    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 1;
    bool notifying_ = false;
};

std::string_view text(CollectorModel::Phase phase) noexcept;

}  // namespace orvo
