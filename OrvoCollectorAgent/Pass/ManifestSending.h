#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorKit/Live/LiveRecords.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/Tier.h"
#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/PassOutcome.h"
#include "OrvoCollectorAgent/Pass/PassReport.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::pass {

// A live-query freeze: the query and the hits its answer sent.
struct LiveFreezeRequest {
    std::string liveQueryID;
    std::vector<LiveIndexHit> hits;
};

// What the pass settled and what waits for its tier.
struct TransferTally {
    std::int64_t verified = 0;    // entries the server verified on upload
    std::int64_t held = 0;        // entries the server said it already held, when it took their part or at completion
    std::int64_t waiting = 0;     // needed entries whose tier may not move now
    std::int64_t leftQueued = 0;  // needed entries that met a passing failure and stay queued
    std::int64_t unconfirmed = 0; // of those, entries whose completion was sent and not answered
    bool revoked = false;         // the device was revoked before an upload; the rest was not tried
    bool notRecorded = false;     // the store refused an upload's outcome; the rest was not tried
};

// The rest of a pass after its walk: splits the walk's entries into parts
// (read back from the store a batch at a time, a part's entries when it is
// built, never the whole walk), sends
// each one signed and chained, applies the server's dispositions, uploads the
// needed entries whose tier may move, prints the summary and asks for the
// freeze when nothing waits. A walk whose earlier sending stopped goes on at
// its first part the server has not taken. `flags` are the pause flags the
// pass read first. For a live-query freeze the one part holds the entries
// that are the hits, with what derives from them. Never throws.
PassOutcome sendManifest(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report, const std::string& walkID,
                        const PauseFlags& flags, const std::optional<std::string>& commandID,
                        const std::optional<LiveFreezeRequest>& live = std::nullopt);

// Sends the remaining parts of completed walks whose sending stopped early
// (oldest first), without summary lines. Live-query freezes are not resumed:
// their hits belong to the command that asked for them. Finished: nothing is
// left unsent; otherwise how a walk's sending stopped again (then `report`
// says so). Never throws.
PassOutcome resumeUnsentWalks(const PassEnvironment& env, const ScopeSetup& scope, PassReport& report,
                              const PauseFlags& flags);

// What a pass says of its needed items left queued (`leftQueued`, of which
// `unconfirmed` were sent whole and their completion not answered): those
// not sent, and why (`cancelledBecause`: why the run ended early; none: the
// server could not be reached or asked to wait). Items whose completion is
// unconfirmed are never said as not sent; after a stop the program says them.
std::vector<std::string> leftQueuedLines(std::int64_t leftQueued, std::int64_t unconfirmed,
                                         const std::optional<std::string>& cancelledBecause);

// Hears of one entry of a part with its ordinal.
using EntryVisit = std::function<void(std::int64_t ordinal, const ManifestEntry& entry)>;
// Reads entries of an accepted part by their ordinals: hands `visit` each
// ordinal asked that the part holds, with its entry, in the order asked (a
// repeated ordinal each time). Asked a batch of ordinals at a time.
using PartEntryReader = std::function<void(std::span<const std::int64_t> ordinals, const EntryVisit& visit)>;

// The transfer step for the needed ordinals of an accepted part, tier by tier
// and in the order listed within a tier, up to env.uploadsInFlight at once,
// through `transfer` (none: nothing moves); ordinals `read` does not hand on
// stay queued and count in `tally.leftQueued`. The entries are read a batch at a time, never all at once.
// Returns once every upload it started is settled. Never throws.
void transferNeeded(const PassEnvironment& env, const EntryTransfer* transfer, const PartEntryReader& read,
                    const std::vector<std::int64_t>& needed, const std::string& manifestID,
                    const std::set<Tier>& allowed, TransferTally& tally) noexcept;

}  // namespace orvo::pass
