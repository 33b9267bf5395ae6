#include "ORVO_Collector/CollectorModel.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "ORVO_Collector/QueryLogCount.h"
#include "ORVO_Collector/QueueReadiness.h"
#include "OrvoCollectorAgent/Pass/LeftOutItems.h"
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Runtime/ScopeAcceptance.h"
#include "OrvoCollectorAgent/Runtime/UnreadableIdentity.h"
#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/EnrollmentLink.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorKit/Client/PlatformJSON.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

constexpr const char* serverMustBeHTTPS = "The server address must start with https://.";
constexpr const char* linkSpentOrExpired = "This link is spent, expired or canceled. Ask the firm for a new one.";
constexpr const char* enrollmentRefused = "The firm's server refused this enrollment.";
constexpr const char* couldNotReach = "Could not reach the firm's server. Check your connection and try again.";
constexpr const char* enrollmentLinkShape = "Paste the whole link from the firm's message. It ends with #t=";
constexpr const char* enrollmentNotSaved =
    "The firm's server took this link, but this computer could not save the enrollment. Ask the firm for a new link.";
constexpr const char* keyringLocked =
    "Your desktop's keyring is locked, so this computer cannot keep the collector's key. Unlock the keyring (log out "
    "and back in), then connect again. The link is not used yet.";
constexpr const char* keyringUnusable =
    "Your desktop's keyring has no default keyring the collector can keep its key in. Create or unlock the default "
    "keyring in your desktop's password settings, then connect again. The link is not used yet.";
constexpr const char* keyStoreFailed =
    "This computer could not store the collector's key. Nothing was sent, and the link is not used yet; try again, "
    "or ask whoever manages this computer for help.";
constexpr const char* couldNotFetchScope = "Could not fetch the firm's scope. Try again in a moment.";
constexpr const char* scopeDigestMismatch =
    "The scope the firm sent does not match its digest. Nothing will be collected.";
constexpr const char* acceptanceNotRecorded =
    "Your acceptance could not be recorded. Nothing is collected until it is.";
constexpr const char* agentMissing =
    "Your acceptance was recorded. The background collector is missing from this computer, so nothing is "
    "collected. Reinstall ORVO Collector.";

// A start that failed. Why is said once, in the note that follows the agent's
// state (as status says it), beside the button that tries again.
constexpr const char* agentDidNotStart =
    "Your acceptance was recorded, but the background collector could not start on this computer; choose \"Start "
    "collecting in the background\" to try again.";
constexpr const char* agentStartFailed =
    "The background collector could not start on this computer. Try again, or log out and back in.";
constexpr const char* scopeDeclined =
    "You declined the firm's scope. Nothing is collected. Contact the firm if you have questions; you can review "
    "the scope again at any time.";
// While a new scope waits no pass runs, whatever was accepted before; what
// already waits in the queue is still sent.
constexpr const char* newScopeDeclined =
    "You declined the firm's new scope. Nothing more is collected from this computer until you accept it; items "
    "already waiting are still sent. Contact the firm if you have questions; you can review the scope again at any "
    "time.";
constexpr const char* pausedMessage =
    "Collection is paused on this computer until you resume it. Pausing does not pause any duty to preserve these items.";
constexpr const char* pausedUnreportedMessage =
    "Collection is paused on this computer; the firm will be told when it next connects.";
constexpr const char* pauseFailedMessage = "Could not pause collection; try again.";
constexpr const char* resumeFailedMessage = "Could not record the resume; try again.";
constexpr const char* portalStillPausedMessage =
    "Your pause on this computer is lifted, but collection stays paused from your portal; resume it there.";

// "/" followed by the components, empty and "." dropped and ".." removing the
// previous one; none for a relative path or one that climbs above the root.
std::optional<std::string> canonicalPOSIX(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const std::string& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The host and port of an https address ("firm.example", "firm.example:8443"),
// lower case, without a default port; none for another scheme or a user part.
// `orLoopbackHTTP` also takes the http of a built-in loopback server.
std::optional<std::string> httpsAuthority(const std::string& address, bool orLoopbackHTTP = false) {
    std::string scheme = "https://";
    if (orLoopbackHTTP && lowercase(address.substr(0, 7)) == "http://") scheme = "http://";
    if (lowercase(address.substr(0, scheme.size())) != scheme) return std::nullopt;
    const std::size_t end = address.find_first_of("/?#", scheme.size());
    std::string authority =
        lowercase(address.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size()));
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    if (authority.size() > 4 && authority.ends_with(":443")) authority.resize(authority.size() - 4);
    return authority;
}

// Names the server in a failure to reach it, so the custodian and the firm's
// support know which address failed.
std::string couldNotReachServer(const std::string& host) {
    if (host.empty()) return couldNotReach;
    return "Could not reach the firm's server at " + host + ". Check your connection and try again.";
}

std::string enrollmentFailureMessage(const std::exception_ptr& error, const std::string& host) {
    try {
        std::rethrow_exception(error);
    } catch (const CollectorClientError& e) {
        switch (e.errorCase()) {
            case CollectorClientError::Case::invalidEnrollmentLink:
                return std::string(enrollmentLinkShape) + CollectorModel::tokenPrefix + "\u2026";
            case CollectorClientError::Case::server:
                return e.status() == 410 ? linkSpentOrExpired : enrollmentRefused;
            default: return couldNotReachServer(host);
        }
    } catch (const std::exception&) {
        return couldNotReachServer(host);
    }
}

// The collector API client behind the model's seam.
class HTTPModelClient final : public CollectorModelClient {
public:
    HTTPModelClient(const std::string& baseURL, std::optional<SecretText> credential,
                    std::shared_ptr<HTTPSession> session)
        : client_(baseURL, std::move(credential), std::move(session), CollectorModel::requestAttempts, threadSleep()) {}

    EnrollResponse enroll(const SecretText& link, const CollectorSigner& key, const Device& device) override {
        return client_.enroll(link, key, device.platform, device.osVersion, device.tool, device.deviceLabel,
                              device.home, device.accountID);
    }
    ScopeStateResponse fetchScope() override { return client_.fetchScope(); }
    void acknowledgeScope(const std::string& deviceID, const ScopeBlock& block, const CollectorSigner& key) override {
        client_.acknowledgeScope(deviceID, block, key);
    }

private:
    static SleepOperation threadSleep() {
        return [](std::uint64_t nanoseconds) { ::usleep(static_cast<useconds_t>(nanoseconds / 1000)); };
    }
    CollectorClient client_;
};

}  // namespace

