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
constexpr const char* agentDidNotStart =
    "Your acceptance was recorded. The background collector could not start on this computer; choose \"Start "
    "collecting in the background\" to try again.";
constexpr const char* agentMissing =
    "Your acceptance was recorded. The background collector is missing from this computer, so nothing is "
    "collected. Reinstall ORVO Collector.";
constexpr const char* agentStartFailed =
    "The background collector could not start on this computer. Try again, or log out and back in.";
constexpr const char* scopeDeclined =
    "You declined the firm's scope. Nothing is collected. Contact the firm if you have questions; you can review "
    "the scope again at any time.";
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

void CollectorModel::setMessage(std::optional<std::string> message) { assign(message_, std::move(message)); }

std::optional<DeviceIdentity> CollectorModel::loadIdentity() const {
    try {
        return identity_.loadIdentity();
    } catch (const std::exception&) {
        // An identity that cannot be read (a locked keyring, a key that is
        // not the credential's) is none for the operations; refresh tells it
        // apart from no identity at all.
        logCaught(services_.log, "app.identity_unread");
        return std::nullopt;
    }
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
    const QueueReadiness readiness = queueReadiness(paths_.queueDatabase());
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

    std::optional<DeviceIdentity> identity;
    std::optional<std::string> unreadable;
    const bool queued = readiness != QueueReadiness::absent;
    const bool readable = readiness == QueueReadiness::ready;
    if (readable && services_.secrets) {
        // Only the store the enrollment recorded is asked, as the command line does.
        try {
            CollectorStore store(paths_.queueDatabase());
            EnrollmentCommit::keepToRecordedPlace(store, *services_.secrets);
            store.close();
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("place")}});
        }
    }
    try {
        identity = identity_.loadIdentity();
    } catch (const std::exception&) {
        logCaught(services_.log, "app.identity_unread");
        unreadable = UnreadableIdentity::message(std::current_exception(), services_.secrets.get(), paths_.base());
    }
    if (!identity && !unreadable && readable) {
        // An enrollment finished here whose credential is gone from every
        // store: still enrolled, so no enrollment is offered over its queue.
        try {
            auto store = std::make_shared<CollectorStore>(paths_.queueDatabase());
            const bool lost = EnrollmentCommit::credentialLost(identity, store.get());
            store->close();
            if (lost) unreadable = UnreadableIdentity::goneMessage(services_.secrets.get(), paths_.base());
        } catch (const std::exception&) {
            logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("credential")}});
        }
    }
    assign(credentialProblem_, unreadable);
    if (unreadable) {
        // Still enrolled: the queue and the agent's configuration stay as
        // they are until the credential reads again.
        if (phase_ != Phase::enrolling) assign(phase_, Phase::credentialUnreadable);
        return;
    }
    if (!identity) {
        // The agent wiped this computer after the firm revoked it: the
        // background registration made here goes too. Only once the wipe is
        // over (the device key, its last step, gone): stopping the agent
        // sooner could cut its wipe short.
        const auto wiped = [this] {
            try {
                return !services_.secrets || !services_.secrets->read(DeviceIdentityStore::deviceKeyName);
            } catch (const std::exception&) {
                logCaught(services_.log, "app.identity_unread", {{"step", CollectorLogValue::code("wipe")}});
                return false;
            }
        };
        if (services_.agent && RevocationRecord::load(paths_.base()) && wiped()) {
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
    if (phase_ != Phase::enrolling && !queueUnreadable) {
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

    if (phase_ == Phase::notEnrolled || phase_ == Phase::revoked || phase_ == Phase::credentialUnreadable) {
        // Collecting once a scope was accepted on this computer and the agent has its configuration.
        bool accepted = false;
        if (store) {
            try {
                const auto acked = store->acceptedScopeDigest();
                accepted = acked && !acked->empty();
            } catch (const std::exception&) {
                logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("acceptance")}});
                accepted = false;
            }
        }
        assign(phase_, accepted && AgentConfig::load(paths_.base()) ? Phase::collecting : Phase::awaitingScope);
    }

    if (!store) return;
    try {
        assign(flags_, PauseController(store).flags());
    } catch (const std::exception&) {
        // The previous flags stay.
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
    }
    // The firm revoked this computer and the agent has not wiped yet (or is not running).
    if (flags_.revoked && phase_ != Phase::enrolling) assign(phase_, Phase::revoked);
    try {
        assign(tiers_, store->tierStatus());
    } catch (const std::exception&) {
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("tiers")}});
        assign(tiers_, std::map<Tier, CollectorStore::TierStatus>{});
    }
    try {
        assign(items_, countItems(store->latestItems()));
    } catch (const std::exception&) {
        // The previous counts stay.
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("items")}});
    }
    assign(queryLogLines_, countQueryLogLines(paths_.queryLog()));
    try {
        const CollectorStore::LastWalk last = store->lastWalk();
        assign(lastPass_, last.completedAt);
        assign(lastPassSent_, !last.walkID || store->freezeRequested(*last.walkID));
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
    if (services_.secretStorePlace) rows.push_back(PermissionRow::secretStore(services_.secretStorePlace()));
    assign(permissions_, std::move(rows));
    if (values != lastPermissionValues_) {
        if (!lastPermissionValues_.empty() && services_.signals) post(AgentSignal::permissionsChanged, *services_.signals);
        lastPermissionValues_ = values;
    }
}

