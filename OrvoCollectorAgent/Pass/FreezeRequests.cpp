#include "OrvoCollectorAgent/Pass/FreezeRequests.h"

#include <functional>
#include <string_view>
#include <variant>

#include "OrvoCollectorAgent/Pass/AnswerWords.h"
#include "OrvoCollectorAgent/Pass/PassNow.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo::pass {

namespace {

// Whether a refusal of the freeze request is final: the server will answer
// the same way however often it is asked. Authentication, time-outs, rate
// limits and server errors may pass, so the request is made again later.
bool definiteRefusal(const CollectorClientError& error) {
    const std::int64_t status = error.status();
    if (status == 409 && error.code() == "idempotency_in_progress") return false;
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

// The signed request for the walk and its Idempotency-Key: the one kept from
// an earlier attempt (also of an earlier env) while its body and key are
// still this walk's, else a new one, stored before it is sent.
std::pair<SignedObject, std::string> signedRequest(const PassEnvironment& env, const std::string& walkID,
                                                   const FreezeRequestBody& body) {
    const JSONValue value = JCS::encodeValue(body);
    const auto signer = env.signer();
    if (const auto kept = env.store->pendingFreeze(walkID)) {
        try {
            if (auto request = SignedObject::parse(JCS::parseText(kept->signedText))) {
                const auto block = request->signatureBlock();
                if (request->body == value && block && block->keyId == signer->keyID())
                    return {std::move(*request), kept->idempotencyKey};
            }
        } catch (...) {
            // Signed afresh below under a new key.
            logCaught(env.log, "freeze.kept_unread");
        }
    }
    SignedObject request = CollectorSignature::sign(value, SigningPurpose::freeze, *signer, RFC3339::string(env.now()));
    const std::string key = UUIDv7::string(env.now());
    env.store->storePendingFreeze({walkID, key, request.canonicalData()});
    return {std::move(request), key};
}

// Records the request as settled. A failure to record leaves it to be asked again.
bool recordRequested(const PassEnvironment& env, const std::string& walkID, FreezeTally& tally) {
    try {
        env.store->requestFreeze(walkID, RFC3339::string(env.now()));
    } catch (...) {
        env.log.emit("freeze.not_recorded");
        tally.leftForLater.insert(walkID);
        return false;
    }
    tally.requested.insert(walkID);
    return true;
}

// What a walk's freeze request and its report need, read back from the store
// a batch at a time: a walk of a million items is never held whole.
struct StreamedFreeze {
    CollectorStore::WalkParts parts;
    std::string membersDigest;
    std::vector<WithheldEntry> withheld;
};

constexpr std::size_t freezeReadBatch = 1000;

std::uint64_t memberLineFingerprint(std::string_view line) { return std::hash<std::string_view>{}(line); }

// Throws what the store throws.
StreamedFreeze readStreamedFreeze(CollectorStore& store, const std::string& walkID, CollectorStore::WalkParts parts) {
    StreamedFreeze freeze;
    freeze.parts = std::move(parts);
    std::size_t members = 0;
    std::uint64_t fingerprint = 0;  // of the member lines, in any order
    for (std::int64_t after = -1;;) {
        auto rows = store.walkManifestRowsAfter(walkID, after, freezeReadBatch);
        if (rows.empty()) break;
        after = rows.back().seq;
        for (auto& row : rows) {
            auto placed = FreezePlan::place(row.entry, row.outcome);
            if (const auto* member = std::get_if<FreezePlan::Member>(&placed)) {
                ++members;
                fingerprint += memberLineFingerprint(member->entryID + ":" + member->sha256);
            } else if (auto* withheld = std::get_if<WithheldEntry>(&placed)) {
                freeze.withheld.push_back(std::move(*withheld));
            }
        }
    }
    // The store sorts the member lines; they are taken when they are the
    // members just counted, else the walk is read whole as before.
    FreezePlan::SortedMembersDigest digest;
    bool taken = true;
    std::uint64_t seen = 0;
    try {
        store.eachVerifiedMemberLine(walkID, [&](std::string_view line) {
            if (!digest.add(line)) taken = false;
            seen += memberLineFingerprint(line);
        });
    } catch (const std::exception&) {
        taken = false;
    }
    if (taken && digest.count() == members && seen == fingerprint)
        freeze.membersDigest = digest.finish();
    else
        freeze.membersDigest = FreezePlan::make(store.walkManifestRows(walkID).members).membersDigest();
    return freeze;
}

void requestOne(const PassEnvironment& env, const std::string& walkID, FreezeTally& tally) {
    StreamedFreeze freeze;
    try {
        auto parts = env.store->walkParts(walkID);
        if (parts.manifestIDs.empty()) return;
        freeze = readStreamedFreeze(*env.store, walkID, std::move(parts));
    } catch (...) {
        logCaught(env.log, "freeze.walk_unread");
        tally.leftForLater.insert(walkID);
        return;
    }
    try {
        const FreezeRequestBody body =
            FreezePlan::requestBody(env.deviceID(), walkID, freeze.parts.manifestIDs, freeze.parts.commandID,
                                    std::move(freeze.membersDigest), std::move(freeze.withheld));
        const auto [request, key] = signedRequest(env, walkID, body);
        // A run that is ending sends no new request: the next run sends the kept one.
        if (env.cancellation.isCancelled()) {
            tally.notSent.insert(walkID);
            tally.leftForLater.insert(walkID);
            return;
        }
        const FreezeRequestStatus status = env.client->requestSnapshot(request, walkID, key);
        recordRequested(env, walkID, tally);
        env.log.emit("freeze.requested", {{"freeze_request", CollectorLogValue::id(status.freezeRequestId)}});
        const std::size_t withheld = body.withheld.size();
        env.output.printLine("Freeze requested: " + status.status + ". " + std::to_string(withheld) +
                             (withheld == 1 ? " item" : " items") +
                             " withheld; an attorney at the firm confirms the freeze.");
    } catch (const CollectorClientError& error) {
        if (error.errorCase() != CollectorClientError::Case::server) {
            env.log.emit("freeze.unreachable");
            tally.leftForLater.insert(walkID);
        } else if (error.status() == 401 && error.code() == "device_revoked") {
            // Nothing is asked again: the pass ends in the revocation wipe.
            tally.revoked = true;
        } else if (error.status() == 409 && error.code() == "command_consumed") {
            recordRequested(env, walkID, tally);
            env.log.emit("freeze.command_consumed");
        } else {
            env.log.emit("freeze.refused", {{"status", CollectorLogValue::status(error.status())}});
            if (definiteRefusal(error)) {
                // Settled for good, so never asked again: the custodian hears of it now.
                const std::string answer = answerWords(error);
                tally.refused.insert_or_assign(walkID, answer);
                recordRequested(env, walkID, tally);
                env.output.writeError("The firm's server refused to freeze a walk of this computer (" + answer +
                                      "); nothing was frozen for it. Ask the firm to look at this device.");
            } else {
                tally.leftForLater.insert(walkID);
            }
        }
    } catch (...) {
        env.log.emit("freeze.unreachable");
        tally.leftForLater.insert(walkID);
    }
}

using passnow::revokedNow;

}  // namespace

void requestFreeze(const PassEnvironment& env) noexcept { (void)requestFreezes(env); }

FreezeTally requestFreezes(const PassEnvironment& env) noexcept {
    FreezeTally tally;
    try {
        std::vector<std::string> walks;
        try {
            walks = env.store->walksReadyToFreeze();
        } catch (...) {
            logCaught(env.log, "freeze.walks_unread");
            return tally;
        }
        for (const auto& walkID : walks) {
            // A revocation that arrived meanwhile stops before the next request.
            if (revokedNow(env)) {
                env.log.emit("pass.revoked");
                tally.revoked = true;
                break;
            }
            requestOne(env, walkID, tally);
            if (tally.revoked) break;
        }
    } catch (...) {
        logCaught(env.log, "freeze.round_failed");
    }
    return tally;
}

}  // namespace orvo::pass