std::string_view text(CollectorModel::Phase phase) noexcept {
    switch (phase) {
        case CollectorModel::Phase::notEnrolled: return "notEnrolled";
        case CollectorModel::Phase::enrolling: return "enrolling";
        case CollectorModel::Phase::awaitingScope: return "awaitingScope";
        case CollectorModel::Phase::collecting: return "collecting";
        case CollectorModel::Phase::revoked: return "revoked";
        case CollectorModel::Phase::credentialUnreadable: return "credentialUnreadable";
    }
    return "notEnrolled";
}

CollectorModel::MakeClient CollectorModel::httpClients(std::shared_ptr<HTTPSession> session) {
    return [session](const std::string& baseURL, std::optional<SecretText> credential) {
        return std::unique_ptr<CollectorModelClient>(new HTTPModelClient(baseURL, std::move(credential), session));
    };
}

CollectorModel::CollectorModel(Services services)
    : services_(std::move(services)),
      server_(services_.defaultServer),
      permissions_(),
      home_(canonicalPOSIX(services_.home).value_or(services_.home)),
      paths_(home_, services_.dataHome) {
    identity_.secrets = services_.secrets;
    identity_.preferHardware = true;
    identity_.enclave = services_.enclave;
    services_.device.home = home_;
    if (const auto config = AgentConfig::load(paths_.base())) {
        server_ = config->server;
    } else if (services_.defaultServer.empty()) {
        // Enrolled from a link but not yet accepted: the link's server is in the queue.
        if (queueReadiness(paths_.queueDatabase()) == QueueReadiness::ready) {
            try {
                CollectorStore store(paths_.queueDatabase());
                if (auto kept = store.enrolledServer()) server_ = *kept;
                store.close();
            } catch (const std::exception&) {
                logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("server")}});
            }
        }
    }
    refresh();
}

int CollectorModel::observe(std::function<void()> observer) {
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void CollectorModel::unobserve(int token) { observers_.erase(token); }

template <class T>
bool CollectorModel::assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    changed();
    return true;
}

void CollectorModel::changed() {
    // An observer that changes the model again is told once more by that change.
    for (auto it = observers_.begin(); it != observers_.end();) {
        auto observer = it->second;
        ++it;
        observer();
    }
}

void CollectorModel::setPastedLink(std::string link) {
    if (link != pastedLink_) assign(hostToConfirm_, std::optional<std::string>());
    assign(pastedLink_, std::move(link));
}

std::string CollectorModel::serverHost() const { return httpsAuthority(server_, true).value_or(std::string()); }

void CollectorModel::setMessage(std::optional<std::string> message) { say(std::move(message)); }

void CollectorModel::say(std::optional<std::string> message, MessageHolds holds) {
    messageHolds_ = message ? holds : MessageHolds::untilReplaced;
    assign(message_, std::move(message));
}

void CollectorModel::expireMessage() {
    if (!message_) return;
    bool holds = true;
    switch (messageHolds_) {
        case MessageHolds::untilReplaced: break;
        case MessageHolds::whileCustodianPaused: holds = flags_.custodianPaused; break;
        case MessageHolds::whileCustodianNotPaused: holds = !flags_.custodianPaused; break;
        case MessageHolds::whilePortalPausedAlone: holds = flags_.portalPaused && !flags_.custodianPaused; break;
        case MessageHolds::whileAgentNotRunning: holds = agentState_ != AgentService::State::running; break;
        case MessageHolds::whileScopeWaits: holds = phase_ == Phase::awaitingScope; break;
    }
    if (!holds) say(std::nullopt);
}

std::optional<std::string> CollectorModel::validServer() const {
    if (!AgentConfig{server_, {}, std::nullopt}.serverURL()) return std::nullopt;
    return server_;
}

std::chrono::system_clock::time_point CollectorModel::now() const {
    return services_.now ? services_.now() : std::chrono::system_clock::now();
}

void CollectorModel::run(std::function<void()> work, std::function<void()> then) {
    if (services_.runner) {
        services_.runner(std::move(work), std::move(then));
    } else {
        work();
        then();
    }
}

// ---- Refresh ----------------------------------------------------------------

void CollectorModel::refresh() {
    // The queue is opened below only when that waits for nobody: while it is
    // being moved to a new version the window stays responsive, showing what
    // it read before, and the move is waited for away from it.
    const QueueReadiness readiness = queueReadiness(paths_.queueDatabase(), services_.log);
    assign(queueMoving_, readiness == QueueReadiness::moving);
    if (queueMoving_) waitForTheMove();
    assign(agentState_, services_.agent ? services_.agent->state() : AgentService::State::notFound);
    assign(passInterval_, agentState_ == AgentService::State::running ? services_.agent->passInterval()
                                                                       : std::optional<std::int64_t>());
    {
        // Arguments that cannot be read are the background collector's (as the agent service takes them).
        const auto holder = CollectorLock::holderArguments(paths_.base());
        assign(oneShotRunning_, holder.has_value() && !CollectorLock::isAgent(*holder));
        const auto held = CollectorLock::holder(paths_.base());
        assign(agentNote_, AgentStateRecord::note(AgentStateRecord::load(paths_.base()),
                                                  agentState_ == AgentService::State::running,
                                                  held ? std::optional<pid_t>(held->pid) : std::nullopt));
    }
    refreshPermissions();

    // A keyring may keep its bus name and answer nothing for minutes: the
    // identity is read away from the window, one read at a time, and what
    // the queue says is shown meanwhile with what was read before.
    if (identityReading_) {
        identityAgain_ = true;
        derive();
        return;
    }
    // Never read yet: what the queue says meanwhile, and no enrollment offered.
    if (!identityRead_) derive();
    identityReading_ = true;
    auto read = std::make_shared<IdentityRead>();
    run([read, inputs = identityInputs()] { *read = readIdentity(inputs); },
        [this, read] {
            identityReading_ = false;
            identityRead_ = std::move(*read);
            composePermissions();
            derive();
            if (identityAgain_) {
                identityAgain_ = false;
                refresh();
            }
        });
}

CollectorModel::IdentityInputs CollectorModel::identityInputs() const {
    return {paths_.queueDatabase(), paths_.base(), services_.secrets, identity_, services_.secretStorePlace,
            services_.log};
}

std::optional<DeviceIdentity> CollectorModel::loadIdentity(const DeviceIdentityStore& identity, const CollectorLog& log) {
    try {
        return identity.loadIdentity();
    } catch (const std::exception&) {
        // An identity that cannot be read (a locked keyring, a key that is
        // not the credential's) is none for the operations; refresh tells it
        // apart from no identity at all.
        logCaught(log, "app.identity_unread");
        return std::nullopt;
    }
}

