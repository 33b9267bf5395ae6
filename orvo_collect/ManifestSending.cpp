/*
 * Sends a completed walk to the server as a chain of signed manifest parts, applies each accepted
 * part's dispositions to the local queue, transfers the needed items whose tier is allowed now,
 * and requests a freeze once nothing waits. sendManifest builds the parts, or one part for a live
 * search, and hands them to sendParts, which starts at the first part with no walk_parts row.
 * resumeUnsentWalks does the same for earlier completed walks that are still short of parts. The
 * manifest sequence number and the previous digest kept in the store's meta values chain the parts
 * across runs, so each accepted part writes them before the next part is built. A pass returns
 * false when the device is revoked, true when it stopped early, and an empty result when it ran
 * through.
 */
#include "orvo_collect/ManifestSending.h"

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Heartbeat/TransferScheduler.h"
#include "OrvoCollectorAgent/Index/LiveQueryFreeze.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "orvo_collect/QueueDriver.h"

namespace orvo::collect {

namespace {

// none: every part from the starting one was accepted; stopped: the pass ended early and its
// caller returns true; revoked: the server answered 401 device_revoked and the caller returns
// false.
enum class Stop { none, stopped, revoked };

std::string nowText(const CollectorRun& run) { return RFC3339::string(run.now()); }

// A missing key, text that is not an integer, or a failing store all give 0, so the next part gets
// sequence 1.
std::int64_t lastSequence(CollectorStore& store) {
    try {
        const auto text = store.metaValue(manifestSequenceKey);
        if (!text) return 0;
        return CollectorStore::parseInteger(*text).value_or(0);
    } catch (...) {
        return 0;
    }
}

// None when the key is missing or the store fails; the next part then carries no previous digest.
std::optional<std::string> lastDigest(CollectorStore& store) {
    try {
        return store.metaValue(manifestPreviousDigestKey);
    } catch (...) {
        return std::nullopt;
    }
}

// The first part of the walk the server has not taken with its dispositions
// applied: the lowest part number without a walk_parts row.
std::int64_t firstUnsentPart(CollectorStore& store, const std::string& walkID) {
    try {
        CollectorStore::Lock held(store.lock());
        // Counts the part numbers that run without a gap from 0: rows 0, 1 and 3 stop the loop at
        // 3 and give 2, so part 2 is sent again.
        std::int64_t next = 0;
        for (const auto& row : store.db().query("SELECT part FROM walk_parts WHERE walk_id = ? ORDER BY part",
                                                {SQLiteValue(walkID)})) {
            if (row.empty() || !row[0].ifInt() || *row[0].ifInt() != next) break;
            ++next;
        }
        return next;
    } catch (...) {
        // A store failure gives 0, so every part of the walk is sent from the start.
        return 0;
    }
}

// Completed walks that have no freeze request and fewer recorded parts than
// they were split into (or none at all), oldest first.
std::vector<std::string> walksWithUnsentParts(CollectorStore& store) {
    std::vector<std::string> ids;
    try {
        CollectorStore::Lock held(store.lock());
        // COALESCE makes a walk with no recorded parts count as split into one part, so 0 < 1
        // selects it; a walk whose recorded count reaches its largest of_parts is left out.
        for (const auto& row : store.db().query(
                 "SELECT w.walk_id FROM walks w\n"
                 "WHERE w.completed_at IS NOT NULL\n"
                 "  AND w.walk_id NOT IN (SELECT walk_id FROM walk_freezes)\n"
                 "  AND w.kind <> 'live_query_freeze'\n"
                 "  AND (SELECT COUNT(*) FROM walk_parts p WHERE p.walk_id = w.walk_id) <\n"
                 "      COALESCE((SELECT MAX(p.of_parts) FROM walk_parts p WHERE p.walk_id = w.walk_id), 1)\n"
                 "ORDER BY w.started_at, w.rowid",
                 {}))
            if (!row.empty())
                if (const auto* id = row[0].ifText()) ids.push_back(*id);
    } catch (...) {
    }
    return ids;
}

struct WalkTimes {
    std::string startedAt;
    std::string completedAt;
};

// If the walk record cannot be read, both times are the current time; a walk with no completedAt
// also gets the current time for it.
WalkTimes walkTimes(CollectorRun& run, const std::string& walkID) {
    std::optional<CollectorStore::WalkRecord> record;
    try {
        record = run.store->walk(walkID);
    } catch (...) {
    }
    WalkTimes times;
    times.startedAt = record ? record->startedAt : nowText(run);
    times.completedAt = record && record->completedAt ? *record->completedAt : nowText(run);
    return times;
}

// Store failures are swallowed: the entry keeps its old state, but the caller still adds the
// outcome to the tally.
void settle(CollectorRun& run, const ManifestEntry& entry, EntryState to, std::optional<NotFrozenReason> reason) {
    try {
        run.store->transition(entry.entryId, to, reason, std::nullopt, std::nullopt, nowText(run));
    } catch (...) {
    }
}

// Ordinals outside the entries are skipped: with 3 entries, ordinals {0, 5, -1} call f only for
// entry 0.
template <class F>
void eachOrdinal(const std::vector<std::int64_t>& ordinals, const std::vector<ManifestEntry>& entries, F&& f) {
    for (const auto ordinal : ordinals)
        if (ordinal >= 0 && ordinal < static_cast<std::int64_t>(entries.size()))
            f(entries[static_cast<std::size_t>(ordinal)], ordinal);
}

// Maps a failure to sign or send part `index`; throws CollectorExit for an
// identity mismatch.
Stop sendFailure(CollectorRun& run, std::int64_t index) {
    // Rethrows the exception now being handled, so this is only called from inside a catch block;
    // outside one, a bare throw ends the process.
    try {
        throw;
    } catch (const CollectorClientError& error) {
        if (error.errorCase() == CollectorClientError::Case::server) {
            // Other server refusals, other 409s included, are logged with their status and the
            // part index and stop the pass.
            if (error.status() == 409 && error.code() == "collector_identity_mismatch") {
                run.log.emit("manifest.identity_mismatch");
                run.term().fail(
                    "this Mac's home folder or account is not the one it enrolled with; nothing more was sent. "
                    "Ask the firm to revoke this device and enroll again.",
                    1);
            }
            if (error.status() == 401 && error.code() == "device_revoked") return Stop::revoked;
            run.log.emit("manifest.refused", {{"status", CollectorLogValue::status(error.status())},
                                              {"part", CollectorLogValue::count(index)}});
            return Stop::stopped;
        }
        // A client error that is not a server answer, such as a failed connection, is logged as
        // unreachable, the same as any other exception.
        run.log.emit("manifest.unreachable");
        return Stop::stopped;
    } catch (...) {
        run.log.emit("manifest.unreachable");
        return Stop::stopped;
    }
}

// Sends parts `first` … of the walk one after the other, applying each
// accepted part's dispositions before the next is built.
Stop sendParts(CollectorRun& run, const ManifestBuilder& builder, const std::string& walkID,
               const std::vector<std::vector<ManifestEntry>>& parts, std::int64_t first,
               const std::optional<std::string>& commandID, const std::set<Tier>& allowed, TransferTally& tally,
               const std::optional<std::string>& liveQueryID = std::nullopt) {
    CollectorStore& store = *run.store;
    const auto count = static_cast<std::int64_t>(parts.size());
    // No part is left to send, for example when every part of the walk is already recorded.
    if (first >= count) return Stop::none;
    const WalkTimes times = walkTimes(run, walkID);
    const std::int64_t last = lastSequence(store);
    std::optional<std::string> previous = lastDigest(store);

    for (std::int64_t i = first; i < count; ++i) {
        // Continues from the stored sequence: with a stored 7 and first = 2, part 2 gets 8 and
        // part 3 gets 9.
        const std::int64_t sequence = last + 1 + (i - first);
        // A live-search body is built by LiveQueryFreeze without a part index or count; an
        // ordinary part carries its index, the part count and a new UUIDv7 taken from the current
        // time.
        const ManifestBody body =
            liveQueryID ? LiveQueryFreeze::body(builder, *liveQueryID, parts[static_cast<std::size_t>(i)], walkID,
                                                times.startedAt, times.completedAt, sequence, previous)
                        : builder.part(i, count, parts[static_cast<std::size_t>(i)], walkID, times.startedAt,
                                       times.completedAt, sequence, previous, UUIDv7::string(run.now()));
        SignedObject signedBody;
        ManifestResponse response;
        // Signing and submitting share one catch, so a signing failure is mapped the same way as a
        // failed send.
        try {
            signedBody = CollectorSignature::sign(body, SigningPurpose::manifest, *run.signer(), nowText(run));
            response = run.client->submitManifest(signedBody);
        } catch (...) {
            return sendFailure(run, i);
        }
        // A reply that is not "accepted", or that names a digest other than the one signed, stops
        // the pass before the sequence and digest are stored, so the next pass reuses the same
        // sequence number.
        if (response.status != "accepted" || response.digest != signedBody.digest) {
            run.log.emit("manifest.mismatch");
            return Stop::stopped;
        }
        // Meta writes ignore failures; `previous` still advances in memory, so the later parts of
        // this pass chain onto this one.
        try {
            store.setMeta(manifestSequenceKey, std::to_string(sequence));
        } catch (...) {
        }
        try {
            store.setMeta(manifestPreviousDigestKey, signedBody.digest);
        } catch (...) {
        }
        previous = signedBody.digest;
        // An accepted part with no dispositions stops the pass after its sequence is stored but
        // before its walk_parts row is written, so a later pass sends this part again under a new
        // sequence.
        if (!response.dispositions) return Stop::stopped;
        const auto& dispositions = *response.dispositions;
        run.log.emit("manifest.accepted",
                     {{"manifest", CollectorLogValue::id(body.manifestId)},
                      {"needed", CollectorLogValue::count(static_cast<std::int64_t>(dispositions.needed.size()))},
                      {"held", CollectorLogValue::count(static_cast<std::int64_t>(dispositions.held.size()))}});

        const auto& entries = body.entries;
        // Each entry still in the hashed state becomes declared, with this manifest and its
        // position p in the part; entries in any other state are left as they are.
        for (std::size_t p = 0; p < entries.size(); ++p) {
            try {
                const auto item = store.queueItem(entries[p].entryId);
                if (item && item->state == EntryState::hashed)
                    store.transition(entries[p].entryId, EntryState::declared, std::nullopt, body.manifestId,
                                     static_cast<std::int64_t>(p), nowText(run));
            } catch (...) {
            }
        }
        // Held entries become verified. Out-of-scope and not-transferable entries become notFrozen
        // with that reason and are tallied as not counted. Needed entries are left to
        // transferNeeded below.
        eachOrdinal(dispositions.held, entries, [&](const ManifestEntry& entry, std::int64_t) {
            settle(run, entry, EntryState::verified, std::nullopt);
            tally.outcomes.emplace_back(entry, FreezePlan::Outcome::held());
        });
        eachOrdinal(dispositions.outOfScope, entries, [&](const ManifestEntry& entry, std::int64_t) {
            settle(run, entry, EntryState::notFrozen, NotFrozenReason::outOfScope);
            tally.outcomes.emplace_back(entry, FreezePlan::Outcome::notCounted());
        });
        eachOrdinal(dispositions.notTransferable, entries, [&](const ManifestEntry& entry, std::int64_t) {
            settle(run, entry, EntryState::notFrozen, NotFrozenReason::notTransferable);
            tally.outcomes.emplace_back(entry, FreezePlan::Outcome::notCounted());
        });
        try {
            // Records the part as taken before its needed items are transferred, so the part
            // counts as sent even if those transfers do not finish.
            store.recordWalkPart(walkID, i, count, body.manifestId, commandID);
        } catch (...) {
        }
        transferNeeded(run, entries, dispositions.needed, body.manifestId, allowed, tally);

        // Staging is released for every entry of the part, whatever its disposition; the log gives
        // the number of files released.
        std::vector<std::string> ids;
        ids.reserve(entries.size());
        for (const auto& entry : entries) ids.push_back(entry.entryId);
        const std::size_t released = StagingJanitor(run.stagingFolder).release(ids, store);
        run.log.emit("staging.released", {{"part", CollectorLogValue::count(i)},
                                          {"files", CollectorLogValue::count(static_cast<std::int64_t>(released))}});
    }
    return Stop::none;
}

// A copy of the run's builder with the run's current device ID; none when the run has no builder.
std::optional<ManifestBuilder> builderFor(const CollectorRun& run) {
    if (!run.manifestBuilder) return std::nullopt;
    ManifestBuilder builder = *run.manifestBuilder;
    builder.deviceID = run.deviceID();
    return builder;
}

PassResult passResult(Stop stop) {
    if (stop == Stop::revoked) return false;
    return true;
}

}  // namespace

// If the policy cannot be loaded, the default policy is used; if the run has no conditions source,
// a default-constructed DeviceConditions is used.
std::set<Tier> allowedTiersNow(CollectorRun& run, const PauseFlags& flags) {
    CollectorPolicy policy;
    try {
        policy = CollectorPolicy::load(*run.store);
    } catch (...) {
        policy = CollectorPolicy::defaultPolicy();
    }
    const DeviceConditions conditions = run.conditions ? run.conditions->current() : DeviceConditions{};
    return TransferScheduler::allowedTiers(conditions, policy, flags);
}

void transferNeeded(CollectorRun& run, const std::vector<ManifestEntry>& bodyEntries,
                    const std::vector<std::int64_t>& needed, const std::string& manifestID,
                    const std::set<Tier>& allowed, TransferTally& tally) noexcept {
    try {
        eachOrdinal(needed, bodyEntries, [&](const ManifestEntry& entry, std::int64_t ordinal) {
            if (entry.size && *entry.size == 0) {
                // Nothing to send: the server verifies an empty item by its declaration.
                settle(run, entry, EntryState::verified, std::nullopt);
                tally.outcomes.emplace_back(entry, FreezePlan::Outcome::held());
            } else if (allowed.contains(entry.tier) && run.entryTransfer) {
                const auto outcome = run.entryTransfer->send(entry, manifestID, ordinal);
                const bool verified = outcome.outcomeCase() == FreezePlan::Outcome::Case::verified;
                run.log.emit("entry.transfer", {{"manifest", CollectorLogValue::id(manifestID)},
                                                {"ordinal", CollectorLogValue::count(ordinal)},
                                                {"verified", CollectorLogValue::count(verified ? 1 : 0)}});
                tally.outcomes.emplace_back(entry, outcome);
            } else {
                ++tally.waiting;
            }
        });
    } catch (...) {
    }
}

PassResult sendManifest(CollectorRun& run, const std::string& walkID, const std::vector<ManifestEntry>& entries,
                        const PauseFlags& flags, const std::optional<std::string>& commandID,
                        const std::optional<LiveFreezeRequest>& live) {
    const auto builder = builderFor(run);
    std::vector<std::vector<ManifestEntry>> parts;
    if (live) {
        // With no builder, a live search is reported as too large, the same way a failed build is,
        // and the pass returns true.
        if (!builder) {
            run.log.emit("manifest.too_large");
            return true;
        }
        std::vector<ManifestEntry> selected = LiveQueryFreeze::select(live->hits, entries);
        // Ordinals are renumbered to positions in this single part, so the server's dispositions
        // refer to them: selected entries 4 and 9 become 0 and 1.
        for (std::size_t i = 0; i < selected.size(); ++i) selected[i].ordinal = static_cast<std::int64_t>(i);
        run.log.emit("live_freeze.selected",
                     {{"hits", CollectorLogValue::count(static_cast<std::int64_t>(live->hits.size()))},
                      {"entries", CollectorLogValue::count(static_cast<std::int64_t>(selected.size()))}});
        // One part, even an empty one: the server learns what the search froze.
        parts.push_back(std::move(selected));
    } else {
        try {
            // A missing builder and a build that throws are both logged as manifest.too_large and
            // end the pass with true.
            if (!builder) throw std::logic_error("no manifest builder");
            parts = builder->build(entries);
        } catch (...) {
            run.log.emit("manifest.too_large");
            return true;
        }
    }
    const std::set<Tier> allowed = allowedTiersNow(run, flags);
    TransferTally tally;
    // A live search always sends its single part from 0; an ordinary walk continues after the
    // parts already recorded.
    const Stop stop = sendParts(run, *builder, walkID, parts, live ? 0 : firstUnsentPart(*run.store, walkID),
                                commandID, allowed, tally,
                                live ? std::optional<std::string>(live->liveQueryID) : std::nullopt);
    // A stopped or revoked pass prints no summary and requests no freeze.
    if (stop != Stop::none) return passResult(stop);

    // Counts only the transfers this pass verified; held and empty items are not included.
    std::int64_t verified = 0;
    for (const auto& [entry, outcome] : tally.outcomes)
        if (outcome.outcomeCase() == FreezePlan::Outcome::Case::verified) ++verified;
    run.term().printLine("Walked " + std::to_string(entries.size()) + " items in " + std::to_string(parts.size()) +
                         " manifest part(s); " + std::to_string(verified) + " sent and verified by the server.");
    // While any needed item waits for its tier, no freeze is requested, and the result is empty,
    // as it is for a completed pass.
    if (tally.waiting > 0) {
        run.term().printLine(std::to_string(tally.waiting) +
                             " needed items wait for power, network or temperature to allow their tier; no freeze "
                             "was requested yet.");
        return std::nullopt;
    }
    // Asks for every walk the store reports ready to freeze, not only this one.
    requestFreeze(run);
    return std::nullopt;
}

// Each earlier walk is rebuilt from its stored entries and sent from its first unrecorded part;
// the first revoked or stopped walk ends the loop. Tallies are discarded here, so no summary is
// printed and no freeze is requested.
PassResult resumeUnsentWalks(CollectorRun& run, const PauseFlags& flags) {
    const auto builder = builderFor(run);
    if (!builder) return std::nullopt;
    for (const auto& walkID : walksWithUnsentParts(*run.store)) {
        std::vector<std::vector<ManifestEntry>> parts;
        try {
            parts = builder->build(run.store->walkEntries(walkID));
        } catch (...) {
            continue;  // reported when the walk was first sent
        }
        std::optional<std::string> commandID;
        try {
            // The walk's stored command ID goes with the parts recorded now, the same as with the
            // parts recorded earlier.
            if (const auto record = run.store->walk(walkID)) commandID = record->commandID;
        } catch (...) {
        }
        TransferTally tally;
        const Stop stop = sendParts(run, *builder, walkID, parts, firstUnsentPart(*run.store, walkID), commandID,
                                    allowedTiersNow(run, flags), tally);
        if (stop == Stop::revoked) return false;
        if (stop == Stop::stopped) return true;
    }
    return std::nullopt;
}

}  // namespace orvo::collect
