/*
 * Turns the commands in a heartbeat answer into store changes, acknowledgements and agent actions.
 * `process` hands each command in order to `processOne`. `processOne` first skips any command
 * whose ID already has an acknowledgement. It then sorts the command by type: custodian resume
 * names are refused, "revoke" marks the store revoked, unknown types are refused, and work types
 * are held back while the custodian holds collection. The remaining commands are applied through
 * `PauseController` or `CollectorPolicy`, or queued as pending work. Each store access, and each
 * acknowledgement, takes and releases the store's lock on its own.
 */
#include "OrvoCollectorAgent/Heartbeat/CommandProcessor.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

// These names are refused with "custodian_pause_absolute" before any other check, so none of them
// can lift the custodian's pause.
constexpr std::array<std::string_view, 5> custodianResumeTypes{"resume", "resume_by_custodian", "custodian_resume",
                                                               "unpause", "resume_all"};
// Only these types are queued as pending actions, and only these wait while the custodian holds
// collection.
constexpr std::array<std::string_view, 4> workTypes{"walk", "snapshot", "scope", "rotate"};

template <std::size_t N>
bool isOneOf(const std::string& type, const std::array<std::string_view, N>& types) {
    // Exact, case-sensitive comparison of the command type against each listed name.
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Parameters the strict parser would refuse (integers beyond +-(2^53-1))
// could not be read back from the store; such a command is refused now
// rather than lost or half applied later.
bool strictlyReadable(const std::optional<JSONValue>& params) {
    // Absent parameters have nothing to read back, so they pass.
    if (!params) return true;
    try {
        // The parsed result is thrown away: only whether a JCSError is raised matters. Any other
        // exception passes through to the caller.
        JCS::strictValue(*params);
        return true;
    } catch (const JCSError&) {
        return false;
    }
}

}  // namespace

CommandProcessor::CommandProcessor(std::shared_ptr<CollectorStore> store, Clock now)
    : store_(std::move(store)), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::optional<std::string> CommandProcessor::portalPauseID(const std::optional<JSONValue>& params) {
    const JSONValue* id = params ? params->member("portal_pause_id") : nullptr;
    if (!id) return std::nullopt;
    // An integer becomes its decimal text, so the integer 42 and the string "42" yield the same
    // identifier.
    if (const std::int64_t* n = id->ifInt()) return std::to_string(*n);
    // An empty string or any other JSON kind yields none, which both portal commands refuse as
    // "malformed_params".
    if (const std::string* s = id->ifString(); s && !s->empty()) return *s;
    return std::nullopt;
}

void CommandProcessor::acknowledge(const std::string& commandID, const std::string& result,
                                   const std::optional<std::string>& detail) const {
    CollectorStore::Lock held(store_->lock());
    store_->recordAckLocked(held, CommandAck(commandID, result, detail));
}

std::vector<AgentAction> CommandProcessor::process(const std::vector<CollectorCommand>& commands) const {
    std::vector<AgentAction> actions;
    // Commands that yield no action add nothing, so the result can be shorter than `commands`.
    for (const CollectorCommand& command : commands)
        if (auto action = processOne(command)) actions.push_back(std::move(*action));
    return actions;
}

std::optional<AgentAction> CommandProcessor::processOne(const CollectorCommand& command) const {
    const std::string& id = command.commandId;
    const std::string& type = command.type;
    {
        CollectorStore::Lock held(store_->lock());
        // A repeated ID is skipped, whether it comes later in the same batch or in a later
        // delivery, because the first run already wrote its acknowledgement.
        if (store_->ackLocked(held, id)) return std::nullopt;  // carried out before
    }
    const PauseController pause(store_);
    // The flags are read once, and this snapshot decides the custodian hold check below.
    const PauseFlags flags = pause.flags();
    const std::string receivedAt = RFC3339::string(now_());

    // This check comes before "revoke" and before the unknown-type check, so these names are
    // always refused with this detail.
    if (isOneOf(type, custodianResumeTypes)) {
        acknowledge(id, "refused", "custodian_pause_absolute");
        return std::nullopt;
    }
    if (type == "revoke") {
        // The flag first: an acknowledgement "wiping" must never exist without it.
        store_->markRevoked();
        acknowledge(id, "wiping");
        return AgentAction::wipe();
    }

    const bool known = type == "pause_by_firm" || type == "pause_by_custodian_portal" ||
                       type == "resume_by_custodian_portal" || type == "resume_by_firm" || type == "policy" ||
                       isOneOf(type, workTypes);
    if (!known) {
        acknowledge(id, "refused", "unknown_command");
        return std::nullopt;
    }
    const bool work = isOneOf(type, workTypes);
    // While the custodian holds collection a work command is left for a later delivery.
    if (work && flags.heldByCustodian()) return std::nullopt;
    // The strict check runs before any state command writes to the store.
    if (!strictlyReadable(command.params)) {
        acknowledge(id, "refused", type == "policy" ? "malformed_policy" : "malformed_params");
        return std::nullopt;
    }

    if (type == "pause_by_firm") {
        const JSONValue* reason = command.params ? command.params->member("reason") : nullptr;
        // A missing or non-string reason still pauses, just without a reason.
        const std::string* text = reason ? reason->ifString() : nullptr;
        pause.setFirmPause(true, text ? std::optional<std::string>(*text) : std::nullopt);
        acknowledge(id, "done");
    } else if (type == "resume_by_firm") {
        pause.setFirmPause(false, std::nullopt);
        acknowledge(id, "done");
    } else if (type == "pause_by_custodian_portal") {
        const auto portalID = portalPauseID(command.params);
        if (!portalID) {
            acknowledge(id, "refused", "malformed_params");
        } else {
            pause.setPortalPause(*portalID);
            acknowledge(id, "done");
        }
    } else if (type == "resume_by_custodian_portal") {
        const auto portalID = portalPauseID(command.params);
        if (!portalID)
            acknowledge(id, "refused", "malformed_params");
        else if (pause.resumePortal(*portalID) == PauseController::PortalResume::mismatch)
            acknowledge(id, "refused", "portal_pause_mismatch");
        else
            acknowledge(id, "done");
    } else if (type == "policy") {
        // The current policy is loaded from the store and the parameters are applied to it. The
        // outcome is either refused with a reason or a new policy.
        const auto outcome = CollectorPolicy::load(*store_).apply(command.params);
        if (outcome.outcomeCase() == CollectorPolicy::Outcome::Case::refused) {
            acknowledge(id, "refused", outcome.reason());
        } else {
            // The policy is stored before the acknowledgement, so if this write throws the command
            // stays unacknowledged and runs again on redelivery.
            store_->setPolicyText(outcome.policy().canonicalText());
            acknowledge(id, "done");
        }
    } else {
        {
            CollectorStore::Lock held(store_->lock());
            // The queued action keeps the command ID, type, parameters and the time the command
            // was received.
            store_->enqueueActionLocked(held, id, type, command.params, receivedAt);
        }
        acknowledge(id, "done");
        // Only queued work and "revoke" return an action; every other path returns none.
        return AgentAction::queued(type);
    }
    return std::nullopt;
}

}  // namespace orvo
