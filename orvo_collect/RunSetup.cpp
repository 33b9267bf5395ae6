#include "orvo_collect/RunSetup.h"

#include <chrono>
#include <filesystem>

#include "OrvoCollectorAgent/Index/IndexDrainer.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"
#include "orvo_collect/StatusReport.h"

namespace orvo::collect {

namespace {

// `path` equals `folder` or lies below it ("/" holds every absolute path).
bool isWithin(const std::string& path, const std::string& folder) { return isInsideHome(path, folder); }

// The state folder as named and, when links make it another path, as the
// file system resolves it: the walk never collects either.
std::vector<std::string> selfFolders(const std::string& stateFolder) {
    std::vector<std::string> folders{stateFolder};
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(stateFolder, error);
    if (!error && resolved.is_absolute() && resolved.string() != stateFolder) folders.push_back(resolved.string());
    return folders;
}

}  // namespace

std::vector<std::string> confineRoots(const WalkPlan& plan, const std::string& collectionRoot) {
    std::vector<std::string> confined;
    for (const std::string& root : plan.roots) {
        const std::optional<std::string> resolved = plan.resolveRoot(root);
        if (!resolved) continue;
        if (isWithin(*resolved, collectionRoot)) {
            confined.push_back(*resolved);
        } else if (isWithin(collectionRoot, *resolved)) {
            confined.push_back(collectionRoot);
        }
    }
    // A root inside another kept root (or the same root again) would list its
    // items twice in one walk: only the outermost, first-named one stays.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < confined.size(); ++i) {
        bool covered = false;
        for (std::size_t j = 0; j < confined.size() && !covered; ++j) {
            if (i == j) continue;
            covered = confined[i] == confined[j] ? j < i : isWithin(confined[i], confined[j]);
        }
        if (!covered) kept.push_back(confined[i]);
    }
    return kept;
}

std::shared_ptr<const ScopeSetup> setUpScope(const CollectorRun& run, const ScopeBlock& block) {
    const PassEnvironment& env = run.env;
    static const ScopeDocument noDocument;  // the gate lets no block without one through
    const ScopeDocument& document = block.document ? *block.document : noDocument;
    WalkPlan plan =
        WalkPlan::fromScope(document, env.accountHome, env.accountID, env.limits, selfFolders(env.stateFolder));
    plan.roots = confineRoots(plan, run.root);
    std::vector<std::string> sources = selectSources(run.sourcesInEffect, block.document);
    const CollectorInfo collector{toolString, wirePlatform, run.platform.osVersion(), env.accountHome, env.accountID};
    return makeScopeSetup(env, collector, run.httpSession, block, std::move(plan), std::move(sources));
}

void setUpRun(CollectorRun& run, const ScopeBlock& block) {
    if (!run.env.conditions && run.platform.makeConditionsProbe)
        run.env.conditions = run.platform.makeConditionsProbe();
    run.scope = setUpScope(run, block);
}

void endOnIdentityMismatch(const Terminal& terminal) {
    terminal.fail(
        "this computer's home folder or account is not the one it enrolled with; nothing more was sent. Ask the firm "
        "to revoke this device and enroll again.",
        1);
}

std::string copyElsewhereWords(const std::string& stateFolder) {
    return "another copy of this collector's state collects as this device, and the firm's server holds manifests "
           "that this copy (state folder " + stateFolder + ") did not send; this copy does not collect. To collect "
           "from this folder, move it away or delete it, then enroll this computer anew with a new link from your "
           "firm: orvo-collect --enroll <link>";
}

void endOnChainElsewhere(const CollectorRun& run) {
    // The keyring items this copy took over from the other go back to it.
    if (run.secretStore)
        carryOn(run.env.log, "copy.items_not_given_back", [&] { run.secretStore->giveBackTakenItems(); });
    run.term().fail(copyElsewhereWords(run.env.stateFolder), 1);
}

namespace {

// A held run walks and sends nothing: it says so, and how the hold is lifted.
void sayWhenPaused(const CollectorRun& run) {
    PauseFlags flags;
    try {
        flags = PauseController(run.env.store).flags();
    } catch (const std::exception&) {
        return;  // the pass says what an unreadable store means
    }
    if (flags.revoked || flags.isCollecting()) return;
    const std::string nothing = " so this run walked and sent nothing.";
    if (flags.custodianPaused)
        run.term().printLine("Collection is paused on this computer," + nothing +
                             " Resume it with: orvo-collect resume" +
                             (flags.portalPaused ? " (and from your portal, where it is paused too)" : ""));
    else if (flags.portalPaused)
        run.term().printLine("Collection is paused from your portal," + nothing + " Resume it there.");
    else
        run.term().printLine("The firm has paused collection on this computer," + nothing +
                             " It goes on when the firm lifts the pause.");
    throw CollectorExit(0);
}

}  // namespace

void runOneShot(CollectorRun& run) {
    sayWhenPaused(run);
    const PassOutcome outcome =
        runPass(run.env, *run.scope, run.lastPass, "full", std::nullopt, std::nullopt, std::nullopt);
    if (outcome == PassOutcome::identityMismatch) endOnIdentityMismatch(run.term());
    if (outcome == PassOutcome::chainElsewhere) endOnChainElsewhere(run);
    if (outcome == PassOutcome::revoked) wipeAfterRevoke(run);
    finishIndexing(run);
    // A pass cut short by the server or the store has already said what is
    // still to send; the run is not reported as done.
    throw CollectorExit(run.lastPass.stoppedByFailure() ? 1 : 0);
}

