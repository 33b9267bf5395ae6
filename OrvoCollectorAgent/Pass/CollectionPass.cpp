#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "OrvoCollectorAgent/Pass/PassNow.h"

#include <algorithm>
#include <map>
#include <span>

#include "OrvoCollectorAgent/Index/LiveFreezePlan.h"
#include "OrvoCollectorAgent/Runtime/IOThrottle.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "OrvoCollectorAgent/Pass/KindsNotCollected.h"
#include "OrvoCollectorAgent/Pass/LeftOutItems.h"
#include "OrvoCollectorAgent/Pass/ManifestSending.h"
#include "OrvoCollectorAgent/Pass/QueueDriver.h"

namespace orvo::pass {

namespace {

using passnow::nowText;

// The bytes read to hash an item: none for what was listed without its content.
std::int64_t hashedBytes(const ManifestEntry& entry) { return entry.sha256 ? entry.size.value_or(0) : 0; }

// Entries written to the store in one transaction while the files are walked.
constexpr std::size_t recordedAtOnce = 1024;

// The file walk's entries on their way to the store: gathered a batch at a
// time, each batch written in one grouped transaction and then handed to the
// index, so that the walk holds one batch, never the walk.
class FileWalkRecording {
public:
    FileWalkRecording(const PassEnvironment& env, std::string walkID) : env_(env), walkID_(std::move(walkID)) {
        batch_.reserve(recordedAtOnce);
    }

    void add(ManifestEntry entry, const std::string& contentPath) {
        // Items whose names are not UTF-8 are read back through their raw path.
        if (entry.locator != contentPath) contentPaths_.emplace(entry.entryId, contentPath);
        batch_.push_back(std::move(entry));
        if (batch_.size() >= recordedAtOnce) flush();
    }

    // Writes what is gathered; gives the entries recorded.
    std::int64_t finish() {
        flush();
        return recorded_;
    }

private:
    void flush() {
        if (batch_.empty()) return;
        env_.store->appendSourceEntries(walkID_, batch_, contentPaths_, nowText(env_));
        recorded_ += static_cast<std::int64_t>(batch_.size());
        if (env_.indexBatch) {
            try {
                env_.indexBatch(batch_, contentPaths_);
            } catch (...) {
                // The index misses these items; the walk and its sending go on.
                logCaught(env_.log, "index.batch_failed");
            }
        }
        batch_.clear();
        contentPaths_.clear();
    }

    const PassEnvironment& env_;
    std::string walkID_;
    std::vector<ManifestEntry> batch_;
    std::map<std::string, std::string> contentPaths_;
    std::int64_t recorded_ = 0;
};

// Walks the files into the store as they are met; gives the entries recorded.
std::int64_t recordFileWalk(const PassEnvironment& env, const WalkPlan& plan, const std::string& walkID,
                            const SourceContext& context) {
    FileWalkRecording recording(env, walkID);
    Walker walker(*context.fs, plan);
    walker.fileThreads = env.walkFileThreads;
    if (env.progress && env.progress->listed)
        walker.onEntry = [&listed = env.progress->listed](const ManifestEntry& entry) { listed(hashedBytes(entry)); };
    walker.sink = [&recording](ManifestEntry entry, const std::string& contentPath) {
        recording.add(std::move(entry), contentPath);
    };
    walker.walk();
    return recording.finish();
}

// A personal-data source's entries on their way to the store, as the source
// hands them on: each batch written in one grouped transaction, then counted
// in the progress and handed to the index. A staged copy that no upload will
// read (its entry is withheld from the start: oversize, unstable) goes as
// soon as its row is written.
bool withheldFromTheStart(const ManifestEntry& entry) {
    for (const EntryFlag flag : {EntryFlag::dataless, EntryFlag::refused, EntryFlag::unstable, EntryFlag::oversize,
                                 EntryFlag::symlink})
        if (entry.hasFlag(flag)) return true;
    return false;
}

class SourceRecording {
public:
    SourceRecording(const PassEnvironment& env, std::string walkID, std::string sourceName)
        : env_(env), walkID_(std::move(walkID)), sourceName_(std::move(sourceName)) {}

