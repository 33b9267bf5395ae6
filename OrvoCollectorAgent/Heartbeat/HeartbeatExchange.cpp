/*
 * Runs one heartbeat: compose the body, send it, then apply the answer. The public `run` calls the
 * private one with `retried` false. A server refusal goes to `refused`, which handles revocation.
 * For a stale or skewed state change, `refused` signs the record again and calls `run` with
 * `retried` true, so the retry path runs at most once. Applying an answer records the server clock
 * offset, reconciles the sent state change, marks the sent acknowledgements and processes the
 * commands through `CommandProcessor`. Every failure is caught and becomes a `failed` result.
 */
#include "OrvoCollectorAgent/Heartbeat/HeartbeatExchange.h"

#include <algorithm>

#include "OrvoCollectorAgent/Heartbeat/CommandProcessor.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatComposer.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/InternetDateTime.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"

namespace orvo {

HeartbeatExchange::HeartbeatExchange(std::shared_ptr<CollectorStore> store, std::shared_ptr<CollectorClient> client,
                                     CollectorLog log, std::shared_ptr<const CollectorSigner> signer)
    : store_(std::move(store)), client_(std::move(client)), log_(std::move(log)), signer_(std::move(signer)) {}

std::int64_t HeartbeatExchange::nextIntervalSeconds(const std::optional<std::int64_t>& nextHeartbeatS) noexcept {
    if (!nextHeartbeatS) return defaultIntervalSeconds;
    // For example, 10 becomes 60, 7200 becomes 3600, and 120 stays 120.
    return std::clamp(*nextHeartbeatS, minimumIntervalSeconds, maximumIntervalSeconds);
}

std::int64_t HeartbeatExchange::serverClockOffset() const noexcept {
    try {
        // Any read failure is logged and gives 0, so re-signing falls back to the local clock.
        return store_->serverClockOffset();
    } catch (...) {
        logCaught(log_, "heartbeat.clock_offset_unreadable");
        return 0;
    }
}

void HeartbeatExchange::recordServerTime(const std::optional<std::string>& serverTime,
                                         std::chrono::system_clock::time_point now) const noexcept {
    // A missing or unparseable server time leaves the stored offset unchanged.
    if (!serverTime) return;
    const auto parsed = InternetDateTime::parse(*serverTime);
    if (!parsed) return;
    // The offset is the server's time minus ours: a server at 12:00:05 and a local clock at
    // 12:00:00 store +5.
    const std::int64_t offset = parsed->roundedSecondsSince(InternetDateTime::from(now));
    try {
        store_->setServerClockOffset(offset);
    } catch (...) {
        // The offset only helps a later re-signing; the beat itself went well.
        logCaught(log_, "heartbeat.clock_offset_not_saved");
    }
}

HeartbeatExchange::Result HeartbeatExchange::run(const HeartbeatContext& context,
                                                 std::chrono::system_clock::time_point now) const {
    return run(context, now, false);
}

HeartbeatExchange::Result HeartbeatExchange::run(const HeartbeatContext& context,
                                                 std::chrono::system_clock::time_point now, bool retried) const {
    std::optional<HeartbeatBody> body;
    try {
        // If composing fails, nothing is sent.
        body.emplace(HeartbeatComposer::compose(store_, context, now));
    } catch (...) {
        log_.emit("heartbeat.compose_failed");
        return Result::failed(std::nullopt);
    }

    std::optional<HeartbeatResponse> answer;
    try {
        answer = client_->sendHeartbeat(*body);
    } catch (const CollectorClientError& error) {
        // Only errors the server answered go to `refused`; transport failures are `failed` with no
        // status.
        if (error.errorCase() == CollectorClientError::Case::server) return refused(error, *body, context, now, retried);
        log_.emit("heartbeat.unreachable");
        return Result::failed(std::nullopt);
    } catch (...) {
        log_.emit("heartbeat.unreachable");
        return Result::failed(std::nullopt);
    }

    // The offset is recorded before the answer is applied, and failing to record it never fails
    // the beat.
    recordServerTime(answer->serverTime, now);
    std::vector<AgentAction> actions;
    try {
        // The record reconciled is the one this body carried, not a fresh read from the store.
        if (body->stateChange) PauseController(store_).reconcile(*body->stateChange);
        if (body->commandAcks) {
            std::vector<std::string> ids;
            ids.reserve(body->commandAcks->size());
            for (const CommandAck& ack : *body->commandAcks) ids.push_back(ack.commandId);
            CollectorStore::Lock held(store_->lock());
            // Only the IDs sent in this body are marked. This happens before the commands are
            // processed, so acknowledgements written below stay unsent and go out with the next
            // beat.
            store_->markAckSentLocked(held, ids);
        }
        // The static empty list gives a reference that stays valid when the answer has no
        // commands.
        static const std::vector<CollectorCommand> none;
        actions = CommandProcessor(store_).process(answer->commands ? *answer->commands : none);
    } catch (...) {
        log_.emit("heartbeat.apply_failed");
        // Steps that already finished keep their effects. The result carries no status, because
        // the server did accept the beat.
        return Result::failed(std::nullopt);
    }
    // The logged count is the number of commands received, not the number of actions.
    const std::int64_t commands = answer->commands ? static_cast<std::int64_t>(answer->commands->size()) : 0;
    log_.emit("heartbeat.ok", {{"commands", CollectorLogValue::count(commands)}});
    return Result::ok(nextIntervalSeconds(answer->nextHeartbeatS), std::move(actions));
}

HeartbeatExchange::Result HeartbeatExchange::refused(const CollectorClientError& error, const HeartbeatBody& body,
                                                     const HeartbeatContext& context,
                                                     std::chrono::system_clock::time_point now, bool retried) const {
    const std::int64_t status = error.status();
    const std::optional<std::string>& code = error.code();
    // The result is `revoked` even when the flag cannot be saved.
    if (status == 401 && code == "device_revoked") {
        try {
            store_->markRevoked();
        } catch (...) {
            // The server will answer the same to every later beat.
            logCaught(log_, "heartbeat.revoked_not_saved");
        }
        log_.emit("heartbeat.revoked");
        return Result::revoked();
    }

    const bool stale = status == 409 && code == "stale_state_change";
    const bool skewed = status == 422 && code == "clock_skew";
    // A re-sign happens only on the first attempt, only when this body carried a state change and
    // a signer exists, and only for one of the two codes.
    if (!retried && body.stateChange && signer_ && (stale || skewed)) {
        // Sign again at the server's idea of now; a record stamped later than
        // that (our clock ran ahead) moves on to the next whole second after it.
        InternetDateTime stamp = InternetDateTime::from(now);
        // The new time is our `now` plus the stored server offset. If `plusSeconds` gives none,
        // nothing is re-signed.
        std::optional<std::chrono::system_clock::time_point> at = stamp.plusSeconds(serverClockOffset());
        if (at && stale) {
            const JSONValue* changedAt = body.stateChange->body.member("changed_at");
            const std::string* text = changedAt ? changedAt->ifString() : nullptr;
            const auto recorded = text ? InternetDateTime::parse(*text) : std::nullopt;
            // For example, with changed_at 12:00:10 and a server time of 12:00:04, the new time
            // becomes 12:00:11. If changed_at is earlier, the server time stands.
            if (recorded && !(*recorded < InternetDateTime::from(*at))) at = recorded->plusSeconds(1);
        }
        std::optional<SignedObject> resigned;
        try {
            if (at) resigned = PauseController(store_).resignPendingStateChange(*signer_, *at);
        } catch (...) {
            logCaught(log_, "heartbeat.resign_failed");
            resigned.reset();
        }
        // No usable time, or a failed re-sign, ends with the server's status.
        if (!resigned) return Result::failed(status);
        log_.emit("heartbeat.state_change_resigned", {{"status", CollectorLogValue::status(status)}});
        // The retry keeps the same `now`; composing again reads the re-signed record from the
        // store. A second refusal falls through to the "refused" log.
        return run(context, now, true);
    }

    log_.emit("heartbeat.refused", {{"status", CollectorLogValue::status(status)}});
    return Result::failed(status);
}

}  // namespace orvo