CollectorModel::IdentityRead CollectorModel::readIdentity(const IdentityInputs& in) {
    IdentityRead read;
    const bool readable = queueReadiness(in.queuePath) == QueueReadiness::ready;
    if (readable && in.secrets) {
        // Only the store the enrollment recorded is asked, as the command line does.
        try {
            CollectorStore store(in.queuePath);
            EnrollmentCommit::keepToRecordedPlace(store, *in.secrets);
            store.close();
        } catch (const std::exception&) {
            logCaught(in.log, "app.queue_unread", {{"step", CollectorLogValue::code("place")}});
        }
    }
    try {
        read.identity = in.identity.loadIdentity();
    } catch (const std::exception&) {
        logCaught(in.log, "app.identity_unread");
        read.unreadable = UnreadableIdentity::message(std::current_exception(), in.secrets.get(), in.base);
    }
    if (!read.identity && !read.unreadable && readable) {
        // An enrollment finished here whose credential is gone from every
        // store: still enrolled, so no enrollment is offered over its queue.
        try {
            auto store = std::make_shared<CollectorStore>(in.queuePath);
            const bool lost = EnrollmentCommit::credentialLost(read.identity, store.get());
            store->close();
            if (lost) read.unreadable = UnreadableIdentity::goneMessage(in.secrets.get(), in.base);
        } catch (const std::exception&) {
            logCaught(in.log, "app.queue_unread", {{"step", CollectorLogValue::code("credential")}});
        }
    }
    const std::optional<RevocationRecord> revocation =
        !read.identity && !read.unreadable ? RevocationRecord::load(in.base) : std::nullopt;
    if (revocation) {
        // The wipe is over once its record owes nothing (it names every step
        // before the first runs) and the device key, its last step, is gone
        // (a record of a release that kept no list says only the latter).
        try {
            read.wiped = revocation->left.empty() &&
                         (!in.secrets || !in.secrets->read(DeviceIdentityStore::deviceKeyName));
        } catch (const std::exception&) {
            logCaught(in.log, "app.identity_unread", {{"step", CollectorLogValue::code("wipe")}});
            read.wiped = false;
        }
    }
    if (in.secretStorePlace) read.place = in.secretStorePlace();
    return read;
}

void CollectorModel::derive() {
    const QueueReadiness readiness = queueMoving_ ? QueueReadiness::moving : queueReadiness(paths_.queueDatabase());
    const bool queued = readiness != QueueReadiness::absent;
    const bool readable = readiness == QueueReadiness::ready;
    const std::optional<DeviceIdentity> identity =
        identityRead_ ? identityRead_->identity : std::optional<DeviceIdentity>();
    // Not read yet counts as not readable: still enrolled for all the panel
    // knows, so nothing offers an enrollment before the store answered.
    const bool unknown = !identityRead_ || identityRead_->unreadable.has_value();
    assign(credentialProblem_, identityRead_ ? identityRead_->unreadable : std::optional<std::string>());
    if (!identity && !unknown) {
        // The agent wiped this computer after the firm revoked it: the
        // background registration made here goes too. Only once the wipe is
        // over (the device key, its last step, gone): stopping the agent
        // sooner could cut its wipe short.
        if (services_.agent && identityRead_->wiped && RevocationRecord::load(paths_.base())) {
            services_.agent->unregister();
            assign(agentState_, services_.agent->state());
        }
        // The revoke wipe removes the identity and the queue but keeps the
        // agent's configuration: that means revoked, not a new computer. A
        // queue still there, not flagged revoked, means an enrollment cut
        // short before its credential (or one older than the mark above):
        // enrolling again is the way on, and the firm never said "revoked".
        if (phase_ != Phase::enrolling) {
            bool revoked = AgentConfig::load(paths_.base()).has_value();
            // A queue being moved says nothing yet: the phase stays.
            if (revoked && queued && !readable) return;
            if (revoked && queued) {
                try {
                    auto store = std::make_shared<CollectorStore>(paths_.queueDatabase());
                    revoked = PauseController(store).flags().revoked;
                    store->close();
                } catch (const std::exception&) {
                    logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("revoked")}});
                }
            }
            assign(phase_, revoked ? Phase::revoked : Phase::notEnrolled);
        }
        return;
    }
    // Still enrolled: the queue and the agent's configuration stay as they
    // are until the credential reads again; what the queue says is shown.
    if (unknown && phase_ != Phase::enrolling) assign(phase_, Phase::credentialUnreadable);

    std::shared_ptr<CollectorStore> store;
    // A queue being moved is not read now; like one that cannot be read, it
    // says nothing either way.
    bool queueUnreadable = queued && !readable;
    if (readable) {
        try {
            store = std::make_shared<CollectorStore>(paths_.queueDatabase());
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("open")}});
            store.reset();
            queueUnreadable = true;
        }
    }

    // An identity without its enrollment record (an enrollment cut short by
    // an earlier version, or a queue lost since) cannot collect: a new link
    // enrolls this computer over it, as the command line asks for. The
    // revoke wipe removes the queue before the identity: while it runs (or
    // when it could not remove the identity) this computer is revoked. A
    // queue that cannot be read now says nothing either way.
    if (identity && phase_ != Phase::enrolling && !queueUnreadable) {
        try {
            if (EnrollmentCommit::state(identity, store.get()) == EnrollmentState::needsNewLink) {
                const auto revocation = RevocationRecord::load(paths_.base());
                assign(phase_, revocation && revocation->concerns(identity->credential.deviceId) ? Phase::revoked
                                                                                                  : Phase::notEnrolled);
                if (store) store->close();
                return;
            }
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("record")}});
        }
    }

    if (store) {
        // Whichever program accepted it: the application, or the terminal
        // (which writes no agent.json); the agent collects what it names.
        try {
            const auto acked = store->acceptedScopeDigest();
            assign(scopeAccepted_, acked.has_value() && !acked->empty());
            acceptedDigest_ = scopeAccepted_ ? acked : std::nullopt;
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("acceptance")}});
        }
        // A new scope that waits for the custodian, whichever program met it.
        try {
            // The queue's record is the one fact: a scope the firm asks for
            // again, already accepted once, waits as any other does.
            assign(scopeWaiting_, store->scopeAwaiting());
            assign(scopeDeclinedAt_, scopeWaiting_ ? store->scopeDeclinedAt() : std::nullopt);
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("scope_waiting")}});
        }
        try {
            assign(agentStartFailure_, store->agentStartFailure());
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("start_failure")}});
        }
        try {
            assign(flags_, PauseController(store).flags());
        } catch (const std::exception&) {
            // The previous flags stay.
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
        }
    }
    if (identity && phase_ != Phase::enrolling) {
        if (store && flags_.revoked) {
            // The firm revoked this computer and the agent has not wiped yet (or is not running).
            assign(phase_, Phase::revoked);
        } else if (store) {
            // Collecting once a scope was accepted on this computer, by either
            // program, and no newer one waits for the custodian.
            derivePhaseFromScope();
        } else if (phase_ == Phase::notEnrolled || phase_ == Phase::revoked ||
                   phase_ == Phase::credentialUnreadable) {
            assign(phase_, Phase::awaitingScope);
        }
    }
    if (!store) {
        expireMessage();
        return;
    }
    // The firm revoked this computer and the agent has not wiped yet (or is not running).
    if (flags_.revoked && phase_ != Phase::enrolling) assign(phase_, Phase::revoked);
    try {
        assign(tiers_, store->waitingItemsByTier());
    } catch (const std::exception&) {
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("tiers")}});
        assign(tiers_, std::map<Tier, CollectorStore::TierBacklog>{});
    }
    try {
        ItemCounts counts = countItems(store->latestItems());
        counts.notSeen = store->itemsNotSeenByLastPass();
        assign(items_, std::move(counts));
    } catch (const std::exception&) {
        // The previous counts stay.
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("items")}});
    }
    assign(queryLogLines_, countQueryLogLines(paths_.queryLog()));
    try {
        const CollectorStore::LastWalk last = store->lastWalk();
        // A pass that sent its walk ends with the freeze request, which may
        // come long after the walk's end (status says the same time).
        const std::optional<std::string> frozenAt =
            last.walkID ? store->freezeRequestedAt(*last.walkID) : std::nullopt;
        assign(lastPass_, frozenAt ? frozenAt : last.completedAt);
        assign(lastPassSent_, !last.walkID || frozenAt || store->freezeRequested(*last.walkID));
        // A walk left open runs only while a process holds the collector
        // lock; one whose run was killed is cut short, not running.
        const bool open = store->openWalk().has_value();
        const bool held = CollectorLock::holder(paths_.base()).has_value();
        const bool wasRunning = passRunning_;
        assign(passRunning_, open && held);
        assign(passCutShort_, open && !held);
        // Each item by its latest entry, whatever walk listed it: a pass over
        // one folder keeps the other folders' lines. Read once per finished
        // walk (and once its run ended, which lets go of items no longer
        // here): a ledger of a million items is not read at every refresh.
        if (last.walkID != leftOutWalk_ || (wasRunning && !passRunning_)) {
            assign(leftOut_, last.walkID ? pass::itemsLeftOut(*store).lines() : std::vector<std::string>{});
            leftOutWalk_ = last.walkID;
        }
    } catch (const std::exception&) {
        // The previous values stay.
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("walks")}});
    }
    store->close();
    expireMessage();
    // A scope the agent (or a run) recorded as waiting is fetched to be shown,
    // once for each one that waits; "Try again" fetches it again.
    if (phase_ == Phase::awaitingScope && scopeWaiting_ && (!scope_ || scope_->digest != scopeWaiting_->digest) &&
        !scopeFetching_ && fetchedForWaiting_ != scopeWaiting_->digest) {
        fetchedForWaiting_ = scopeWaiting_->digest;
        fetchScope();
    }
}