    void take(SourceOutput&& batch) {
        if (batch.entries.empty() && batch.unlisted.empty() && batch.readWhole.empty() && batch.seenNotListed.empty() &&
            batch.placePaths.empty())
            return;
        // Told to stop: the source is collected again, whole, at the next run.
        env_.cancellation.throwIfCancelled();
        if (!batch.unlisted.empty()) env_.store->noteUnlisted(walkID_, sourceName_, batch.unlisted);
        if (!batch.readWhole.empty() || !batch.seenNotListed.empty())
            env_.store->noteReadWhole(walkID_, sourceName_, batch.readWhole, batch.seenNotListed);
        if (batch.entries.empty()) return;
        env_.store->appendSourceEntries(walkID_, batch.entries, batch.contentRefs, nowText(env_), batch.places);
        recorded_ += static_cast<std::int64_t>(batch.entries.size());
        if (env_.progress && env_.progress->listed)
            for (const ManifestEntry& entry : batch.entries) env_.progress->listed(hashedBytes(entry));
        if (env_.indexBatch) {
            try {
                env_.indexBatch(batch.entries, batch.contentRefs);
            } catch (...) {
                logCaught(env_.log, "index.batch_failed");
            }
        }
        std::vector<std::string> unneeded;
        for (const ManifestEntry& entry : batch.entries)
            if (withheldFromTheStart(entry) && batch.contentRefs.contains(entry.entryId))
                unneeded.push_back(entry.entryId);
        if (!unneeded.empty()) StagingJanitor(env_.stagingFolder).release(unneeded, *env_.store);
    }

