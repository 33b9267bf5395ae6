#include "orvo_collect/LocalCommands.h"

#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "OrvoCollectorAgent/Pass/KindsNotCollected.h"
#include "OrvoCollectorAgent/Pass/LeftOutItems.h"
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/AgentInterval.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/Tier.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"
#include "orvo_collect/RunSetup.h"
#include "orvo_collect/StatusReport.h"

namespace orvo::collect {

namespace {

// A store read that fails shows as its empty value: status always answers.
template <class T>
T orEmpty(const std::function<T()>& read) {
    try {
        return read();
    } catch (const std::exception&) {
        return T{};
    }
}

// The kinds this collector collects that have no store on this computer, so
// none of them reads as collected and empty: those of this command line, of
// the agent's settings, and those the last walk found missing.
std::vector<CollectorSourceKind> kindsNotFound(const CollectorProgram& program, CollectorStore& store) {
    std::set<std::string> names = program.sourcesInEffect();
    if (const auto config = AgentConfig::load(program.stateFolder()))
        names.insert(config->sources.begin(), config->sources.end());
    std::set<std::string> walkedMissing;
    try {
        if (const std::optional<CollectorStore::WalkRecord> last = store.newestWalk()) {
            names.insert(last->sourcesDone.begin(), last->sourcesDone.end());
            // Recorded as the walk ended; a walk of an earlier release is read entry by entry.
            if (const auto recorded = store.kindsNotFound(last->walkID)) {
                walkedMissing.insert(recorded->begin(), recorded->end());
            } else {
                const pass::LeftOutTally tally = pass::walkLeftOut(store, last->walkID);
                for (const CollectorSourceKind kind : tally.kindsNotFound()) walkedMissing.emplace(rawValue(kind));
            }
        }
    } catch (const std::exception&) {
    }
    std::vector<CollectorSourceKind> kinds;
    for (const CollectorSourceKind kind : CollectorSourceKinds::allCases)
        if (names.contains(std::string(rawValue(kind))) || walkedMissing.contains(std::string(rawValue(kind))))
            kinds.push_back(kind);
    CollectorSourceInputs inputs;
    const Platform& platform = program.collectorRun().platform;
    if (!program.options().fixture && platform.addPersonalDataStores) platform.addPersonalDataStores(inputs);
    return UnavailableKinds::absentKinds(kinds, program.accountHome(), inputs);
}

// What the collector does now, as status's first line says it: "Collecting"
// only while something collects (the background agent, or a run under way)
// under an accepted scope.
std::string stateWords(const PauseFlags& flags, const StatusFacts& facts, bool scopeAccepted,
                       const std::optional<CollectorLock::HeldBy>& collectorNow) {
    const bool agentRunning = facts.agentRunning;
    if (flags.revoked || !flags.isCollecting()) return flags.statusText();
    // The queue's word on a waiting scope, in one wording whichever program met it.
    if (facts.scopeAwaiting && facts.enrolled && !facts.credentialUnreadable)
        return scopeAwaitingWords(*facts.scopeAwaiting, scopeAccepted, facts.scopeAskedAgain);
    // The running agent's own word of what it waits for (the keyring, the queue's move).
    if (agentRunning && facts.agentNote) return "Waiting: " + *facts.agentNote;
    if (facts.credentialUnreadable) return "Not collecting: " + *facts.credentialUnreadable;
    if (!facts.enrolled) return "Not enrolled";
    // No pass runs until the custodian accepts it, whatever runs.
    if (facts.scopeAwaiting) return scopeAwaitingWords(*facts.scopeAwaiting, scopeAccepted, facts.scopeAskedAgain);
    if (!scopeAccepted) return "Not collecting: the firm's scope has not been accepted on this computer";
    if (agentRunning) return "Collecting";
    if (collectorNow) return "Collecting (a run in progress, process " + std::to_string(collectorNow->pid) + ")";
    return "Not collecting in the background (the background agent is not running)";
}

[[noreturn]] void runStatus(CollectorProgram& program) {
    const Terminal& terminal = program.terminal();
    StatusFacts facts;
    const std::optional<CollectorLock::HeldBy> collectorNow = CollectorLock::holder(program.stateFolder());
    if (const auto arguments = agentArguments(program.stateFolder())) {
        facts.agentRunning = true;
        facts.agentInterval = AgentInterval::of(*arguments);
    }
    if (const auto config = AgentConfig::load(program.stateFolder())) {
        if (const auto url = config->serverURL()) facts.serverHost = url->host();
    }
    const std::optional<DeviceIdentity> identity = program.loadIdentity();
    // Stored but unreadable is still enrolled: only the credential is out of reach.
    facts.credentialUnreadable = program.unreadableIdentity();
    facts.enrolled = identity.has_value() || facts.credentialUnreadable.has_value();
    // Another copy of this folder wiped the items they share for the firm's
    // revocation: revoked, not a credential to restore.
    if (const auto& word = program.revokedByAnotherCopy()) {
        facts.credentialUnreadable.reset();
        facts.revoked = true;
        facts.revokedAt = word->revokedAt;
    }
    if (identity) {
        try {
            facts.credentialFolder = program.secretStore().fileFolderHolding(DeviceIdentityStore::credentialName);
        } catch (const std::exception&) {
        }
    }
    // A revocation outlives the wipe of the queue that held its flag; a
    // computer enrolled again since is not called revoked.
    const std::optional<RevocationRecord> revocation = RevocationRecord::load(program.stateFolder());
    if (revocation &&
        revocation->concerns(identity ? std::optional(identity->credential.deviceId) : std::nullopt)) {
        facts.revoked = true;
        facts.revokedAt = revocation->revokedAt;
        facts.wipeLeft = revocation->left;
    }
    // A revoked computer's agent ended for that, which status says itself.
    if (!facts.revoked)
        facts.agentNote = AgentStateRecord::note(AgentStateRecord::load(program.stateFolder()), facts.agentRunning,
                                                 collectorNow ? std::optional<pid_t>(collectorNow->pid) : std::nullopt);
    // The agent that runs and waits for the keyring says what that means
    // (it goes on once the keyring answers); "try again" is not for it.
    if (facts.agentRunning && facts.agentNote && program.keyringSilent()) facts.credentialUnreadable.reset();
    std::error_code ignored;
    facts.queue = std::filesystem::exists(program.queuePath(), ignored);
    if (!facts.queue) {
        if (program.options().json) {
            terminal.out() << statusJSON(facts);
            terminal.out().flush();
            throw CollectorExit(0);
        }
        // The revocation wipe deleted the queue: something was walked, and the firm ended it.
        terminal.printLine(std::string("No local queue on this computer: ") +
                           (facts.revoked ? "the firm revoked this computer's enrollment and the queue was deleted."
                                          : "nothing has been walked."));
        // A folder given relative to the working folder is named: it may not be the one meant.
        if (const auto folder = program.stateFolderFromWorkingFolder()) terminal.printLine("State folder: " + *folder);
        if (facts.credentialUnreadable) terminal.printLine("Credential: " + *facts.credentialUnreadable);
        terminal.out() << statusAdditions(facts);
        terminal.out().flush();
        throw CollectorExit(0);
    }
    const std::shared_ptr<CollectorStore> store = program.openStore();
    // Everything below read from one snapshot of the queue, so that its
    // counts agree however the collector moves on meanwhile. One that cannot
    // be begun is said: counts read one by one could disagree, and a queue
    // that does not read would show as empty.
    std::optional<CollectorStore::ReadSnapshot> snapshot;
    try {
        snapshot.emplace(*store);
    } catch (const std::exception& error) {
        logCaught(program.log(), "status.queue_unread");
        terminal.fail(std::string("the local queue could not be read (") + error.what() +
                          "); nothing of it can be told now, try again",
                      1);
    }
    const PauseController pause(store);
    const PauseFlags flags = orEmpty<PauseFlags>([&] { return pause.flags(); });
    const std::optional<std::string> acceptedDigest =
        orEmpty<std::optional<std::string>>([&] { return store->acceptedScopeDigest(); });
    const bool scopeAccepted = acceptedDigest.has_value();
    facts.scopeAwaiting = orEmpty<std::optional<ScopeAwaiting>>([&] { return store->scopeAwaiting(); });
    facts.scopeAcceptedBefore = scopeAccepted;
    facts.scopeAskedAgain = facts.scopeAwaiting && acceptedDigest == facts.scopeAwaiting->digest;
    facts.nextPassHeld = nextPassHeldWords(flags);
    // A decline is kept with the scope that waits and goes with it.
    if (facts.scopeAwaiting)
        facts.scopeDeclinedAt = orEmpty<std::optional<std::string>>([&] { return store->scopeDeclinedAt(); });
    if (!facts.agentRunning)
        facts.agentStartFailure = orEmpty<std::optional<std::string>>([&] { return store->agentStartFailure(); });
    // Settings the agent cannot read are said as they are now, with what mends them.
    if (const auto problem = AgentConfig::problem(program.stateFolder()); problem && !facts.agentRunning)
        facts.agentStartFailure = AgentConfig::problemWords(
            program.stateFolder(), *problem,
            orEmpty<std::optional<std::string>>([&] { return store->enrolledServer(); }).has_value());
    PauseFlags revokedFlags;
    revokedFlags.revoked = true;
    facts.state = program.revokedByAnotherCopy() ? revokedFlags.statusText()
                                                 : stateWords(flags, facts, scopeAccepted, collectorNow);
    // A copy of the state folder whose chain the firm took from another copy
    // never collects, whatever else holds.
    if (!flags.revoked && !program.revokedByAnotherCopy() &&
        orEmpty<std::optional<std::string>>([&] { return store->chainTakenElsewhere(); }).has_value())
        facts.state = "Not collecting: " + copyElsewhereWords(program.stateFolder());
    // The server this device enrolled with, whichever program enrolled it.
    if (const auto server = orEmpty<std::optional<std::string>>(
            [&] { return store->enrolledServer(); })) {
        if (const auto url = URL::parse(*server); url && !url->host().empty()) facts.serverHost = url->host();
    }
    facts.itemsListed = orEmpty<std::int64_t>([&] { return store->entryCount(); });
    facts.states = orEmpty<std::map<std::string, std::int64_t>>([&] { return store->stateCounts(); });
    facts.items = orEmpty<std::vector<CollectorStore::LatestItems>>([&] { return store->latestItems(); });
    facts.changedBeforeSent = orEmpty<CollectorStore::HeldBackItems>([&] {
        return store->itemsHeldBack(NotFrozenReason::sourceChangedBeforeTransfer, pass::leftOutNamedAtMost);
    });
    facts.notSeen = orEmpty<CollectorStore::NotSeenItems>([&] { return store->itemsNotSeenByLastPass(); });
    facts.ledgerRowsUnread = orEmpty<std::int64_t>([&] { return store->ledgerRowsUnread(); });
    // By tier, the very items "Waiting in all" counts.
    facts.waiting =
        orEmpty<std::map<Tier, CollectorStore::TierBacklog>>([&] { return store->waitingItemsByTier(); });
    facts.transportMismatches = orEmpty<std::int64_t>([&] { return store->transportMismatchCount(); });
    facts.revoked = facts.revoked || flags.revoked;
    // The last pass: the walk begun last, finished or not.
    using Walk = std::optional<CollectorStore::WalkRecord>;
    const Walk newest = orEmpty<Walk>([&] { return store->newestWalk(); });
    if (newest) facts.lastPassStarted = newest->startedAt;
    if (newest && newest->completedAt) {
        facts.lastPassEnded = newest->completedAt;
        facts.lastPassFinished =
            orEmpty<std::optional<std::string>>([&] { return store->freezeRequestedAt(newest->walkID); });
        facts.lastPassSent = facts.lastPassFinished.has_value();
        facts.collectingNow = collectorNow.has_value();
    }
    const std::vector<CollectorSourceKind> notFound = kindsNotFound(program, *store);
    for (const CollectorSourceKind kind : notFound) facts.kindsNotFound.emplace_back(rawValue(kind));
    if (program.options().json) {
        terminal.out() << statusJSON(facts);
        terminal.out().flush();
        throw CollectorExit(0);
    }

    terminal.printLine("State: " + facts.state);
    terminal.printLine(std::string("Enrolled: ") + (facts.enrolled ? "yes" : "no"));
    terminal.printLine("Items listed: " + std::to_string(facts.itemsListed));
    for (const auto& [state, count] : sortedByName(facts.states))
        terminal.printLine("  " + state + ": " + std::to_string(count));
    for (const Tier tier : allTiers) {
        const auto found = facts.waiting.find(tier);
        const CollectorStore::TierBacklog waiting =
            found == facts.waiting.end() ? CollectorStore::TierBacklog{} : found->second;
        terminal.printLine("Waiting " + std::string(text(tier)) + ": " + itemCount(waiting.count) + ", " +
                           std::to_string(waiting.bytes) + (waiting.bytes == 1 ? " byte" : " bytes"));
    }
    terminal.printLine("Transport mismatches: " + std::to_string(facts.transportMismatches));
    if (const std::string line = UnavailableKinds::statusLine(notFound); !line.empty()) terminal.printLine(line);
    if (const std::string line = pass::notCollectedLine(
            orEmpty<std::vector<std::string>>([&] { return store->kindsNotCollected(); }), true);
        !line.empty())
        terminal.printLine(line);
    terminal.out() << statusAdditions(facts);
    terminal.out().flush();
    throw CollectorExit(0);
}

[[noreturn]] void runPauseOrResume(CollectorProgram& program, bool paused) {
    const Terminal& terminal = program.terminal();
    // Asked before the queue is opened: a computer that is not enrolled is left as it was.
    const std::optional<DeviceIdentity> identity = program.loadIdentity();
    // A keyring that is locked or does not answer keeps only the signer out
    // of reach from a computer whose queue records its enrollment: the flag
    // is the custodian's to set, and the firm is told once a collector reads
    // the identity again.
    std::error_code absent;
    bool signerAway = !identity && program.keyringSilent() && std::filesystem::exists(program.queuePath(), absent);
    if (signerAway) {
        const std::shared_ptr<CollectorStore>& queue = program.openStore();
        signerAway = orEmpty<std::optional<std::string>>([&] { return queue->enrolledDevice(); }).has_value();
    }
    if (program.unreadableIdentity() && !signerAway) terminal.fail(*program.unreadableIdentity(), 1);
    if (!identity && !signerAway)
        terminal.fail("this computer is not enrolled, so nothing is collecting" +
                          (program.stateFolderFromWorkingFolder()
                               ? " (state folder " + *program.stateFolderFromWorkingFolder() + ")"
                               : std::string()),
                      1);
    const std::shared_ptr<CollectorStore> store = program.openStore();

    const PauseController pause(store);
    bool recorded = true;
    const bool signedNow = identity.has_value();
    try {
        if (identity)
            pause.setCustodianPaused(paused, identity->credential.deviceId, *identity->signer,
                                     std::chrono::system_clock::now());
        else
            pause.setCustodianPausedUnsigned(paused);
    } catch (const std::exception&) {
        recorded = false;
    }
    // A running agent is told at once, as by the application's pause and resume.
    const Platform& platform = program.collectorRun().platform;
    if (platform.makeNotificationCenter) {
        try {
            if (const auto center = platform.makeNotificationCenter(program.stateFolder(), program.log()))
                post(AgentSignal::stateChanged, *center);
        } catch (const std::exception&) {
            // Not told: the agent reads the flags at its next turn.
            logCaught(program.log(), "agent.not_told");
        }
    }
    if (paused && recorded && signedNow) {
        terminal.printLine("Collection is paused on this computer until you resume it. Pausing does not pause any duty to "
                           "preserve these items.");
    } else if (paused) {
        // The failure may come before or after the flag was written: only a
        // flag that is set may be called a pause.
        terminal.printLine(orEmpty<PauseFlags>([&] { return pause.flags(); }).custodianPaused
                               ? "Collection is paused on this computer; the firm will be told when it next connects."
                               : "Could not pause collection; try again.");
    } else if (!recorded) {
        terminal.printLine("Could not record the resume; try again.");
    } else if (orEmpty<PauseFlags>([&] { return pause.flags(); }).portalPaused) {
        terminal.printLine(
            "Your pause on this computer is lifted, but collection stays paused from your portal; resume it there.");
    } else {
        terminal.printLine("Collection is resumed on this computer.");
    }
    const bool nowPaused = orEmpty<PauseFlags>([&] { return pause.flags(); }).custodianPaused;
    program.log().emit("custodian.pause_state", {{"paused", CollectorLogValue::count(nowPaused ? 1 : 0)}});
    throw CollectorExit(0);
}

}  // namespace

void runLocalCommand(CollectorProgram& program, const std::string& command) {
    if (command == "status") runStatus(program);
    runPauseOrResume(program, command == "pause");
}

}  // namespace orvo::collect
