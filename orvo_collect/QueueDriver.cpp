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
bool definiteRefusal(std::int64_t status) {
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

void recordRequested(CollectorRun& run, const std::string& walkID) {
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
    if (rows.manifestIDs.empty()) return;
    const FreezePlan plan = FreezePlan::make(rows.members);
    try {
        const FreezeRequestBody body = plan.requestBody(run.deviceID(), walkID, rows.manifestIDs, rows.commandID);
        const SignedObject request = CollectorSignature::sign(JCS::encodeValue(body), SigningPurpose::freeze,
                                                              *run.signer(), RFC3339::string(run.now()));
        const FreezeRequestStatus status = run.client->requestSnapshot(request, walkID);
        recordRequested(run, walkID);
        run.log.emit("freeze.requested", {{"freeze_request", CollectorLogValue::id(status.freezeRequestId)}});
        run.term().printLine("Freeze requested: " + status.status + ". " + std::to_string(body.withheld.size()) +
                             " items withheld; an attorney at the firm confirms the freeze.");
    } catch (const CollectorClientError& error) {
        if (error.errorCase() != CollectorClientError::Case::server) {
            run.log.emit("freeze.unreachable");
        } else if (error.status() == 409 && error.code() == "command_consumed") {
            recordRequested(run, walkID);
            run.log.emit("freeze.command_consumed");
        } else {
            if (definiteRefusal(error.status())) recordRequested(run, walkID);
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
        if (!flags.isCollecting()) return;
        const std::set<Tier> allowed = allowedTiersNow(run, flags);
        if (run.queueDrain) {
            const QueueDrain::Result result = run.queueDrain->run(allowed, 10000);
            if (result.sent > 0 || result.waiting > 0)
                run.log.emit("queue.drained", {{"sent", CollectorLogValue::count(result.sent)},
                                               {"verified", CollectorLogValue::count(result.verified)},
                                               {"withheld", CollectorLogValue::count(result.withheld)},
                                               {"waiting", CollectorLogValue::count(result.waiting)},
                                               {"released", CollectorLogValue::count(result.released)}});
        }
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
        for (const auto& walkID : walks) requestOne(run, walkID);
    } catch (...) {
    }
}

}  // namespace orvo::collect
