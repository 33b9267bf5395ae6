/*
 * Builds the heartbeat body from the pause flags, the store's counts and the caller's context. The
 * flags and the pending signed state change are read first. If the custodian has paused, the short
 * paused body is returned at once, and the queue, index and acknowledgements are never read.
 * Otherwise the backlog per tier, entry count, last walk, unsent acknowledgements and counters are
 * each read in a separate store call. The state and activity strings are then derived from the
 * flags. The acknowledgements included are the unsent ones, which the exchange marks as sent only
 * after the server answers.
 */
#include "OrvoCollectorAgent/Heartbeat/HeartbeatComposer.h"

#include <map>
#include <string>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

// A missing value becomes JSON null rather than being left out, so "version" and "pending_version"
// are always present.
JSONValue optionalInt(const std::optional<std::int64_t>& value) {
    return value ? JSONValue(*value) : JSONValue::null();
}

}  // namespace

HeartbeatBody HeartbeatComposer::compose(const std::shared_ptr<CollectorStore>& store, const HeartbeatContext& context,
                                         std::chrono::system_clock::time_point now) {
    const PauseController pause(store);
    const PauseFlags flags = pause.flags();
    std::optional<SignedObject> stateChange = pause.pendingStateChange();
    std::string sentAt = RFC3339::string(now);
    // Unsent acknowledgements are not sent in this form; they wait for a later beat made when the
    // custodian is not paused.
    if (flags.custodianPaused) return HeartbeatBody::paused(context.deviceID, std::move(sentAt), context.tool, std::move(stateChange));

    std::map<Tier, CollectorStore::TierBacklog> backlog;
    {
        CollectorStore::Lock held(store->lock());
        // The items waiting for the firm, as status counts them: a walk cut
        // short counts none of its rows until it is resumed and completed.
        backlog = store->waitingItemsByTierLocked(held);
    }
    // The entry count is read under its own lock hold, so it and the backlog may reflect slightly
    // different moments of the store.
    std::int64_t entries;
    {
        CollectorStore::Lock held(store->lock());
        entries = store->entryCountLocked(held);
    }
    const CollectorStore::LastWalk kept = store->lastWalk();
    const std::optional<std::string>& lastWalkID = kept.walkID;
    // A completion time is kept only together with a walk ID, and `lastWalk` below needs both.
    const std::optional<std::string> lastWalkCompletedAt = lastWalkID ? kept.completedAt : std::nullopt;
    std::vector<CommandAck> acks = store->unsentAcks();
    const std::int64_t transportMismatch = store->transportMismatchCount();
    const std::int64_t outOfScope = store->outOfScopeDiscrepancyCount();

    // Revocation outranks a firm pause, so revoked and firm-paused together give "revoked". A
    // portal pause leaves the state "active" and changes only the activity.
    std::string state = flags.revoked ? "revoked" : flags.firmPaused ? "paused_by_firm" : "active";
    // For example, with a portal pause in force and context activity "walking", the beat reports
    // "idle".
    std::string activity = flags.firmPaused || flags.portalPaused ? "idle" : context.activity;

    JSONObject scope;
    scope.set("version", optionalInt(context.scopeVersion));
    scope.set("pending_version", optionalInt(context.pendingScopeVersion));

    JSONObject queue;
    // Every tier gets an entry; a tier missing from the backlog reports zero items and zero bytes
    // from the default `TierBacklog`.
    for (Tier tier : allTiers) {
        const auto found = backlog.find(tier);
        const CollectorStore::TierBacklog counts = found == backlog.end() ? CollectorStore::TierBacklog{} : found->second;
        queue.set(std::string(text(tier)), JSONValue(JSONObject{{"items", counts.count}, {"bytes", counts.bytes}}));
    }

    JSONObject index;
    index.set("items", entries);
    if (context.indexFreshAsOf) index.set("fresh_as_of", *context.indexFreshAsOf);

    std::optional<JSONValue> lastWalk;
    if (lastWalkID && lastWalkCompletedAt)
        lastWalk = JSONValue(JSONObject{{"walk_id", *lastWalkID}, {"completed_at", *lastWalkCompletedAt}});

    std::optional<std::map<std::string, std::string>> permissions;
    // An empty permission map leaves "permissions" out entirely rather than sending an empty
    // object.
    if (!context.permissions.empty()) {
        permissions.emplace();
        for (const auto& [identifier, status] : context.permissions) (*permissions)[identifier] = std::string(text(status));
    }

    std::map<std::string, std::int64_t> counters{{"transport_mismatch", transportMismatch},
                                                 {"out_of_scope_discrepancy", outOfScope}};
    std::optional<std::vector<CommandAck>> commandAcks;
    // An empty list leaves the member out.
    if (!acks.empty()) commandAcks = std::move(acks);

    return HeartbeatBody{.deviceId = context.deviceID,
                         .sentAt = std::move(sentAt),
                         .tool = context.tool,
                         .state = std::move(state),
                         .stateChange = std::move(stateChange),
                         .activity = std::move(activity),
                         .exclusionsVersion = std::string(HardExclusions::version),
                         .scope = JSONValue(std::move(scope)),
                         .queue = JSONValue(std::move(queue)),
                         .index = JSONValue(std::move(index)),
                         .lastWalk = std::move(lastWalk),
                         .power = context.power,
                         .network = context.network,
                         .permissions = std::move(permissions),
                         .counters = std::move(counters),
                         .commandAcks = std::move(commandAcks)};
}

}  // namespace orvo