void CollectorModel::derivePhaseFromScope() {
    const bool offered = offeredUnaccepted_ && offeredUnaccepted_ != acceptedDigest_;
    const bool waits = scopeWaiting_.has_value() || offered;
    assign(phase_, scopeAccepted_ && !waits ? Phase::collecting : Phase::awaitingScope);
    std::optional<std::int64_t> version;
    if (scopeAccepted_ && scopeWaiting_) version = scopeWaiting_->version;
    else if (scopeAccepted_ && offered && scope_ && scope_->digest == *offeredUnaccepted_) version = scope_->version;
    assign(newScopeWaiting_, version);
    assign(scopeAskedAgain_, version.has_value() && scopeWaiting_ && scopeWaiting_->digest == acceptedDigest_);
}

void CollectorModel::waitForTheMove() {
    if (moveAwaited_) return;
    moveAwaited_ = true;
    // Opening the queue away from the window waits for the move under way
    // (or makes it, when no other program has begun it); then it is read again.
    run(
        [path = paths_.queueDatabase(), log = services_.log] {
            try {
                CollectorStore store(path);
                store.close();
            } catch (const std::exception&) {
                logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("move")}});
            }
        },
        [this] {
            refresh();
            moveAwaited_ = false;
        });
}

CollectorModel::ItemCounts CollectorModel::countItems(const std::vector<CollectorStore::LatestItems>& items) {
    ItemCounts counts;
    for (const CollectorStore::LatestItems& item : items) {
        switch (item.state) {
            case EntryState::verified: counts.sent += item.count; break;
            case EntryState::notFrozen:
                if (!item.wholeStore) counts.heldBack += item.count;
                break;
            default:
                counts.waiting += item.count;
                counts.waitingBytes += item.bytes;
                break;
        }
    }
    return counts;
}

std::int64_t CollectorModel::countQueryLogLines(const std::string& path) noexcept {
    return countReceivedSearches(path);
}

void CollectorModel::refreshPermissions() {
    std::vector<std::string> roots = scope_ ? scope_->roots : std::vector<std::string>{};
    if (!scope_) {
        if (queueReadiness(paths_.queueDatabase()) == QueueReadiness::ready) {
            try {
                CollectorStore store(paths_.queueDatabase());
                roots = store.acceptedScopeRoots();
                store.close();
            } catch (const std::exception&) {
                logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("roots")}});
            }
        }
    }
    // What the agent reads: its configured kinds, else those the scope names.
    PermissionSubjects subjects;
    if (const auto config = AgentConfig::load(paths_.base()))
        subjects.sources = config->sources;
    else if (scope_)
        subjects.sources = scope_->sources;
    else if (!roots.empty())
        subjects.sources = {"files"};
    std::vector<std::pair<std::string, std::string>> folders;
    for (const std::string& root : roots) {
        const std::string path = root == "~" ? home_ : root.starts_with("~/") ? home_ + root.substr(1) : root;
        folders.emplace_back(root, path);
        subjects.roots.push_back(path);
    }
    const PermissionMap values = services_.permissions ? services_.permissions->current(subjects) : PermissionMap{};
    std::vector<PermissionRow> rows = PermissionRow::catalogue(values);
    for (const auto& [root, path] : folders) rows.push_back(PermissionRow::folder(root, path));
    probedRows_ = std::move(rows);
    composePermissions();
    if (values != lastPermissionValues_) {
        if (!lastPermissionValues_.empty() && services_.signals) post(AgentSignal::permissionsChanged, *services_.signals);
        lastPermissionValues_ = values;
    }
}

void CollectorModel::composePermissions() {
    // The secret store's row as the last identity read found it: asking the
    // store here would wait on it from the window's thread.
    std::vector<PermissionRow> rows = probedRows_;
    if (identityRead_ && identityRead_->place) rows.push_back(PermissionRow::secretStore(*identityRead_->place));
    assign(permissions_, std::move(rows));
}

