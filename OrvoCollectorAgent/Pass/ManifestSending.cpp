#include "OrvoCollectorAgent/Pass/ManifestSending.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Pass/AllowedTiers.h"
#include "OrvoCollectorAgent/Pass/AnswerWords.h"
#include "OrvoCollectorAgent/Pass/FreezeRequests.h"
#include "OrvoCollectorAgent/Pass/KindsNotCollected.h"
#include "OrvoCollectorAgent/Pass/LeftOutItems.h"
#include "OrvoCollectorAgent/Pass/PassNow.h"
#include "OrvoCollectorAgent/Pass/StoredWalk.h"
#include "OrvoCollectorAgent/Index/LiveQueryFreeze.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/ServerWord.h"
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SignedManifestText.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo::pass {

namespace {

enum class Stop { none, stopped, revoked, identityMismatch, chainElsewhere };

using passnow::nowText;
// Whether the heartbeat marked the device revoked since the pass began.
using passnow::revokedNow;

// The chain's head as the store keeps it. A head that cannot be read throws:
// a part built on a guessed head would break the chain.
CollectorStore::ChainHead chainHead(const PassEnvironment& env) { return env.store->chainHead(); }

// The first part of the walk the server has not taken with its dispositions applied.
std::int64_t firstUnsentPart(const PassEnvironment& env, const std::string& walkID) {
    try {
        return env.store->firstUnsentPart(walkID);
    } catch (...) {
        logCaught(env.log, "walk.parts_unread");
        return 0;
    }
}

// Completed walks that have no freeze request and fewer recorded parts than
// they were split into (or none at all), oldest first.
std::vector<std::string> walksWithUnsentParts(const PassEnvironment& env) {
    try {
        return env.store->walksWithUnsentParts();
    } catch (...) {
        logCaught(env.log, "walk.unsent_unread");
        return {};
    }
}

bool walkFreezeRequested(const PassEnvironment& env, const std::string& walkID) {
    try {
        return env.store->freezeRequested(walkID);
    } catch (...) {
        logCaught(env.log, "freeze.state_unread");
        return false;
    }
}

struct WalkTimes {
    std::string startedAt;
    std::string completedAt;
};

WalkTimes walkTimes(const PassEnvironment& env, const std::string& walkID) {
    std::optional<CollectorStore::WalkRecord> record;
    try {
        record = env.store->walk(walkID);
    } catch (...) {
        logCaught(env.log, "walk.times_unread");
    }
    WalkTimes times;
    times.startedAt = record ? record->startedAt : nowText(env);
    times.completedAt = record && record->completedAt ? *record->completedAt : nowText(env);
    return times;
}

void settle(const PassEnvironment& env, const ManifestEntry& entry, EntryState to, std::optional<NotFrozenReason> reason) {
    try {
        env.store->transition(entry.entryId, to, reason, std::nullopt, std::nullopt, nowText(env));
    } catch (...) {
        logCaught(env.log, "entry.not_settled");
    }
}

// Whether a refusal is final: asking again with the same part would get the
// same answer. Authentication, time-outs, rate limits, a request still being
// handled and server errors may pass.
bool definiteManifestRefusal(const CollectorClientError& error) {
    const std::int64_t status = error.status();
    if (status == 409 && error.code() == "idempotency_in_progress") return false;
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

// Why this run's requests were cut short: it was told to stop (Ctrl-C,
// SIGTERM), or it gave up waiting for the server after --wait.
std::string whyCancelled(const PassEnvironment& env) {
    return env.gaveUpWaiting && env.gaveUpWaiting() ? "this run gave up waiting for the firm's server (--wait)"
                                                    : "this run was stopped";
}

// Why what is left was not sent when this run cut it short: it was told to
// stop or gave up waiting, or the firm sent a new scope; none otherwise.
std::optional<std::string> cutShortBecause(const PassEnvironment& env) {
    if (env.cancellation.isCancelled()) return whyCancelled(env);
    if (env.scopeChange.announced())
        return std::string("the firm sent a new scope, which this computer takes first (what it leaves out is "
                           "never sent)");
    return std::nullopt;
}

// A request cut short because this run is ending: the custodian is told why.
bool stoppedByUs(const PassEnvironment& env, std::string& why) {
    if (!env.cancellation.isCancelled()) return false;
    why = whyCancelled(env);
    return true;
}

// Maps a failure to sign or send part `index`. A part the server refused for good is forgotten, so the
// next pass builds it afresh; any other failure keeps it to be sent again as it was.
Stop sendFailure(const PassEnvironment& env, std::int64_t index, const std::string& walkID, std::string& why) {
    try {
        throw;
    } catch (const CollectorClientError& error) {
        if (error.errorCase() == CollectorClientError::Case::server) {
            if (error.status() == 409 && error.code() == "collector_identity_mismatch") {
                env.log.emit("manifest.identity_mismatch");
                return Stop::identityMismatch;
            }
            if (error.status() == 401 && error.code() == "device_revoked") return Stop::revoked;
            // The server's chain goes on from a part this queue never sent: another
            // copy of this state folder sends as this device. Sending again would
            // only be refused again, so this copy stops for good.
            if (error.status() == 409 && (error.code() == "sequence_conflict" || error.code() == "chain_mismatch")) {
                env.log.emit("manifest.chain_taken", {{"part", CollectorLogValue::count(index)}});
                try {
                    env.store->dropPendingPart(walkID);
                    env.store->recordChainTakenElsewhere(nowText(env));
                } catch (...) {
                    logCaught(env.log, "chain.taken_unrecorded");
                }
                return Stop::chainElsewhere;
            }
            env.log.emit("manifest.refused", {{"status", CollectorLogValue::status(error.status())},
                                              {"part", CollectorLogValue::count(index)}});
            why = "the firm's server refused it (" + answerWords(error) + ")";
            if (definiteManifestRefusal(error)) {
                try {
                    env.store->dropPendingPart(walkID);
                } catch (...) {
                    logCaught(env.log, "part.not_dropped");
                }
            }
            return Stop::stopped;
        }
        if (stoppedByUs(env, why)) return Stop::stopped;
        env.log.emit("manifest.unreachable");
        why = "the firm's server could not be reached or did not answer";
        return Stop::stopped;
    } catch (...) {
        if (stoppedByUs(env, why)) return Stop::stopped;
        env.log.emit("manifest.unreachable");
        why = "the firm's server could not be reached or did not answer";
        return Stop::stopped;
    }
}

// The part kept from an earlier attempt, when it is part `index` of this walk
// for this device and still reads back; none otherwise. Its text is held as
// stored (it is sent again as it is); of its entries only their ids are kept.
struct KeptPart {
    CollectorStore::PendingPart row;
    SignedManifestOutline outline;
};

std::optional<KeptPart> keptPart(const PassEnvironment& env, const std::string& walkID, std::int64_t index) {
    try {
        auto row = env.store->pendingPart(walkID);
        if (!row || row->part != index) return std::nullopt;
        // A part whose place in the chain another part took is stale: it is built afresh.
        if (row->sequence != chainHead(env).sequence + 1) {
            env.store->dropPendingPart(walkID);
            return std::nullopt;
        }
        SignedManifestOutline outline = SignedManifestOutline::read(row->signedText);
        if (!outline.deviceID || *outline.deviceID != env.deviceID()) return std::nullopt;
        return KeptPart{std::move(*row), std::move(outline)};
    } catch (...) {
        // Built afresh: a new part under a new key.
        logCaught(env.log, "part.kept_unread");
        return std::nullopt;
    }
}

// Needed entries read back and uploaded at once.
constexpr std::size_t transferBatch = 1024;

// How far the sending of one walk got.
struct SendProgress {
    Stop stop = Stop::none;
    std::int64_t accepted = 0;  // parts of the walk the server has taken, this pass or before
    std::string why;            // why it stopped, in words for the custodian
};

// Where the entries of a walk's parts come from, a batch at a time.
struct PartSource {
    // Hands on each entry of part `index`, in the part's order.
    std::function<void(std::int64_t index, const std::function<void(const ManifestEntry&)>&)> each;
    // Hands on the entries of part `index` at the given ordinals (StoredWalk::at).
    std::function<void(std::int64_t index, std::span<const std::int64_t>, const EntryVisit&)> at;
};

// The parts of a plan over a walk in the store.
PartSource storedParts(const StoredWalk& stored, const ManifestBuilder::PartPlan& plan) {
    return PartSource{
        .each =
            [&stored, &plan](std::int64_t index, const std::function<void(const ManifestEntry&)>& visit) {
                stored.each(plan.parts.at(static_cast<std::size_t>(index)), visit);
            },
        .at =
            [&stored, &plan](std::int64_t index, std::span<const std::int64_t> ordinals, const EntryVisit& visit) {
                stored.at(plan.parts.at(static_cast<std::size_t>(index)), ordinals, visit);
            },
    };
}

// What the sending of one walk's parts works from.
struct PartsToSend {
    const EntryTransfer* transfer = nullptr;  // none: nothing is uploaded
    const ManifestBuilder& builder;
    const std::string& walkID;
    std::int64_t count = 0;  // the parts the walk is split into
    PartSource source;
    std::int64_t first = 0;  // the first part not yet taken by the server
    std::optional<std::string> commandID;
    std::set<Tier> allowed;  // the tiers whose needed entries are uploaded
    std::optional<std::string> liveQueryID;  // a live-query freeze: its one part
};

// Sends parts `first` … of the walk one after the other, applying each
// accepted part's dispositions before the next is built. Before a part goes
// out it is stored (bytes, manifest id, Idempotency-Key); its acceptance is
// recorded in one transaction, and a failure to record it stops the pass.
SendProgress sendParts(const PassEnvironment& env, const PartsToSend& parts, TransferTally& tally) {
    const EntryTransfer* transfer = parts.transfer;
    const ManifestBuilder& builder = parts.builder;
    const std::string& walkID = parts.walkID;
    const std::int64_t count = parts.count;
    const std::int64_t first = parts.first;
    const std::optional<std::string>& commandID = parts.commandID;
    const std::optional<std::string>& liveQueryID = parts.liveQueryID;
    CollectorStore& store = *env.store;
    SendProgress progress;
    progress.accepted = first;
    if (first >= count) return progress;
    const WalkTimes times = walkTimes(env, walkID);
    bool setAside = false;
    if (!liveQueryID) carryOn(env.log, "walk.set_aside_unread", [&] { setAside = store.walkSetAside(walkID); });

    for (std::int64_t i = first; i < count; ++i) {
        if (revokedNow(env)) {
            env.log.emit("pass.revoked");
            progress.stop = Stop::revoked;
            return progress;
        }
        // No part goes out under a scope the firm has replaced, now or later:
        // what the walk has not sent is set aside, and the next walk lists
        // anew what the scope in force takes in.
        if (env.scopeChange.announced()) {
            env.log.emit("pass.scope_replaced", {{"part", CollectorLogValue::count(i)}});
            if (!liveQueryID) carryOn(env.log, "walk.not_set_aside", [&] { store.setAsideUnsentWalks(walkID); });
            progress.stop = Stop::stopped;
            progress.why = "the firm sent a new scope";
            return progress;
        }
        // The part's text is held once: built here (a block at a time) or
        // read back as kept; of its entries only their ids are held.
        SignedManifestWriter::Signed made;
        std::string keptText;
        std::string digest;
        std::vector<std::string> entryIDs;
        // A small part's entries, kept from its building for its uploads
        // (none once the part grows past one batch: those are read back).
        std::vector<ManifestEntry> held;
        bool holding = false;
        std::string manifestID;
        std::string key;
        std::int64_t sequence = 0;
        auto kept = liveQueryID ? std::nullopt : keptPart(env, walkID, i);
        // Of a walk set aside only a part sent before without a recorded
        // answer is asked again (the server may hold it); nothing is built.
        if (!kept && setAside) {
            env.log.emit("walk.set_aside", {{"walk", CollectorLogValue::id(walkID)},
                                            {"part", CollectorLogValue::count(i)}});
            progress.stop = Stop::stopped;
            progress.why = "the firm sent a new scope";
            return progress;
        }
        if (kept) {
            // Sent before without a recorded answer: the same bytes under the same key.
            keptText = std::move(kept->row.signedText);
            digest = std::move(kept->outline.digest);
            entryIDs = std::move(kept->outline.entryIDs);
            manifestID = kept->row.manifestID;
            key = kept->row.idempotencyKey;
            sequence = kept->row.sequence;
            env.log.emit("part.resent", {{"manifest", CollectorLogValue::id(manifestID)},
                                             {"part", CollectorLogValue::count(i)}});
        } else {
            try {
                const CollectorStore::ChainHead head = chainHead(env);
                sequence = head.sequence + 1;
                const std::optional<std::string>& previous = head.previousDigest;
                const ManifestBody header =
                    liveQueryID
                        ? LiveQueryFreeze::body(builder, *liveQueryID, std::vector<ManifestEntry>{}, walkID,
                                                times.startedAt, times.completedAt, sequence, previous)
                        : builder.partHeader(i, count, walkID, times.startedAt, times.completedAt, sequence, previous,
                                             UUIDv7::string(env.now()));
                SignedManifestWriter writer(header);
                holding = true;
                parts.source.each(i, [&](const ManifestEntry& entry) {
                    writer.add(entry);
                    entryIDs.push_back(entry.entryId);
                    if (!holding) return;
                    if (held.size() < transferBatch) {
                        held.push_back(entry);
                    } else {
                        holding = false;
                        std::vector<ManifestEntry>().swap(held);
                    }
                });
                made = writer.finish(SigningPurpose::manifest, *env.signer(), nowText(env));
                digest = made.digest;
                manifestID = header.manifestId;
                key = UUIDv7::string(env.now());
                store.storePendingPart({walkID, i, count, sequence, manifestID, key, {}, commandID}, made.text.pieces());
            } catch (...) {
                env.log.emit("part.not_stored", {{"part", CollectorLogValue::count(i)}});
                progress.stop = Stop::stopped;
                progress.why = "this computer could not store the part before sending it";
                return progress;
            }
        }
        env.log.emit("part.sending", {{"manifest", CollectorLogValue::id(manifestID)},
                                          {"part", CollectorLogValue::count(i)}});
        ManifestResponse response;
        try {
            const std::vector<std::string_view> text =
                made.text.empty() ? std::vector<std::string_view>{keptText} : made.text.pieces();
            response = env.client->submitManifest(text, key);
        } catch (...) {
            progress.stop = sendFailure(env, i, walkID, progress.why);
            return progress;
        }
        // The queue keeps the text until the acceptance is recorded; this copy is done with.
        made.text.clear();
        std::string().swap(keptText);
        if (response.status != "accepted" || response.digest != digest) {
            env.log.emit("manifest.mismatch");
            progress.stop = Stop::stopped;
            progress.why = "the firm's server answered with a digest that is not this part's";
            return progress;
        }

        CollectorStore::PartAcceptance acceptance;
        acceptance.walkID = walkID;
        acceptance.part = i;
        acceptance.ofParts = count;
        acceptance.manifestID = manifestID;
        acceptance.commandID = commandID;
        acceptance.sequence = sequence;
        acceptance.digest = digest;
        acceptance.at = nowText(env);
        acceptance.entryIDs = std::move(entryIDs);
        if (response.dispositions) {
            // Each list settles its entries as the one reading of the server's answers says.
            const auto& d = *response.dispositions;
            for (const auto& [name, ordinals] : {std::pair{"held", &d.held}, std::pair{"out_of_scope", &d.outOfScope},
                                                 std::pair{"not_transferable", &d.notTransferable}}) {
                std::vector<std::int64_t>* into = nullptr;
                switch (ServerWord::disposition(name).settles()) {
                case ServerWord::Settles::held: into = &acceptance.held; break;
                case ServerWord::Settles::outOfScope: into = &acceptance.outOfScope; break;
                case ServerWord::Settles::notTransferable: into = &acceptance.notTransferable; break;
                default: break;
                }
                if (into) into->insert(into->end(), ordinals->begin(), ordinals->end());
            }
        }
        try {
            store.recordPartAcceptance(acceptance);
        } catch (...) {
            // Nothing of the acceptance stays; the kept part is sent again next pass.
            env.log.emit("part.not_recorded", {{"part", CollectorLogValue::count(i)}});
            progress.stop = Stop::stopped;
            progress.why = "this computer could not record the server's acceptance in its queue";
            return progress;
        }
        // Without dispositions the part is still the server's: sending it again would break the walk's
        // part order. Its entries stay declared, and the drain asks the server for each of them (an
        // upload it does not need is answered as held).
        if (!response.dispositions) {
            progress.stop = Stop::stopped;
            progress.why = "the firm's server did not say which items it needs";
            return progress;
        }
        progress.accepted = i + 1;
        const auto& dispositions = *response.dispositions;
        tally.held += static_cast<std::int64_t>(acceptance.held.size());
        env.log.emit("manifest.accepted",
                     {{"manifest", CollectorLogValue::id(manifestID)},
                      {"needed", CollectorLogValue::count(static_cast<std::int64_t>(dispositions.needed.size()))},
                      {"held", CollectorLogValue::count(static_cast<std::int64_t>(dispositions.held.size()))}});

        // The needed entries are read back from the walk a batch at a time;
        // one that is not the entry the part lists at its ordinal is left
        // declared for the drain.
        const std::vector<std::string>& listed = acceptance.entryIDs;
        const PartEntryReader read = [&](std::span<const std::int64_t> ordinals, const EntryVisit& visit) {
            if (holding) {
                for (const std::int64_t ordinal : ordinals)
                    if (ordinal >= 0 && ordinal < static_cast<std::int64_t>(held.size())) {
                        ManifestEntry& entry = held[static_cast<std::size_t>(ordinal)];
                        entry.ordinal = ordinal;
                        visit(ordinal, entry);
                    }
                return;
            }
            parts.source.at(i, ordinals, [&](std::int64_t ordinal, const ManifestEntry& entry) {
                if (ordinal < static_cast<std::int64_t>(listed.size()) &&
                    listed[static_cast<std::size_t>(ordinal)] == entry.entryId)
                    visit(ordinal, entry);
                else
                    env.log.emit("part.entry_unlisted", {{"part", CollectorLogValue::count(i)},
                                                         {"ordinal", CollectorLogValue::count(ordinal)}});
            });
        };
        transferNeeded(env, transfer, read, dispositions.needed, manifestID, parts.allowed, tally);
        if (tally.revoked) {
            progress.stop = Stop::revoked;
            return progress;
        }
        if (tally.notRecorded) {
            progress.stop = Stop::stopped;
            progress.why = "this computer could not record the server's answer for an item in its queue";
            return progress;
        }

        const std::size_t released = StagingJanitor(env.stagingFolder).release(acceptance.entryIDs, store);
        env.log.emit("staging.released", {{"part", CollectorLogValue::count(i)},
                                          {"files", CollectorLogValue::count(static_cast<std::int64_t>(released))}});
    }
    return progress;
}

std::optional<ManifestBuilder> builderFor(const PassEnvironment& env, const ScopeSetup& scope) {
    if (!scope.manifestBuilder) return std::nullopt;
    ManifestBuilder builder = *scope.manifestBuilder;
    builder.deviceID = env.deviceID();
    return builder;
}

PassOutcome passOutcome(Stop stop) {
    switch (stop) {
        case Stop::none: return PassOutcome::finished;
        case Stop::stopped: return PassOutcome::stopped;
        case Stop::revoked: return PassOutcome::revoked;
        case Stop::identityMismatch: return PassOutcome::identityMismatch;
        case Stop::chainElsewhere: return PassOutcome::chainElsewhere;
    }
    return PassOutcome::stopped;
}

// Completed walks (not live-query freezes) with no freeze requested yet.
std::int64_t walksNotFrozen(const PassEnvironment& env) {
    try {
        return env.store->walksNotFrozenCount();
    } catch (...) {
        logCaught(env.log, "walk.count_unread");
        return 0;
    }
}

std::string items(std::int64_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); }

}  // namespace

std::vector<std::string> leftQueuedLines(std::int64_t leftQueued, std::int64_t unconfirmed,
                                         const std::optional<std::string>& cancelledBecause) {
    std::vector<std::string> lines;
    const std::int64_t notSent = leftQueued - unconfirmed;
    if (notSent > 0) {
        const bool one = notSent == 1;
        lines.push_back(items(notSent) +
                        (cancelledBecause ? (one ? " was" : " were") + std::string(" not sent because ") +
                                                *cancelledBecause + "; "
                                          : std::string(" could not be sent this time (the firm's server could not be "
                                                        "reached, did not answer or asked to try later); ")) +
                        (one ? "it stays queued and is sent on the next run."
                             : "they stay queued and are sent on the next run."));
    }
    // Once this run was stopped, the program says these when it ends (what
    // the time allowed after the stop left unanswered).
    if (unconfirmed > 0 && !cancelledBecause)
        lines.push_back("The firm's server had not confirmed " + items(unconfirmed) +
                        " sent to it (it could not be reached, did not answer or asked to try later); the next run "
                        "asks again.");
    return lines;
}

namespace {

// Says on standard error what the pass left to send and why; keeps the lines in the report.
void sayStillToSend(const PassEnvironment& env, PassReport& report, const std::string& line) {
    report.stillToSend.push_back(line);
    env.output.writeError(line);
}

// The end of a pass's report: what is still to send and why, after the summary.
void reportShortfall(const PassEnvironment& env, PassReport& report, const FreezeTally& freezes,
                     const std::string& walkID, const std::string& sendStop) {
    // Set aside for the firm's new scope: its rest is never sent.
    bool setAside = false;
    carryOn(env.log, "walk.set_aside_unread", [&] { setAside = env.store->walkSetAside(walkID); });
    if (!report.walkSent) {
        sayStillToSend(env, report,
                       std::to_string(report.partsSent) + " of " + std::to_string(report.partsTotal) +
                           " manifest part(s) of this walk reached the firm's server; the rest was not sent because " +
                           sendStop +
                           (setAside ? ". It is never sent: it was listed under the scope the firm replaced, and the "
                                       "next walk lists anew what the new scope takes in."
                                     : ". It is sent on the next run; nothing of this walk is frozen until then."));
    }
    // Uploads a walk set aside still owed left the queue with it: never sent.
    if (const std::int64_t notSent = report.leftQueued - report.unconfirmed; setAside && notSent > 0)
        sayStillToSend(env, report,
                       items(notSent) + (notSent == 1 ? " was" : " were") +
                           " not sent because the firm sent a new scope, and never will be: listed under the scope "
                           "the firm replaced, they are held back as not sent, and the next walk lists anew what the "
                           "new scope takes in.");
    else
        for (const std::string& line : leftQueuedLines(report.leftQueued, report.unconfirmed, cutShortBecause(env)))
            sayStillToSend(env, report, line);
    if (report.walkSent && !report.walkFrozen && report.waitingForTier == 0 && report.leftQueued == 0) {
        if (freezes.refused.contains(walkID))
            report.stillToSend.push_back("The firm's server refused the freeze request of this walk (" +
                                         freezes.refused.at(walkID) + ").");  // said when it was refused
        else if (freezes.notSent.contains(walkID))
            sayStillToSend(env, report,
                           "The freeze request of this walk was not sent because " + whyCancelled(env) +
                               "; the next run sends it.");
        else
            sayStillToSend(env, report,
                           "The freeze request of this walk did not get an answer from the firm's server; it is "
                           "asked again on the next run.");
    }
    const std::int64_t others = report.walksNotFrozen - (setAside || walkFreezeRequested(env, walkID) ? 0 : 1);
    if (others > 0)
        sayStillToSend(env, report,
                       std::to_string(others) +
                           (others == 1 ? " earlier walk is not frozen yet; it is finished when its items are sent."
                                        : " earlier walks are not frozen yet; they are finished when their items are "
                                          "sent."));
}

}  // namespace

void transferNeeded(const PassEnvironment& env, const EntryTransfer* transfer, const PartEntryReader& read,
                    const std::vector<std::int64_t>& needed, const std::string& manifestID,
                    const std::set<Tier>& allowed, TransferTally& tally) noexcept {
    try {
        const PassProgress* progress = env.progress.get();
        // What is kept of each entry to upload until its batch is read again.
        struct ToUpload {
            std::int64_t ordinal = 0;
            std::int64_t size = 0;
        };
        std::map<Tier, std::vector<ToUpload>> byTier;
        const std::span<const std::int64_t> all(needed);
        for (std::size_t from = 0; from < all.size(); from += transferBatch) {
            const std::size_t batch = std::min(transferBatch, all.size() - from);
            std::size_t visited = 0;
            read(all.subspan(from, batch),
                 [&](std::int64_t ordinal, const ManifestEntry& entry) {
                     ++visited;
                     if (entry.size && *entry.size == 0) {
                         // Nothing to send: the server verifies an empty item by its declaration.
                         settle(env, entry, EntryState::verified, std::nullopt);
                     } else if (allowed.contains(entry.tier) && transfer) {
                         byTier[entry.tier].push_back({ordinal, entry.size.value_or(0)});
                     } else {
                         ++tally.waiting;
                     }
                 });
            // An entry that does not read back stays queued for the drain.
            tally.leftQueued += static_cast<std::int64_t>(batch - visited);
        }
        if (progress && progress->needed) {
            std::int64_t items = 0, bytes = 0;
            for (const auto& [tier, toSend] : byTier)
                for (const auto& sending : toSend) {
                    ++items;
                    bytes += sending.size;
                }
            if (items > 0) progress->needed(items, bytes);
        }
        // Tier by tier (a later tier's uploads start once the earlier tier's
        // are done), several at once within a tier, in the listed order; the
        // entries of a tier read back a batch at a time.
        std::mutex tallyMutex;
        bool stopped = false;
        for (const auto& tierEntries : byTier) {
            const auto& listed = tierEntries.second;
            if (stopped) {
                if (!tally.revoked) tally.leftQueued += static_cast<std::int64_t>(listed.size());
                continue;
            }
            for (std::size_t from = 0; from < listed.size() && !stopped; from += transferBatch) {
                const std::size_t batch = std::min(transferBatch, listed.size() - from);
                std::vector<std::int64_t> ordinals;
                ordinals.reserve(batch);
                for (std::size_t k = 0; k < batch; ++k) ordinals.push_back(listed[from + k].ordinal);
                std::vector<std::pair<std::int64_t, ManifestEntry>> toSend;
                toSend.reserve(batch);
                read(ordinals, [&](std::int64_t ordinal, const ManifestEntry& entry) { toSend.emplace_back(ordinal, entry); });
                // An entry that no longer reads back stays queued for the drain.
                tally.leftQueued += static_cast<std::int64_t>(batch - toSend.size());
                const std::size_t taken = UploadWorkers{env.uploadsInFlight, env.log}.run(
                    toSend.size(),
                    [&] {
                        // A revocation that arrived meanwhile stops the pass before the next upload.
                        if (revokedNow(env)) {
                            env.log.emit("pass.revoked");
                            tally.revoked = true;
                            return false;
                        }
                        {
                            // The queue no longer takes what the server answers: nothing more is sent.
                            const std::lock_guard held(tallyMutex);
                            if (tally.notRecorded) return false;
                        }
                        // Under a scope the firm has replaced nothing more is sent; the rest stays queued.
                        if (env.scopeChange.announced()) return false;
                        // Told to stop: the rest stays queued without an attempt each.
                        return !env.cancellation.isCancelled();
                    },
                    [&](std::size_t i) {
                        const auto& [ordinal, entry] = toSend[i];
                        FreezePlan::Outcome outcome = FreezePlan::Outcome::notCounted();
                        try {
                            outcome = transfer->send(entry, manifestID, ordinal);
                        } catch (const EntryNotRecordedError&) {
                            // The entry stays queued with its upload session; the server answers it as held next time.
                            env.log.emit("entry.not_recorded", {{"manifest", CollectorLogValue::id(manifestID)},
                                                                {"ordinal", CollectorLogValue::count(ordinal)}});
                            const std::lock_guard held(tallyMutex);
                            tally.notRecorded = true;
                            ++tally.leftQueued;
                            return;
                        }
                        const bool verified = outcome.outcomeCase() == FreezePlan::Outcome::Case::verified;
                        env.log.emit("entry.transfer", {{"manifest", CollectorLogValue::id(manifestID)},
                                                        {"ordinal", CollectorLogValue::count(ordinal)},
                                                        {"verified", CollectorLogValue::count(verified ? 1 : 0)}});
                        // Sent is what the server verified: bytes that went out
                        // unanswered (a stop, a passing failure) are not.
                        if (verified && progress && progress->sent) progress->sent(entry.size.value_or(0));
                        const bool left = outcome.outcomeCase() == FreezePlan::Outcome::Case::notCounted;
                        // Sent whole, its completion unanswered: not "not sent".
                        const bool unconfirmed = left && transfer->completionSent(entry.entryId);
                        if (unconfirmed && progress && progress->unconfirmed) progress->unconfirmed();
                        const std::lock_guard held(tallyMutex);
                        // Not counted: a passing failure, and the entry stays queued.
                        if (left) ++tally.leftQueued;
                        if (unconfirmed) ++tally.unconfirmed;
                        if (verified) ++tally.verified;
                        // The server said at completion that it holds the content already.
                        if (outcome.outcomeCase() == FreezePlan::Outcome::Case::held) ++tally.held;
                    });
                if (taken < toSend.size()) {
                    stopped = true;
                    if (!tally.revoked)
                        tally.leftQueued += static_cast<std::int64_t>((toSend.size() - taken) + (listed.size() - from - batch));
                }
            }
        }
    } catch (...) {
        logCaught(env.log, "entry.transfer_failed");
    }
}

PassOutcome sendManifest(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report,
                         const std::string& walkID, const PauseFlags& flags,
                         const std::optional<std::string>& commandID, const std::optional<LiveFreezeRequest>& live) {
    // What the pass found before its walk is kept.
    std::vector<std::string> notCollected = std::move(report.kindsNotCollected);
    report = PassReport{};
    report.kindsNotCollected = std::move(notCollected);
    report.sending = true;
    const auto builder = builderFor(env, scope);
    StoredWalk stored(*env.store, walkID);
    ManifestBuilder::PartPlan plan;
    std::vector<ManifestEntry> selected;
    if (live) {
        if (!builder) {
            env.log.emit("manifest.too_large");
            return PassOutcome::stopped;
        }
        // A live freeze walks only the folders of its hits: small enough to select from whole.
        std::vector<ManifestEntry> entries;
        try {
            entries = env.store->walkEntries(walkID);
        } catch (...) {
            logCaught(env.log, "walk.entries_unread");
        }
        selected = LiveQueryFreeze::select(live->hits, entries);
        plan.entries = static_cast<std::int64_t>(entries.size());
        for (std::size_t i = 0; i < selected.size(); ++i) selected[i].ordinal = static_cast<std::int64_t>(i);
        env.log.emit("live_freeze.selected",
                     {{"hits", CollectorLogValue::count(static_cast<std::int64_t>(live->hits.size()))},
                      {"entries", CollectorLogValue::count(static_cast<std::int64_t>(selected.size()))}});
        // One part, even an empty one: the server learns what the search froze.
        plan.parts.emplace_back();
    } else {
        try {
            if (!builder) throw std::logic_error("no manifest builder");
            plan = stored.plan(*builder);
        } catch (...) {
            std::int64_t walked = 0;
            carryOn(env.log, "walk.count_unread", [&] { walked = env.store->walkEntryCount(walkID); });
            env.log.emit("manifest.too_large");
            sayStillToSend(env, report,
                           "This walk of " + items(walked) +
                               " could not be put into manifest parts the firm's server takes; nothing of it was "
                               "sent.");
            return PassOutcome::stopped;
        }
    }
    const std::set<Tier> allowed = allowedTiersNow(env, flags);
    TransferTally tally;
    const auto partCount = static_cast<std::int64_t>(plan.parts.size());
    PartSource source;
    if (live) {
        source.each = [&](std::int64_t, const std::function<void(const ManifestEntry&)>& visit) {
            for (const ManifestEntry& entry : selected) visit(entry);
        };
        source.at = [&](std::int64_t, std::span<const std::int64_t> ordinals, const EntryVisit& visit) {
            for (const std::int64_t ordinal : ordinals)
                if (ordinal >= 0 && ordinal < static_cast<std::int64_t>(selected.size()))
                    visit(ordinal, selected[static_cast<std::size_t>(ordinal)]);
        };
    } else {
        source = storedParts(stored, plan);
    }
    const SendProgress progress =
        sendParts(env,
                  PartsToSend{.transfer = scope.entryTransfer.get(),
                              .builder = *builder,
                              .walkID = walkID,
                              .count = partCount,
                              .source = source,
                              .first = live ? 0 : firstUnsentPart(env, walkID),
                              .commandID = commandID,
                              .allowed = allowed,
                              .liveQueryID = live ? std::optional<std::string>(live->liveQueryID) : std::nullopt},
                  tally);
    report.partsTotal = partCount;
    report.partsSent = progress.accepted;
    report.walkSent = progress.stop == Stop::none;
    report.waitingForTier = tally.waiting;
    report.leftQueued = tally.leftQueued;
    report.unconfirmed = tally.unconfirmed;
    // Also when the revocation cut the uploads in flight short: nothing more
    // is said of this walk, least of all that a next run sends it.
    if (progress.stop == Stop::revoked || revokedNow(env)) {
        report.revoked = true;
        return PassOutcome::revoked;
    }
    // Nothing more is sent or said: the program ends on it.
    if (progress.stop == Stop::identityMismatch) return PassOutcome::identityMismatch;
    if (progress.stop == Stop::chainElsewhere) return PassOutcome::chainElsewhere;
    if (progress.stop != Stop::none) {
        report.walksNotFrozen = walksNotFrozen(env);
        reportShortfall(env, report, FreezeTally{}, walkID, progress.why);
        return passOutcome(progress.stop);
    }

    // What the firm already held was not sent again: said apart, so that a
    // walk of unchanged items does not read as one that sent nothing.
    env.output.printLine("Walked " + items(plan.entries) + " in " + std::to_string(partCount) + " manifest part(s); " +
                         std::to_string(tally.verified) + " sent and verified by the server" +
                         (tally.held > 0 ? ", " + std::to_string(tally.held) + " already held by the firm." : "."));
    // What the walk left out and why, from all of its entries (those never
    // declared or sent included), so a short count is never read as complete.
    try {
        for (const std::string& line : walkLeftOut(*env.store, walkID).lines()) env.output.printLine(line);
    } catch (...) {
        env.log.emit("walk.left_out_unread");
    }
    if (const std::string line = notCollectedLine(report.kindsNotCollected); !line.empty())
        env.output.printLine(line);
    if (tally.waiting > 0) {
        const std::string line = std::to_string(tally.waiting) +
                                 (tally.waiting == 1 ? " needed item waits" : " needed items wait") +
                                 " for power, network or temperature to allow their tier; no freeze was requested "
                                 "yet.";
        report.stillToSend.push_back(line);
        env.output.printLine(line);
    }
    FreezeTally freezes;
    if (tally.waiting == 0) {
        if (revokedNow(env)) {
            env.log.emit("pass.revoked");
            report.revoked = true;
            return PassOutcome::revoked;
        }
        freezes = requestFreezes(env);
        if (freezes.revoked) {
            report.revoked = true;
            return PassOutcome::revoked;
        }
    }
    report.walkFrozen = !freezes.refused.contains(walkID) &&
                        (freezes.requested.contains(walkID) || walkFreezeRequested(env, walkID));
    report.walksNotFrozen = walksNotFrozen(env);
    reportShortfall(env, report, freezes, walkID, progress.why);
    return PassOutcome::finished;
}

PassOutcome resumeUnsentWalks(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report,
                              const PauseFlags& flags) {
    const auto builder = builderFor(env, scope);
    if (!builder) return PassOutcome::finished;
    for (const auto& walkID : walksWithUnsentParts(env)) {
        StoredWalk stored(*env.store, walkID);
        ManifestBuilder::PartPlan plan;
        try {
            plan = stored.plan(*builder);
        } catch (...) {
            logCaught(env.log, "walk.plan_failed");
            continue;  // reported when the walk was first sent
        }
        const auto partCount = static_cast<std::int64_t>(plan.parts.size());
        std::optional<std::string> commandID;
        carryOn(env.log, "walk.times_unread", [&] {
            if (const auto record = env.store->walk(walkID)) commandID = record->commandID;
        });
        TransferTally tally;
        const SendProgress progress = sendParts(
            env,
            PartsToSend{.transfer = scope.entryTransfer.get(),
                        .builder = *builder,
                        .walkID = walkID,
                        .count = partCount,
                        .source = storedParts(stored, plan),
                        .first = firstUnsentPart(env, walkID),
                        .commandID = commandID,
                        .allowed = allowedTiersNow(env, flags),
                        .liveQueryID = std::nullopt},
            tally);
        if (progress.stop == Stop::revoked) {
            report = PassReport{};
            report.revoked = true;
            return PassOutcome::revoked;
        }
        if (progress.stop == Stop::identityMismatch) return PassOutcome::identityMismatch;
        if (progress.stop == Stop::chainElsewhere) return PassOutcome::chainElsewhere;
        if (progress.stop == Stop::stopped && revokedNow(env)) {
            report = PassReport{};
            report.revoked = true;
            return PassOutcome::revoked;
        }
        // Set aside for the firm's new scope, with no part left waiting for its
        // answer: the rest is never sent, so nothing is said of it.
        bool setAside = false;
        carryOn(env.log, "walk.set_aside_unread",
                [&] { setAside = env.store->walkSetAside(walkID) && !env.store->pendingPart(walkID); });
        if (progress.stop == Stop::stopped && env.scopeChange.announced()) {
            report = PassReport{};
            report.walksNotFrozen = walksNotFrozen(env);
            return PassOutcome::stopped;
        }
        if (progress.stop == Stop::stopped && setAside && !env.cancellation.isCancelled()) continue;
        if (progress.stop == Stop::stopped) {
            report = PassReport{};
            report.sending = true;
            report.partsSent = progress.accepted;
            report.partsTotal = partCount;
            report.walksNotFrozen = walksNotFrozen(env);
            report.stillToSend.push_back("An earlier walk could not be sent completely.");
            env.output.writeError("An earlier walk could not be sent completely (" +
                                  std::to_string(progress.accepted) + " of " + std::to_string(partCount) +
                                  " manifest part(s) reached the firm's server) because " + progress.why +
                                  "; it is sent again on the next run, before any new walk.");
            return PassOutcome::stopped;
        }
        // What it sent of the earlier walk is said, apart from the new walk's own.
        if (progress.accepted > 0 || tally.verified > 0 || tally.held > 0)
            env.output.printLine("The rest of an earlier walk was sent: " + std::to_string(progress.accepted) +
                                 " manifest part(s); " + std::to_string(tally.verified) +
                                 " sent and verified by the server" +
                                 (tally.held > 0 ? ", " + std::to_string(tally.held) + " already held by the firm."
                                                 : "."));
        for (const std::string& line :
             leftQueuedLines(tally.leftQueued, tally.unconfirmed, cutShortBecause(env)))
            env.output.writeError(line);
    }
    return PassOutcome::finished;
}

}  // namespace orvo::pass
