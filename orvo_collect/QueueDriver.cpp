/*
 * Sends queued items and freeze requests outside a walk. drainQueue reads the pause flags, sends
 * queued items whose tier is allowed, then calls requestFreeze, which asks the server to freeze
 * each walk the store reports ready. A signed request is kept per walk in run.freezeRequests and
 * sent again unchanged while its answer is outstanding. The kept request is dropped once the walk
 * is recorded as requested. Failures are swallowed; anything not recorded is tried again on a
 * later call.
 */
#include "orvo_collect/QueueDriver.h"

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "orvo_collect/ManifestSending.h"

namespace orvo::collect {

namespace {

// Whether a refusal of the freeze request is final: the server will answer
// the same way however often it is asked. Authentication, time-outs, rate
// limits and server errors may pass, so the request is made again later.
bool definiteRefusal(const CollectorClientError& error) {
    const std::int64_t status = error.status();
    if (status == 409 && error.code() == "idempotency_in_progress") return false;
    // 403 or 404 is final. 401, 408, 429, any 5xx, and 409 idempotency_in_progress are not, so the
    // walk is asked for again.
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

// The signed request for the walk: the one sent before while its answer is
// outstanding, else a new one.
const SignedObject& signedRequest(CollectorRun& run, const std::string& walkID, const FreezeRequestBody& body) {
    const JSONValue value = JCS::encodeValue(body);
    const auto signer = run.signer();
    const auto kept = run.freezeRequests.find(walkID);
    if (kept != run.freezeRequests.end()) {
        const auto block = kept->second.signatureBlock();
        // The kept request is reused only when its encoded body is the same and it was signed with
        // the current key, so a retry sends the identical signed object; otherwise a new signature
        // replaces the kept one.
        if (kept->second.body == value && block && block->keyId == signer->keyID()) return kept->second;
    }
    return run.freezeRequests.insert_or_assign(
                                  walkID, CollectorSignature::sign(value, SigningPurpose::freeze, *signer,
                                                                   RFC3339::string(run.now())))
        .first->second;
}

void recordRequested(CollectorRun& run, const std::string& walkID) {
    // The kept request is dropped first, so it goes even if the store fails to record the walk.
    run.freezeRequests.erase(walkID);
    try {
        run.store->requestFreeze(walkID, RFC3339::string(run.now()));
    } catch (...) {
    }
}

void requestOne(CollectorRun& run, const std::string& walkID) {
    CollectorStore::WalkManifestRows rows;
    try {
        rows = run.store->walkManifestRows(walkID);
    } catch (...) {
        return;
    }
    // A walk with no recorded manifests is not requested.
    if (rows.manifestIDs.empty()) return;
    const FreezePlan plan = FreezePlan::make(rows.members);
    try {
        const FreezeRequestBody body = plan.requestBody(run.deviceID(), walkID, rows.manifestIDs, rows.commandID);
        const SignedObject request = signedRequest(run, walkID, body);
        const FreezeRequestStatus status = run.client->requestSnapshot(request, walkID);
        // Recorded only after the server answers, so a failed send leaves the walk ready and its
        // signed request kept.
        recordRequested(run, walkID);
        run.log.emit("freeze.requested", {{"freeze_request", CollectorLogValue::id(status.freezeRequestId)}});
        run.term().printLine("Freeze requested: " + status.status + ". " + std::to_string(body.withheld.size()) +
                             " items withheld; an attorney at the firm confirms the freeze.");
    } catch (const CollectorClientError& error) {
        if (error.errorCase() != CollectorClientError::Case::server) {
            run.log.emit("freeze.unreachable");
        } else if (error.status() == 409 && error.code() == "command_consumed") {
            // A command already consumed is recorded as requested, so it is not asked for again.
            recordRequested(run, walkID);
            run.log.emit("freeze.command_consumed");
        } else {
            // Refusals that may pass leave the walk unrecorded and keep its signed request for the
            // next attempt.
            if (definiteRefusal(error)) recordRequested(run, walkID);
            run.log.emit("freeze.refused", {{"status", CollectorLogValue::status(error.status())}});
        }
    } catch (...) {
        run.log.emit("freeze.unreachable");
    }
}

}  // namespace

void drainQueue(CollectorRun& run) noexcept {
    try {
        PauseFlags flags;
        try {
            flags = PauseController(run.store).flags();
        } catch (...) {
            return;  // counted as the custodian's pause
        }
        // Nothing is sent and no freeze is requested while the flags say collection is paused.
        if (!flags.isCollecting()) return;
        const std::set<Tier> allowed = allowedTiersNow(run, flags);
        if (run.queueDrain) {
            const QueueDrain::Result result = run.queueDrain->run(allowed, 10000);
            // The drain is logged only when something was sent or still waits.
            if (result.sent > 0 || result.waiting > 0)
                run.log.emit("queue.drained", {{"sent", CollectorLogValue::count(result.sent)},
                                               {"verified", CollectorLogValue::count(result.verified)},
                                               {"withheld", CollectorLogValue::count(result.withheld)},
                                               {"waiting", CollectorLogValue::count(result.waiting)},
                                               {"released", CollectorLogValue::count(result.released)}});
        }
        // Runs even when the run has no queue drain.
        requestFreeze(run);
    } catch (...) {
    }
}

void requestFreeze(CollectorRun& run) noexcept {
    try {
        std::vector<std::string> walks;
        try {
            walks = run.store->walksReadyToFreeze();
        } catch (...) {
            return;
        }
        // requestOne handles each walk's failures itself, so one failing walk does not stop the
        // walks after it.
        for (const auto& walkID : walks) requestOne(run, walkID);
    } catch (...) {
    }
}

}  // namespace orvo::collect