// ---- Enrollment ---------------------------------------------------------------

void CollectorModel::failEnrollment(std::exception_ptr error, bool linkSpent, const Done& done) {
    assign(phase_, Phase::notEnrolled);
    say(std::string(linkSpent ? enrollmentNotSaved : enrollmentFailureMessage(error, serverHost())));
    refresh();
    if (done) done();
}

void CollectorModel::enroll(Done done) {
    const auto finish = [&done](CollectorModel& model, std::string message) {
        model.say(std::move(message));
        if (done) done();
    };
    if (phase_ == Phase::credentialUnreadable) {
        // A new enrollment would retire the queued entries of this one. Not
        // read yet, nothing is known to say.
        if (!credentialProblem_) {
            if (done) done();
            return;
        }
        finish(*this, *credentialProblem_);
        return;
    }
    const std::string link = trimmed(pastedLink_);
    try {
        EnrollmentLink::parse(SecretText(link));
    } catch (const std::exception&) {
        finish(*this, std::string(enrollmentLinkShape) + tokenPrefix + "\u2026");
        return;
    }
    const std::optional<std::string> linkHost = httpsAuthority(link);
    if (!linkHost) {
        finish(*this, std::string(enrollmentLinkShape) + tokenPrefix + "\u2026");
        return;
    }
    if (services_.defaultServer.empty()) {
        // The link names the firm's server; the custodian sees and confirms it first.
        say(std::nullopt);
        assign(hostToConfirm_, linkHost);
        if (done) done();
        return;
    }
    const auto server = validServer();
    if (!server) {
        finish(*this, serverMustBeHTTPS);
        return;
    }
    const std::string builtIn = serverHost();
    if (*linkHost != builtIn) {
        finish(*this, "This link is for " + *linkHost + ", but this collector connects only to " + builtIn +
                          ". Ask the firm for a link for " + builtIn + ".");
        return;
    }
    startEnrollment(*server, std::move(done));
}

void CollectorModel::cancelHost() { assign(hostToConfirm_, std::optional<std::string>()); }

void CollectorModel::confirmHost(Done done) {
    const std::optional<std::string> host = hostToConfirm_;
    if (!host) {
        if (done) done();
        return;
    }
    assign(hostToConfirm_, std::optional<std::string>());
    assign(server_, "https://" + *host + "/collector/v1");
    startEnrollment(server_, std::move(done));
}

void CollectorModel::startEnrollment(const std::string& serverURL, Done done) {
    assign(phase_, Phase::enrolling);
    say(std::nullopt);

    std::shared_ptr<const CollectorSigner> key;
    std::shared_ptr<CollectorModelClient> client;
    try {
        key = identity_.makeKey();
        client = services_.makeClient(serverURL, std::nullopt);
    } catch (const std::exception&) {
        failEnrollment(std::current_exception(), false, done);
        return;
    }
    // What the enrollment came to, found away from the panel: the secret
    // store is proved, the link sent and what it gave kept there.
    struct Enrolled {
        std::optional<std::string> storeFailure;  // the store cannot keep the key: nothing was sent
        std::exception_ptr error;
        bool linkSpent = false;
    };
    auto enrolled = std::make_shared<Enrolled>();
    run(
        [enrolled, client, key, link = std::make_shared<SecretText>(trimmed(pastedLink_)), device = services_.device,
         secrets = services_.secrets, identity = identity_, queue = paths_.queueDatabase(), at = now(),
         server = server_, log = services_.log] {
            try {
                // A keyring that answers but cannot keep the key (locked, no default
                // collection) leaves it to the private file store, as the command line does.
                proveSecretStore(*secrets);
            } catch (const SecretStoreError& error) {
                enrolled->storeFailure = error.status() == SecretStoreError::interactionNotAllowed ? keyringLocked
                                         : error.status() == SecretStoreError::noDefaultKeychain   ? keyringUnusable
                                                                                                   : keyStoreFailed;
                return;
            } catch (const std::exception&) {
                logCaught(log, "app.secrets_unproved");
                enrolled->storeFailure = keyStoreFailed;
                return;
            }
            std::optional<EnrollResponse> answer;
            try {
                answer = client->enroll(*link, *key, device);
            } catch (const std::exception&) {
                enrolled->error = std::current_exception();
                return;
            }
            // From here on the link is spent: a failure to keep what it gave must
            // say so. The record goes first, the credential last, as the command
            // line keeps it: an interruption leaves no identity, or a whole one.
            enrolled->linkSpent = true;
            std::shared_ptr<CollectorStore> store;
            try {
                store = std::make_shared<CollectorStore>(queue);
                // It keeps where this enrollment went, until acceptance writes it into agent.json.
                EnrollmentCommit::commit(*store, identity, *answer, *key, at, server, log);
                store->close();
            } catch (const std::exception&) {
                if (store) store->close();
                enrolled->error = std::current_exception();
            }
        },
        [this, enrolled, done] {
            if (enrolled->storeFailure) {
                assign(phase_, Phase::notEnrolled);
                say(enrolled->storeFailure);
                if (done) done();
                return;
            }
            if (enrolled->error) {
                failEnrollment(enrolled->error, enrolled->linkSpent, done);
                return;
            }
            assign(pastedLink_, std::string());
            fetchScope(done);
        });
}

// ---- Scope --------------------------------------------------------------------

CollectorModel::ScopeSummary CollectorModel::summarize(std::int64_t version, const std::string& digest,
                                                       const ScopeDocument& document,
                                                       const std::vector<std::string>& notFound) {
    ScopeSummary summary;
    summary.version = version;
    summary.digest = digest;
    const std::vector<std::string> roots = document.sources();
    for (const std::string& root : roots) summary.lines.push_back("Files in " + root);
    summary.roots = roots;
    if (!roots.empty()) summary.sources.push_back("files");
    struct ProviderLine {
        const char* provider;
        const char* line;
        const char* source;
    };
    static constexpr ProviderLine providers[] = {
        {"imessage", "Your Messages (texts and their attachments)", "messages"},
        {"apple_mail", "Your mail messages and their attachments", "mail"},
        {"photokit", "Your Photos library (originals, and a Live Photo's video)", "photos"},
        {"contacts", "Your Contacts", "contacts"},
        {"eventkit", "Your Calendar events", "calendar"},
        {"notes", "Your Notes (and the Notes database as stored)", "notes"},
        {"whatsapp_export", "WhatsApp chat exports you drop in or name", "whatsapp"},
    };
    for (const ProviderLine& entry : providers) {
        if (!document.includesProvider(entry.provider)) continue;
        std::string line = entry.line;
        if (std::find(notFound.begin(), notFound.end(), entry.provider) != notFound.end())
            line += UnavailableKinds::suffix;
        summary.lines.push_back(std::move(line));
        summary.sources.push_back(entry.source);
    }
    const ScopeDocument::DateRange range = document.dateRange();
    summary.lines.push_back("Dated from " + range.start.value_or("any date") + " to " + range.end.value_or("today"));
    return summary;
}