// ---- Enrollment ---------------------------------------------------------------

void CollectorModel::failEnrollment(std::exception_ptr error, bool linkSpent, const Done& done) {
    assign(phase_, Phase::notEnrolled);
    assign(message_, std::optional<std::string>(linkSpent ? enrollmentNotSaved
                                                          : enrollmentFailureMessage(error, serverHost())));
    refresh();
    if (done) done();
}

void CollectorModel::enroll(Done done) {
    const auto finish = [&done](CollectorModel& model, std::string message) {
        model.assign(model.message_, std::optional<std::string>(std::move(message)));
        if (done) done();
    };
    if (phase_ == Phase::credentialUnreadable) {
        // A new enrollment would retire the queued entries of this one.
        finish(*this, credentialProblem_.value_or(std::string()));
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
        assign(message_, std::optional<std::string>());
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
    const std::optional<std::string> server = serverURL;
    assign(phase_, Phase::enrolling);
    assign(message_, std::optional<std::string>());

    try {
        // A keyring that answers but cannot keep the key (locked, no default
        // collection) leaves it to the private file store, as the command line does.
        proveSecretStore(*services_.secrets);
    } catch (const SecretStoreError& error) {
        assign(phase_, Phase::notEnrolled);
        assign(message_, std::optional<std::string>(
                             error.status() == SecretStoreError::interactionNotAllowed ? keyringLocked
                             : error.status() == SecretStoreError::noDefaultKeychain   ? keyringUnusable
                                                                                       : keyStoreFailed));
        if (done) done();
        return;
    } catch (const std::exception&) {
        assign(phase_, Phase::notEnrolled);
        assign(message_, std::optional<std::string>(keyStoreFailed));
        if (done) done();
        return;
    }

    std::shared_ptr<const CollectorSigner> key;
    std::shared_ptr<CollectorModelClient> client;
    try {
        key = identity_.makeKey();
        client = services_.makeClient(*server, std::nullopt);
    } catch (const std::exception&) {
        failEnrollment(std::current_exception(), false, done);
        return;
    }
    auto link = std::make_shared<SecretText>(trimmed(pastedLink_));
    auto answer = std::make_shared<std::optional<EnrollResponse>>();
    auto error = std::make_shared<std::exception_ptr>();
    const CollectorModelClient::Device device = services_.device;

    run(
        [client, key, link, device, answer, error] {
            try {
                *answer = client->enroll(*link, *key, device);
            } catch (const std::exception&) {
                *error = std::current_exception();
            }
        },
        [this, key, answer, error, done] {
            if (*error) {
                failEnrollment(*error, false, done);
                return;
            }
            const EnrollResponse& response = **answer;
            // From here on the link is spent: a failure to keep what it gave must
            // say so. The record goes first, the credential last, as the command
            // line keeps it: an interruption leaves no identity, or a whole one.
            std::shared_ptr<CollectorStore> store;
            try {
                store = std::make_shared<CollectorStore>(paths_.queueDatabase());
                // It keeps where this enrollment went, until acceptance writes it into agent.json.
                EnrollmentCommit::commit(*store, identity_, response, *key, now(), server_, services_.log);
            } catch (const std::exception&) {
                if (store) store->close();
                failEnrollment(std::current_exception(), true, done);
                return;
            }
            assign(pastedLink_, std::string());
            fetchScope([store, done] {
                store->close();
                if (done) done();
            });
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

std::shared_ptr<CollectorModelClient> CollectorModel::enrolledClient(
    const std::optional<DeviceIdentity>& identity) const {
    const auto server = validServer();
    if (!identity || !server) return nullptr;
    try {
        return services_.makeClient(*server, identity->credential.credential);
    } catch (const std::exception&) {
        logCaught(services_.log, "app.client_not_made");
        return nullptr;
    }
}

void CollectorModel::fetchScope(Done done) {
    const auto identity = loadIdentity();
    const std::shared_ptr<CollectorModelClient> client = enrolledClient(identity);
    if (!client) {
        if (done) done();
        return;
    }
    auto answer = std::make_shared<std::optional<ScopeStateResponse>>();
    // The kinds whose store this computer lacks, looked for with the fetch so
    // that a slow desktop service never holds up the panel.
    auto notFound = std::make_shared<std::vector<std::string>>();
    run(
        [client, answer, notFound, home = home_, addStores = services_.addPersonalDataStores, log = services_.log] {
            try {
                *answer = client->fetchScope();
            } catch (const std::exception&) {
                answer->reset();
            }
            CollectorSourceInputs inputs;
            try {
                if (addStores) addStores(inputs);
            } catch (const std::exception&) {
                // A probe that fails finds no store; the kinds are then shown as not found.
                logCaught(log, "app.stores_not_probed");
            }
            *notFound = UnavailableKinds::absentProviders(CollectorSourceKinds::allCases, home, inputs);
        },
        [this, answer, notFound, done] {
            if (!*answer) {
                assign(message_, std::optional<std::string>(couldNotFetchScope));
                assign(phase_, Phase::awaitingScope);
                if (done) done();
                return;
            }
            const std::optional<ScopeBlock>& block = ScopeAcceptance::offered(**answer);
            const std::optional<std::string> digest =
                block ? ScopeAcceptance::verifiedDigest(*block) : std::optional<std::string>();
            if (!digest) {
                assign(message_, std::optional<std::string>(scopeDigestMismatch));
                assign(phase_, Phase::awaitingScope);
                if (done) done();
                return;
            }
            ScopeSummary summary = summarize(block->version, *digest, *block->document, *notFound);
            // The case this computer is held for, as the enrollment gave it.
            std::error_code existsError;
            if (std::filesystem::exists(paths_.queueDatabase(), existsError)) {
                try {
                    CollectorStore store(paths_.queueDatabase());
                    const auto holding = store.enrolledHolding();
                    store.close();
                    if (holding) summary.matter = holding->caseId.value_or("");
                } catch (const std::exception&) {
                    logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("holding")}});
                }
            }
            assign(scope_, std::optional<ScopeSummary>(std::move(summary)));
            assign(pendingScopeBlock_, block);

            // A scope this computer already accepted, with the agent configured, needs no
            // second acceptance (unless the server asks for one again).
            bool accepted = false;
            std::error_code ec;
            if (block->requiresAck != true && std::filesystem::exists(paths_.queueDatabase(), ec) &&
                AgentConfig::load(paths_.base())) {
                try {
                    CollectorStore store(paths_.queueDatabase());
                    accepted = !ScopeAcceptance::mustAsk(*block, *digest, store);
                    store.close();
                } catch (const std::exception&) {
                    logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("acceptance")}});
                    accepted = false;
                }
            }
            assign(phase_, accepted ? Phase::collecting : Phase::awaitingScope);
            if (done) done();
        });
}