void finishIndexing(CollectorRun& run) {
    if (!run.indexDrainer) return;
    // The documents get a bounded time after the freeze request; what is left
    // is queued again by the next run's walk.
    run.indexDrainer->waitIdle(IndexDrainer::passBudget);
    // Counted once the drain has ended: the items it had in hand when the
    // time ran out are back in the queue only then.
    run.indexDrainer->end();
    const std::size_t left = run.indexDrainer->pending();
    if (left > 0 && run.options.verbose)
        run.term().writeError(std::to_string(left) + (left == 1 ? " item was" : " items were") +
                              " not indexed for live search in the time this run gives it; the next run indexes " +
                              (left == 1 ? "it" : "them"));
}

namespace {

// Said when the revocation record could not take what the wipe left: what
// is left, since status may not tell it.
std::string wipeNotRecordedLine(const RevokeWipe::Report& report) {
    std::vector<std::string> left;
    for (const RevokeWipe::Step step : report.failed) left.emplace_back(RevokeWipe::rawValue(step));
    if (left.empty())
        return "The collector could not record in its folder that this deletion is complete, so status may list some "
               "of it as not deleted yet.";
    return "Not deleted yet: " + wipeStepsInWords(left) +
           "; the collector could not record this in its folder, so status may not say it.";
}

// The notice names only what the wipe deleted: a step that failed waits for
// the next start (or, unrecorded, is said by wipeNotRecordedLine).
std::string revokedNotice(const RevokeWipe::Report& report) {
    const std::string opening = "This computer's collector was revoked by the firm.";
    if (report.failed.empty())
        return opening + " Its queue, staging copies, index, credential and key are deleted; your query log is kept.";
    const auto words = [](const std::vector<RevokeWipe::Step>& steps) {
        std::vector<std::string> raw;
        for (const RevokeWipe::Step step : steps) raw.emplace_back(RevokeWipe::rawValue(step));
        return wipeStepsInWords(raw);
    };
    std::string text = opening;
    if (!report.completed.empty()) text += " Deleted: " + words(report.completed) + ".";
    if (report.leftRecorded)
        text += " Not yet deleted: " + words(report.failed) +
                "; the collector deletes what is left at its next start that can.";
    return text + " Your query log is kept.";
}

}  // namespace

void rotateCredential(CollectorRun& run) {
    const DeviceCredential credential = run.identityStore->rotateKey(*run.env.client, run.env.machine.now);
    // The client already sends the new credential; manifests, freezes and the
    // heartbeat's pause records sign with the new key from now on.
    auto signer = run.identityStore->loadDeviceKey();
    if (!signer) throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
    run.env.identity->replace(std::move(signer), credential);
}

void wipeAfterRevoke(CollectorRun& run, const std::optional<DeviceIdentityStore::RevokedWord>& learnedFromCopy) {
    // Nothing indexes the index the wipe deletes.
    if (run.indexDrainer) run.indexDrainer->end();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.env.now().time_since_epoch()).count();
    const DeviceIdentityStore::RevokedWord word =
        learnedFromCopy ? *learnedFromCopy
                        : DeviceIdentityStore::RevokedWord{run.env.identity ? run.env.identity->deviceID() : std::string(),
                                                           RFC3339::format(seconds, 0)};
    // Kept past the wipe, so that status can still say when the firm revoked this computer.
    try {
        RevocationRecord{word.deviceID, word.revokedAt}.save(run.env.stateFolder);
    } catch (const std::exception&) {
        // The wipe runs all the same; what it leaves is then said below.
        logCaught(run.env.log, "revoke.record_failed");
    }
    // A copy of this state folder shares its keyring items, which this wipe
    // removes: it is left the word of why, so that it says the revocation
    // rather than a lost credential. The copy that heard it takes it away.
    // Only keyring items keyed by the folder's mark are shared by its copies
    // (a private file store lies inside each copy).
    if (!learnedFromCopy && !word.deviceID.empty() && run.secretStore && run.secretStore->itemsMark() &&
        run.secretStore->place() != SecretPlace::file)
        carryOn(run.env.log, "revoke.word_unrecorded",
                [&] { DeviceIdentityStore{run.secretStore, false, nullptr}.recordRevoked(word); });
    if (run.env.store) run.env.store->close();
    const RevokeWipe::Report report = RevokeWipe::run(run.env.stateFolder, *run.secretStore, run.env.log);
    if (learnedFromCopy)
        carryOn(run.env.log, "revoke.word_not_deleted",
                [&] { DeviceIdentityStore{run.secretStore, false, nullptr}.deleteRevokedWord(); });
    run.env.log.emit("revoke.wiped", {{"steps", CollectorLogValue::count(static_cast<std::int64_t>(report.completed.size()))},
                                  {"failed", CollectorLogValue::count(static_cast<std::int64_t>(report.failed.size()))}});
    run.term().printLine(revokedNotice(report));
    if (!report.leftRecorded) run.term().printLine(wipeNotRecordedLine(report));
    throw CollectorExit(0);
}

}  // namespace orvo::collect