std::shared_ptr<CollectorModelClient> CollectorModel::enrolledClient(const MakeClient& make, const std::string& server,
                                                                     const std::optional<DeviceIdentity>& identity,
                                                                     const CollectorLog& log) {
    if (!identity) return nullptr;
    try {
        return make(server, identity->credential.credential);
    } catch (const std::exception&) {
        logCaught(log, "app.client_not_made");
        return nullptr;
    }
}

struct CollectorModel::Fetched {
    bool asked = false;  // false when no request could be made
    std::optional<ScopeStateResponse> answer;
    bool revoked = false;  // the server said this computer is revoked (recorded)
    std::vector<std::string> notFound;
    std::optional<std::string> matter;
    bool accepted = false;
    std::optional<ScopeAwaiting> waiting;  // as recorded in the queue when not accepted
};

struct CollectorModel::FetchInputs {
    std::string server;
    MakeClient make;
    DeviceIdentityStore identity;
    std::string home;
    std::string queue;
    std::function<void(CollectorSourceInputs&)> addStores;
    CollectorLog log;
};

CollectorModel::FetchInputs CollectorModel::fetchInputs() const {
    return {server_, services_.makeClient, identity_, home_, paths_.queueDatabase(), services_.addPersonalDataStores,
            services_.log};
}

void CollectorModel::fetchAway(Fetched& fetched, const FetchInputs& in, bool heedRevocation) {
    const std::shared_ptr<CollectorModelClient> client =
        enrolledClient(in.make, in.server, loadIdentity(in.identity, in.log), in.log);
    if (!client) return;
    fetched.asked = true;
    try {
        fetched.answer = client->fetchScope();
    } catch (const CollectorClientError& error) {
        fetched.revoked = heedRevocation && error.errorCase() == CollectorClientError::Case::server &&
                          error.status() == 401 && error.code() == "device_revoked";
    } catch (const std::exception&) {
        // Any other failure: no answer; the panel says so, or asks again when it next opens.
        logCaught(in.log, "app.scope_unfetched");
    }
    if (fetched.revoked) {
        try {
            CollectorStore store(in.queue);
            store.markRevoked();
            store.close();
        } catch (const std::exception&) {
            // Not remembered then: the panel asks again when it next opens.
            logCaught(in.log, "app.revocation_unrecorded");
        }
        return;
    }
    // The kinds whose store this computer lacks, looked for with the
    // fetch so that a slow desktop service never holds up the panel.
    CollectorSourceInputs inputs;
    try {
        if (in.addStores) in.addStores(inputs);
    } catch (const std::exception&) {
        // A probe that fails finds no store; the kinds are then shown as not found.
        logCaught(in.log, "app.stores_not_probed");
    }
    fetched.notFound = UnavailableKinds::absentProviders(CollectorSourceKinds::allCases, in.home, inputs);
    if (!fetched.answer) return;
    const std::optional<ScopeBlock>& block = ScopeAcceptance::offered(*fetched.answer);
    const std::optional<std::string> digest = block ? ScopeAcceptance::verifiedDigest(*block) : std::optional<std::string>();
    std::error_code existsError;
    if (!digest || !std::filesystem::exists(in.queue, existsError)) return;
    try {
        CollectorStore store(in.queue);
        // The case this computer is held for, as the enrollment gave it.
        if (const auto holding = store.enrolledHolding()) fetched.matter = holding->caseId.value_or("");
        // A scope this computer already accepted (here or at the
        // terminal) needs no second acceptance, unless the server
        // asks for one again.
        fetched.accepted = block->requiresAck != true && !ScopeAcceptance::mustAsk(*block, *digest, store);
        // On the server's word: the scope waits for the custodian (a state of
        // the queue, which the agent and status read), or none waits.
        const std::optional<ScopeAwaiting> waiting = store.scopeAwaiting();
        if (!fetched.accepted && waiting != ScopeAwaiting{block->version, *digest})
            store.recordScopeAwaiting({block->version, *digest});
        else if (fetched.accepted && waiting)
            store.clearScopeAwaiting();
        if (!fetched.accepted) fetched.waiting = ScopeAwaiting{block->version, *digest};
        store.close();
    } catch (const std::exception&) {
        logCaught(in.log, "app.queue_unread", {{"step", CollectorLogValue::code("acceptance")}});
        fetched.accepted = false;
    }
}

void CollectorModel::takeFetched(const Fetched& fetched) {
    // While collecting, a look that finds nothing changes nothing: the
    // scope in force stays, and the next look asks again.
    const bool collecting = phase_ == Phase::collecting;
    if (!fetched.answer) {
        if (collecting) return;
        say(std::string(couldNotFetchScope));
        assign(phase_, Phase::awaitingScope);
        return;
    }
    const std::optional<ScopeBlock>& block = ScopeAcceptance::offered(*fetched.answer);
    const std::optional<std::string> digest =
        block ? ScopeAcceptance::verifiedDigest(*block) : std::optional<std::string>();
    if (!digest) {
        if (collecting) {
            logCaught(services_.log, "app.scope_unverified");
            return;
        }
        say(std::string(scopeDigestMismatch));
        assign(phase_, Phase::awaitingScope);
        return;
    }
    ScopeSummary summary = summarize(block->version, *digest, *block->document, fetched.notFound);
    if (fetched.matter) summary.matter = *fetched.matter;
    assign(scope_, std::optional<ScopeSummary>(std::move(summary)));
    assign(pendingScopeBlock_, block);
    assign(offeredUnaccepted_, fetched.accepted ? std::optional<std::string>() : digest);
    if (fetched.accepted) {
        assign(scopeWaiting_, std::optional<ScopeAwaiting>());
        assign(phase_, Phase::collecting);
        assign(newScopeWaiting_, std::optional<std::int64_t>());
        assign(scopeAskedAgain_, false);
        return;
    }
    // What the queue now records (the accepted scope asked for again too).
    if (fetched.waiting && fetched.waiting != scopeWaiting_) {
        assign(scopeWaiting_, fetched.waiting);
        assign(scopeDeclinedAt_, std::optional<std::string>());
    }
    derivePhaseFromScope();
}

void CollectorModel::fetchScope(Done done) {
    if (!validServer()) {
        if (done) done();
        return;
    }
    scopeFetching_ = true;
    auto fetched = std::make_shared<Fetched>();
    run([fetched, inputs = fetchInputs()] { fetchAway(*fetched, inputs, false); },
        [this, fetched, done] {
            scopeFetching_ = false;
            if (fetched->asked) takeFetched(*fetched);
            if (done) done();
        });
}