    std::int64_t recorded() const noexcept { return recorded_; }

private:
    const PassEnvironment& env_;
    std::string walkID_;
    std::string sourceName_;
    std::int64_t recorded_ = 0;
};

// One source's entries and staged content for the walk (not the files),
// recorded batch by batch as the source goes.
void recordSourceWalk(const PassEnvironment& env, const std::string& name, const SourceContext& context,
                      SourceRecording& recording) {
    const auto kind = CollectorSourceKinds::fromRawValue(name);
    if (!kind) return;
    CollectorSources::collect(*kind, context, env.sourceInputs,
                              [&recording](SourceOutput&& batch) { recording.take(std::move(batch)); });
}

}  // namespace

std::optional<std::vector<std::string>> scopeKinds(const ScopeSetup& scope) {
    if (!scope.block.document) return std::nullopt;
    std::vector<std::string> kinds;
    const JSONValue* sources = scope.block.document->value.member("sources");
    if (const JSONValue::Array* list = sources ? sources->ifArray() : nullptr)
        for (const JSONValue& source : *list)
            if (const JSONObject* o = source.ifObject())
                if (const JSONValue* provider = o->find("provider"))
                    if (const std::string* name = provider->ifString();
                        name && std::find(kinds.begin(), kinds.end(), *name) == kinds.end())
                        kinds.push_back(*name);
    return kinds;
}

std::vector<std::string> resolvedRoots(const WalkPlan& plan) {
    std::vector<std::string> roots;
    for (const std::string& root : plan.roots)
        if (const auto resolved = plan.resolveRoot(root)) roots.push_back(*resolved);
    return roots;
}

std::vector<std::string> selectSources(const std::set<std::string>& sourcesInEffect,
                                       const std::optional<ScopeDocument>& scope) {
    std::vector<CollectorSourceKind> kinds;
    for (const auto kind : CollectorSourceKinds::allCases)
        if (sourcesInEffect.contains(std::string(rawValue(kind)))) kinds.push_back(kind);
    std::vector<std::string> names;
    for (const auto kind : CollectorSources::kindsInScope(std::span<const CollectorSourceKind>(kinds), scope))
        names.emplace_back(rawValue(kind));
    return names;
}

PassOutcome runPass(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report, const std::string& kind,
                    const std::optional<std::string>& commandID, const std::optional<WalkPlan>& plan,
                    const std::optional<std::string>& liveQueryID) {
    report = PassReport{};
    PauseFlags flags;
    try {
        flags = PauseController(env.store).flags();
    } catch (...) {
        // An unreadable store never starts a walk.
        logCaught(env.log, "pass.flags_unread");
        flags = PauseFlags{};
        flags.custodianPaused = true;
    }
    if (!flags.isCollecting()) {
        env.log.emit("pass.held", {{"custodian", CollectorLogValue::count(flags.custodianPaused ? 1 : 0)},
                                   {"portal", CollectorLogValue::count(flags.portalPaused ? 1 : 0)},
                                   {"firm", CollectorLogValue::count(flags.firmPaused ? 1 : 0)}});
        return flags.revoked ? PassOutcome::revoked : PassOutcome::stopped;
    }

    // The firm's new scope is taken before any pass: nothing is walked or sent under this one.
    if (env.scopeChange.announced()) {
        env.log.emit("pass.scope_replaced");
        return PassOutcome::stopped;
    }

    WalkPlan walkPlan = plan ? *plan : scope.plan;
    std::vector<std::string> sources = plan ? std::vector<std::string>{"files"} : scope.selectedSources;

    std::optional<LiveFreezeRequest> live;
    if (liveQueryID) {
        // The answered hits come from the query log; without one there are none.
        std::optional<std::vector<LiveIndexHit>> hits;
        if (env.queryLog) hits = env.queryLog->hits(*liveQueryID);
        if (!hits || hits->empty()) {
            env.log.emit("live_freeze.no_hits");
            return PassOutcome::finished;
        }
        // Walk only the sources and folders the hits come from.
        sources = LiveFreezePlan::sources(*hits, sources);
        if (auto folders = LiveFreezePlan::fsRoots(*hits, resolvedRoots(scope.plan)))
            walkPlan.roots = std::move(*folders);
        live = LiveFreezeRequest{*liveQueryID, std::move(*hits)};
    }

    // The entry rows of walks frozen by earlier passes are needed no more (their
    // counts stay); letting them go here keeps the queue near one walk's size.
    try {
        const std::int64_t pruned = env.store->pruneFrozenWalks();
        if (pruned > 0) env.log.emit("queue.pruned", {{"entries", CollectorLogValue::count(pruned)}});
    } catch (...) {
        logCaught(env.log, "queue.prune_failed");
    }

    // What it sends of what earlier walks left queued is said, apart from this walk's own.
    drainQueue(env, scope, true);
    // An answer during the drain may have told of the revocation.
    if (passnow::revokedNow(env)) return PassOutcome::revoked;

    // Parts of earlier walks that never reached the server go first, so the
    // chain keeps the order of the walks.
    // A new walk's parts never overtake them: while one is stuck, the pass ends here.
    if (const auto stopped = resumeUnsentWalks(env, scope, report, flags); stopped != PassOutcome::finished)
        return stopped;

    // The index is fed from a queue once the walk, the manifests and the uploads are done.
    struct IndexAfterPass {
        const PassEnvironment& env;
        ~IndexAfterPass() {
            if (env.indexDrain) env.indexDrain();
        }
    } const indexAfterPass{env};

    // A walk of the whole scope says which of its kinds this run leaves out,
    // and the store keeps it for status.
    if (!plan && !liveQueryID) {
        report.kindsNotCollected = kindsNotCollected(scope);
        carryOn(env.log, "pass.kinds_not_recorded",
                [&] { env.store->setKindsNotCollected(report.kindsNotCollected); });
    }

    WalkOutcome walk;
    try {
        walk = runWalk(env, walkPlan, sources, kind, commandID, !plan && !liveQueryID, scopeKinds(scope));
    } catch (const CancelledError&) {
        // Told to stop: the sources done so far are kept and the walk goes on at the next run.
        env.log.emit("walk.stopped");
        // Or revoked meanwhile, which cancels everything: there is no next run.
        return passnow::revokedNow(env) ? PassOutcome::revoked : PassOutcome::stopped;
    } catch (...) {
        if (passnow::revokedNow(env)) return PassOutcome::revoked;
        env.log.emit("walk.failed");
        report.walkFailed = true;
        report.stillToSend.push_back("The walk could not be made.");
        env.output.writeError("This computer's items could not be walked this time, so nothing new was sent; the "
                              "walk is made again on the next run.");
        return PassOutcome::stopped;
    }
    // What a walk of the whole scope did not list is marked with the reason
    // the walk recorded; nothing is looked at after the walk.
    if (!plan && !liveQueryID)
        carryOn(env.log, "items.not_forgotten", [&] { env.store->forgetItemsNotListedBy(walk.walkID); });
    return sendManifest(env, scope, report, walk.walkID, flags, commandID, live);
}

WalkOutcome runWalk(const PassEnvironment& env, const WalkPlan& plan, const std::vector<std::string>& sources,
                    const std::string& kind, const std::optional<std::string>& commandID, bool wholeScope,
                    const std::optional<std::vector<std::string>>& kinds) {
    CollectorStore& store = *env.store;
    std::string walkID;
    // A walk of the whole scope cut short is finished by the next pass of the
    // whole scope, whatever its kind: otherwise a one-shot run killed mid-walk
    // would leave it open for ever under an agent whose passes are "delta".
    // A pass of a given plan never finishes it (it would list only the
    // plan's part of the scope), nor is one of its own finished by another.
    std::optional<CollectorStore::WalkRecord> open;
    if (wholeScope) {
        open = store.openWholeScopeWalk();
    } else if (auto latest = store.openWalk(); latest && latest->kind == kind && !store.isWholeScopeWalk(*latest)) {
        open = std::move(latest);
    }
    // With what this walk can list, so that an item it does not list is
    // said gone only when it lay within its reach.
    const WalkReach reach{resolvedRoots(plan), plan.attorneyExcludes, plan.dateStart, plan.dateEnd, kinds};
    if (open) {
        walkID = open->walkID;
        // Begun under another scope: what it recorded may hold what this
        // scope leaves out, which is never sent, so it is walked anew. (A
        // walk whose reach or kinds were not recorded is resumed as it was.)
        const auto recorded = wholeScope ? store.walkReach(walkID) : std::nullopt;
        const bool otherScope =
            recorded && (recorded->roots != reach.roots || recorded->excludes != reach.excludes ||
                         recorded->dateStart != reach.dateStart || recorded->dateEnd != reach.dateEnd ||
                         (recorded->kinds && recorded->kinds != reach.kinds));
        if (otherScope && store.restartWalk(walkID, reach)) {
            env.log.emit("walk.restarted", {{"walk", CollectorLogValue::id(walkID)}});
            open = store.walk(walkID);
        }
        env.log.emit("walk.resume", {{"walk", CollectorLogValue::id(walkID)},
                                     {"sources_done", CollectorLogValue::count(
                                                          static_cast<std::int64_t>(open->sourcesDone.size()))}});
    } else {
        walkID = UUIDv7::string(env.now());
        store.beginWalk(walkID, kind, commandID, nowText(env), wholeScope, reach);
    }

    std::size_t swept = 0;
    try {
        swept = StagingJanitor(env.stagingFolder).sweep(store);
    } catch (...) {
        logCaught(env.log, "staging.sweep_failed");
        swept = 0;
    }
    env.log.emit("staging.swept", {{"files", CollectorLogValue::count(static_cast<std::int64_t>(swept))}});

    std::set<std::string> done;
    if (const auto record = store.walk(walkID)) done.insert(record->sourcesDone.begin(), record->sourcesDone.end());

    SourceContext context;
    context.home = env.accountHome;
    context.accountID = env.accountID;
    context.stagingDirectory = env.stateFolder + "/staging/" + walkID;
    context.limits = plan.limits;
    context.dateStart = plan.dateStart;
    context.dateEnd = plan.dateEnd;
    context.fs = env.machine.makeFileSystem();
    context.mintID = [] { return UUIDv7::now(); };
    context.cloner = env.machine.fileCloner;
    context.mbox = env.machine.mboxReader;
    context.log = env.log;
    context.sayLeftOut = env.output.itemDetail;
    context.ledgerHolds = [store = env.store, log = env.log](const UnlistedItems& items) {
        try {
            return store->holdsItemsUnder(items);
        } catch (...) {
            // Not known: taken as held, so that nothing is said gone for it.
            logCaught(log, "items.ledger_unread");
            return true;
        }
    };
    if (env.indexBatch) {
        const auto index = env.indexBatch;
        context.transientStaging = [index, log = env.log](const ManifestEntry& entry, const std::string& path) {
            carryOn(log, "index.batch_failed", [&] { index({entry}, {{entry.entryId, path}}); });
        };
    } else {
        context.transientStaging = [](const ManifestEntry&, const std::string&) {};
    }

    // A walk cut short for the firm's new scope stays open: the next pass
    // resumes it under the scope in force, walking anew what it began under
    // another scope.
    const auto scopeReplaced = [&env] {
        if (env.scopeChange.announced()) throw CancelledError();
    };
    for (const auto& name : sources) {
        if (done.contains(name)) continue;
        env.cancellation.throwIfCancelled();
        scopeReplaced();
        std::int64_t recorded = 0;
        if (name == "files") {
            // Written as the walk goes; a walk cut short is walked again from its start.
            if (store.beginSource(walkID, name)) {
                const auto walk = [&] { return recordFileWalk(env, plan, walkID, context); };
                // The whole process: the file walk reads on threads of its own.
                recorded = env.machine.diskPolicy ? IOThrottle::withProcessThrottle(*env.machine.diskPolicy, walk)
                                                   : walk();
                store.finishSource(walkID, name);
            }
        } else {
            // Written as the source goes, and done only after its last batch:
            // a source cut short is collected again from its start, its rows
            // and staged copies from before dropped first.
            std::int64_t dropped = 0;
            if (store.beginSource(walkID, name, &dropped)) {
                if (dropped > 0) {
                    try {
                        StagingJanitor(env.stagingFolder).sweep(store);
                    } catch (...) {
                        logCaught(env.log, "staging.sweep_failed");
                    }
                }
                SourceRecording recording(env, walkID, name);
                const auto collect = [&] { recordSourceWalk(env, name, context, recording); };
                if (env.machine.diskPolicy)
                    IOThrottle::withProcessThrottle(*env.machine.diskPolicy, collect);
                else
                    collect();
                recorded = recording.recorded();
                store.finishSource(walkID, name);
            }
        }
        done.insert(name);
        env.log.emit("walk.source", {{"walk", CollectorLogValue::id(walkID)},
                                     {"entries", CollectorLogValue::count(recorded)}});
    }

    // Read by status from here, rather than from every entry of the walk.
    carryOn(env.log, "walk.kinds_not_found_unrecorded", [&] {
        std::vector<std::string> missing;
        const LeftOutTally tally = walkLeftOut(store, walkID);
        for (const CollectorSourceKind notFound : tally.kindsNotFound()) missing.emplace_back(rawValue(notFound));
        store.setKindsNotFound(walkID, missing);
    });
    scopeReplaced();
    store.completeWalk(walkID, nowText(env));
    return WalkOutcome{walkID, store.walkEntryCount(walkID)};
}

}  // namespace orvo::pass