void CollectorModel::acceptScope(Done done) {
    const auto block = pendingScopeBlock_;
    const auto summary = scope_;
    const auto identity = loadIdentity();
    const auto server = validServer();
    std::shared_ptr<CollectorModelClient> client;
    if (block && summary && server) client = enrolledClient(identity);
    if (!client) {
        if (done) done();
        return;
    }
    auto error = std::make_shared<std::exception_ptr>();
    const std::string deviceID = identity->credential.deviceId;
    const std::shared_ptr<const CollectorSigner> key = identity->signer;
    run(
        [client, error, deviceID, block, key] {
            try {
                client->acknowledgeScope(deviceID, *block, *key);
            } catch (const std::exception&) {
                *error = std::current_exception();
            }
        },
        [this, error, block, summary, server, done] {
            if (*error) {
                assign(message_, std::optional<std::string>(acceptanceNotRecorded));
                refresh();
                if (done) done();
                return;
            }
            // The server has the acknowledgement: from here on a failure is never
            // "not recorded", or a second click would send a second one.
            try {
                {
                    CollectorStore store(paths_.queueDatabase());
                    ScopeAcceptance::record(store, *block);
                    store.close();
                }
                AgentConfig{*server, summary->sources, std::nullopt}.save(paths_.base());
            } catch (const std::exception&) {
                assign(message_, std::optional<std::string>(acceptanceNotRecorded));
                refresh();
                if (done) done();
                return;
            }
            assign(phase_, Phase::collecting);
            bool started = true;
            try {
                if (services_.agent) services_.agent->register_();
            } catch (const std::exception&) {
                started = false;
            }
            if (services_.signals) post(AgentSignal::stateChanged, *services_.signals);
            const bool missing = !started && services_.agent->state() == AgentService::State::notFound;
            assign(message_, started   ? std::optional<std::string>()
                             : missing ? std::optional<std::string>(agentMissing)
                                       : std::optional<std::string>(agentDidNotStart));
            refresh();
            if (done) done();
        });
}