void CollectorModel::acceptScope(Done done) {
    const auto block = pendingScopeBlock_;
    const auto summary = scope_;
    const auto server = validServer();
    if (!block || !summary || !server) {
        if (done) done();
        return;
    }
    enum class Outcome { noIdentity, notAcknowledged, notRecorded, recorded };
    auto outcome = std::make_shared<Outcome>(Outcome::noIdentity);
    run(
        [outcome, block, summary, server = *server, make = services_.makeClient, identity = identity_,
         queue = paths_.queueDatabase(), base = paths_.base(), log = services_.log] {
            const auto loaded = loadIdentity(identity, log);
            const std::shared_ptr<CollectorModelClient> client = enrolledClient(make, server, loaded, log);
            if (!client) return;
            try {
                client->acknowledgeScope(loaded->credential.deviceId, *block, *loaded->signer);
            } catch (const std::exception&) {
                *outcome = Outcome::notAcknowledged;
                return;
            }
            // The server has the acknowledgement: from here on a failure is never
            // "not recorded", or a second click would send a second one.
            try {
                {
                    CollectorStore store(queue);
                    ScopeAcceptance::record(store, *block);
                    // This scope waits no more (a newer one recorded since still does).
                    if (const auto waiting = store.scopeAwaiting(); waiting && waiting->digest == block->digest)
                        store.clearScopeAwaiting();
                    store.close();
                }
                AgentConfig{server, summary->sources, std::nullopt}.save(base);
                *outcome = Outcome::recorded;
            } catch (const std::exception&) {
                logCaught(log, "app.acceptance_unrecorded");
                *outcome = Outcome::notRecorded;
            }
        },
        [this, outcome, done] {
            if (*outcome == Outcome::noIdentity) {
                if (done) done();
                return;
            }
            if (*outcome != Outcome::recorded) {
                say(std::string(acceptanceNotRecorded));
                refresh();
                if (done) done();
                return;
            }
            assign(offeredUnaccepted_, std::optional<std::string>());
            assign(scopeWaiting_, std::optional<ScopeAwaiting>());
            assign(scopeDeclinedAt_, std::optional<std::string>());
            assign(newScopeWaiting_, std::optional<std::int64_t>());
            assign(scopeAskedAgain_, false);
            assign(phase_, Phase::collecting);
            say(std::nullopt);
            // A running agent (started here or at the terminal) takes the
            // scope when told; starting it again would cut its pass short.
            if (agentState_ == AgentService::State::running) {
                if (services_.signals) post(AgentSignal::stateChanged, *services_.signals);
                refresh();
                if (done) done();
                return;
            }
            std::optional<std::string> failure;
            try {
                if (services_.agent) services_.agent->register_();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            confirmAgentStart(failure, true, done);
        });
}

void CollectorModel::confirmAgentStart(std::optional<std::string> registerFailure, bool afterAcceptance, Done done) {
    auto why = std::make_shared<std::optional<std::string>>(std::move(registerFailure));
    const bool registered = !why->has_value();
    run(
        [why, registered, agent = services_.agent, queue = paths_.queueDatabase(), log = services_.log] {
            if (registered && agent) *why = agent->startFailure();
            // Recorded where status reads it too; a start that worked clears an older failure.
            if (queueReadiness(queue, log) != QueueReadiness::ready) return;
            try {
                CollectorStore store(queue);
                if (*why)
                    store.recordAgentStartFailure(**why);
                else
                    store.clearAgentStartFailure();
                store.close();
            } catch (const std::exception&) {
                logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("start_failure")}});
            }
        },
        [this, why, afterAcceptance, done] {
            if (!*why && services_.signals) post(AgentSignal::stateChanged, *services_.signals);
            const bool missing = *why && services_.agent && services_.agent->state() == AgentService::State::notFound;
            if (!*why)
                say(std::nullopt);
            else if (afterAcceptance && missing)
                say(std::string(agentMissing), MessageHolds::whileAgentNotRunning);
            else
                say(std::string(afterAcceptance ? agentDidNotStart : agentStartFailed),
                    MessageHolds::whileAgentNotRunning);
            // The note says why even when the queue could not record it now.
            assign(agentStartFailure_, *why);
            refresh();
            if (done) done();
        });
}

void CollectorModel::checkRevocation(Done done) {
    if (phase_ != Phase::collecting || agentState_ == AgentService::State::running || !validServer()) {
        if (done) done();
        return;
    }
    // No agent runs to hear of a revocation or a new scope: the answer
    // tells both.
    scopeFetching_ = true;
    auto fetched = std::make_shared<Fetched>();
    run([fetched, inputs = fetchInputs()] { fetchAway(*fetched, inputs, true); },
        [this, fetched, done] {
            scopeFetching_ = false;
            if (fetched->revoked) {
                assign(flags_.revoked, true);
                assign(phase_, Phase::revoked);
                refresh();
            } else if (fetched->asked) {
                takeFetched(*fetched);
            }
            if (done) done();
        });
}

void CollectorModel::declineScope() {
    // Nothing is sent: the scope still waits, and while a new one waits no
    // pass runs, whatever was accepted before.
    say(std::string(scopeAccepted_ ? newScopeDeclined : scopeDeclined), MessageHolds::whileScopeWaits);
    // The decline is kept with the scope that waits, so the panel (after a
    // restart too) and status can say it was declined.
    const std::optional<std::string> digest =
        scopeWaiting_ ? std::optional<std::string>(scopeWaiting_->digest)
                      : scope_ ? std::optional<std::string>(scope_->digest) : std::nullopt;
    if (!digest || queueReadiness(paths_.queueDatabase()) != QueueReadiness::ready) return;
    const std::string at = RFC3339::string(now());
    try {
        CollectorStore store(paths_.queueDatabase());
        // The scope fetched here waits in the queue from its fetch on.
        const bool recorded = store.recordScopeDeclined(*digest, at);
        store.close();
        if (recorded) assign(scopeDeclinedAt_, std::optional<std::string>(at));
    } catch (const std::exception&) {
        logCaught(services_.log, "app.decline_unrecorded");
    }
}

std::optional<std::string> CollectorModel::mendAgentSettings() {
    const std::string path = paths_.base() + "/agent.json";
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (AgentConfig::load(paths_.base())) return std::nullopt;
    const bool missing = status.type() == std::filesystem::file_type::not_found;
    // Written again only from what this computer's enrollment recorded: the
    // firm's server, and the sources of the scope accepted (or the files,
    // as a run at the terminal collects by default).
    std::optional<std::string> server;
    std::optional<std::string> accepted;
    if (queueReadiness(paths_.queueDatabase()) == QueueReadiness::ready) {
        try {
            CollectorStore store(paths_.queueDatabase());
            server = store.enrolledServer();
            accepted = store.acceptedScopeDigest();
            store.close();
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("settings")}});
        }
    }
    if (!server || !AgentConfig{*server, {}, std::nullopt}.serverURL()) server = validServer();
    const std::string wrong =
        missing ? "is missing"
        : status.type() == std::filesystem::file_type::directory ? "is a folder, not a file"
        : status.type() != std::filesystem::file_type::regular ? "is not a file"
        : std::filesystem::file_size(path, error) == 0 && !error ? "is empty"
                                                                  : "does not hold the collector's settings (JSON "
                                                                    "naming the firm's server and the sources)";
    if (!server || !accepted || accepted->empty()) {
        if (missing) return std::nullopt;  // the agent says what it lacks
        return "The background collector's settings file " + path + " " + wrong +
               ", and this computer's enrollment does not record what to write there. Accept the firm's scope "
               "again here, or run orvo-collect once at the terminal with --root ~ --server <the firm's address>.";
    }
    std::vector<std::string> sources{"files"};
    if (scope_ && scope_->digest == *accepted) sources = scope_->sources;
    // An empty folder in its place goes; one holding anything is left for
    // the custodian to look at.
    if (status.type() == std::filesystem::file_type::directory && !std::filesystem::remove(path, error)) {
        return "The background collector's settings file " + path +
               " is a folder holding other files, not a file. Move that folder away, then choose \"Start "
               "collecting in the background\" again.";
    }
    try {
        AgentConfig{*server, sources, std::nullopt}.save(paths_.base());
        services_.log.emit("app.agent_settings_rewritten",
                           {{"was", missing ? CollectorLogValue::code("missing") : CollectorLogValue::code("unreadable")}});
    } catch (const std::exception&) {
        logCaught(services_.log, "app.agent_settings_unwritten");
        return "The background collector's settings file " + path + " " + wrong +
               ", and this computer could not write it again. Remove it, then choose \"Start collecting in the "
               "background\" again.";
    }
    return std::nullopt;
}

void CollectorModel::startAgent(Done done) {
    // A settings file that cannot be read stops the agent at once: it is
    // written again from the enrollment first, or said with what to do.
    if (auto problem = mendAgentSettings()) {
        say(std::move(problem), MessageHolds::whileAgentNotRunning);
        if (done) done();
        return;
    }
    std::optional<std::string> failure;
    try {
        if (services_.agent) services_.agent->register_();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    confirmAgentStart(failure, false, std::move(done));
}

// ---- Pause ----------------------------------------------------------------------

namespace {

// A keyring that is locked or does not answer keeps only the signer away from
// a computer whose queue records its enrollment: the flag is the custodian's
// to set, and the firm is told once a collector reads the identity again.
// Gives whether the queue records an enrollment (and so whether it was tried).
bool pauseWithoutSigner(bool pause, const std::string& queue, const CollectorLog& log,
                        std::optional<std::string>& message) {
    std::shared_ptr<CollectorStore> store;
    try {
        store = std::make_shared<CollectorStore>(queue);
        if (!store->enrolledDevice()) return false;
    } catch (const std::exception&) {
        logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("pause")}});
        return false;
    }
    const PauseController controller(store);
    try {
        controller.setCustodianPausedUnsigned(pause);
        if (pause) message = pausedUnreportedMessage;
    } catch (const std::exception&) {
        logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
        message = pause ? pauseFailedMessage : resumeFailedMessage;
    }
    store->close();
    return true;
}

}  // namespace

// A pause message says a state of the flags, and goes once it no longer holds.
CollectorModel::MessageHolds CollectorModel::holdsFor(const std::optional<std::string>& message) {
    if (message == pausedMessage || message == pausedUnreportedMessage || message == resumeFailedMessage)
        return MessageHolds::whileCustodianPaused;
    if (message == pauseFailedMessage) return MessageHolds::whileCustodianNotPaused;
    if (message == portalStillPausedMessage) return MessageHolds::whilePortalPausedAlone;
    return MessageHolds::untilReplaced;
}

void CollectorModel::togglePause(bool pause) {
    auto message = std::make_shared<std::optional<std::string>>();
    auto changed = std::make_shared<bool>(false);
    run(
        [pause, message, changed, identity = identity_, queue = paths_.queueDatabase(), at = now(),
         log = services_.log] {
            std::optional<DeviceIdentity> loaded;
            std::optional<std::string> unreadable;
            bool keyringAway = false;
            try {
                loaded = identity.loadIdentity();
            } catch (const std::exception&) {
                logCaught(log, "app.identity_unread");
                unreadable = UnreadableIdentity::reason(std::current_exception());
                keyringAway = UnreadableIdentity::cause(std::current_exception(), nullptr) !=
                              UnreadableIdentity::Cause::unreadable;
            }
            if (!loaded && keyringAway && pauseWithoutSigner(pause, queue, log, *message)) {
                *changed = true;
                return;
            }
            if (!loaded) {
                // The change is signed with the device key for the firm: without it nothing is changed.
                if (unreadable)
                    *message = std::string(pause ? "Could not pause collection" : "Could not record the resume") +
                               ": this computer's credential could not be read (" + *unreadable +
                               "); try again once it can be read.";
                return;
            }
            std::shared_ptr<CollectorStore> store;
            try {
                store = std::make_shared<CollectorStore>(queue);
            } catch (const std::exception&) {
                logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("pause")}});
                return;
            }
            *changed = true;
            const PauseController controller(store);
            if (pause) {
                try {
                    controller.pause(loaded->credential.deviceId, *loaded->signer, at);
                    *message = pausedMessage;
                } catch (const std::exception&) {
                    // The flag may be written even though recording the change failed:
                    // say "paused" only when it is.
                    bool paused = false;
                    try {
                        paused = controller.flags().custodianPaused;
                    } catch (const std::exception&) {
                        logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
                        paused = false;
                    }
                    *message = paused ? pausedUnreportedMessage : pauseFailedMessage;
                }
            } else {
                try {
                    controller.resume(loaded->credential.deviceId, *loaded->signer, at);
                    try {
                        if (controller.flags().portalPaused) *message = portalStillPausedMessage;
                    } catch (const std::exception&) {
                        logCaught(log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
                    }
                } catch (const std::exception&) {
                    *message = resumeFailedMessage;
                }
            }
            store->close();
        },
        [this, message, changed] {
            if (*changed || *message) say(*message, holdsFor(*message));
            if (*changed && services_.signals) post(AgentSignal::stateChanged, *services_.signals);
            refresh();
        });
}

}  // namespace orvo