void CollectorModel::checkRevocation(Done done) {
    const std::shared_ptr<CollectorModelClient> client =
        phase_ == Phase::collecting && agentState_ != AgentService::State::running ? enrolledClient(loadIdentity())
                                                                                   : nullptr;
    if (!client) {
        if (done) done();
        return;
    }
    auto revoked = std::make_shared<bool>(false);
    run(
        [client, revoked, log = services_.log] {
            try {
                client->fetchScope();
            } catch (const CollectorClientError& error) {
                *revoked = error.errorCase() == CollectorClientError::Case::server && error.status() == 401 &&
                           error.code() == "device_revoked";
            } catch (const std::exception&) {
                // Any other answer changes nothing; the panel asks again when it next opens.
                logCaught(log, "app.revocation_unchecked");
            }
        },
        [this, revoked, done] {
            if (*revoked) {
                try {
                    CollectorStore store(paths_.queueDatabase());
                    store.markRevoked();
                    store.close();
                } catch (const std::exception&) {
                    // Not remembered then: the panel asks again when it next opens.
                    logCaught(services_.log, "app.revocation_unrecorded");
                }
                assign(flags_.revoked, true);
                assign(phase_, Phase::revoked);
                refresh();
            }
            if (done) done();
        });
}

void CollectorModel::declineScope() { assign(message_, std::optional<std::string>(scopeDeclined)); }

void CollectorModel::startAgent() {
    bool started = true;
    try {
        if (services_.agent) services_.agent->register_();
    } catch (const std::exception&) {
        started = false;
    }
    if (started && services_.signals) post(AgentSignal::stateChanged, *services_.signals);
    assign(message_, started ? std::optional<std::string>() : std::optional<std::string>(agentStartFailed));
    refresh();
}

// ---- Pause ----------------------------------------------------------------------

void CollectorModel::togglePause(bool pause) {
    const auto identity = loadIdentity();
    if (!identity) return;
    std::shared_ptr<CollectorStore> store;
    try {
        store = std::make_shared<CollectorStore>(paths_.queueDatabase());
    } catch (const std::exception&) {
        logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("pause")}});
        return;
    }
    const PauseController controller(store);
    if (pause) {
        try {
            controller.pause(identity->credential.deviceId, *identity->signer, now());
            assign(message_, std::optional<std::string>(pausedMessage));
        } catch (const std::exception&) {
            // The flag may be written even though recording the change failed:
            // say "paused" only when it is.
            bool paused = false;
            try {
                paused = controller.flags().custodianPaused;
            } catch (const std::exception&) {
                logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
                paused = false;
            }
            assign(message_, std::optional<std::string>(paused ? pausedUnreportedMessage : pauseFailedMessage));
        }
    } else {
        try {
            controller.resume(identity->credential.deviceId, *identity->signer, now());
            std::optional<std::string> text;
            try {
                if (controller.flags().portalPaused) text = portalStillPausedMessage;
            } catch (const std::exception&) {
                logCaught(services_.log, "app.queue_unread", {{"step", CollectorLogValue::code("flags")}});
            }
            assign(message_, std::move(text));
        } catch (const std::exception&) {
            assign(message_, std::optional<std::string>(resumeFailedMessage));
        }
    }
    if (services_.signals) post(AgentSignal::stateChanged, *services_.signals);
    refresh();
    store->close();
}

}  // namespace orvo
