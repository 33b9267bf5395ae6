#include "OrvoCollectorAgent/Runtime/PauseController.h"

#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

constexpr const char* pausedByCustodian = "paused_by_custodian";

const std::string* bodyString(const SignedObject& object, std::string_view name) {
    const JSONValue* member = object.body.member(name);
    return member ? member->ifString() : nullptr;
}

}  // namespace

std::optional<std::string> PauseController::read(const std::string& key) const {
    CollectorStore::Lock held(store_->lock());
    return store_->metaValueLocked(held, key);
}

void PauseController::write(const std::string& key, const std::optional<std::string>& value) const {
    CollectorStore::Lock held(store_->lock());
    store_->setMetaLocked(held, key, value);
}

PauseFlags PauseController::flags() const {
    PauseFlags flags;
    flags.custodianPaused = PauseFlags::flagValue(read(PauseFlags::custodianPausedKey));
    flags.firmPaused = PauseFlags::flagValue(read(PauseFlags::firmPausedKey));
    flags.firmPauseReason = read(PauseFlags::firmPauseReasonKey);
    flags.revoked = PauseFlags::flagValue(read(PauseFlags::revokedKey));
    flags.portalPaused = PauseFlags::flagValue(read(PauseFlags::portalPausedKey));
    flags.portalPauseID = read(PauseFlags::portalPauseIDKey);
    return flags;
}

void PauseController::setFirmPause(bool paused, const std::optional<std::string>& reason) const {
    write(PauseFlags::firmPausedKey, paused ? "1" : "0");
    write(PauseFlags::firmPauseReasonKey, paused ? reason : std::nullopt);
}

void PauseController::setPortalPause(const std::string& id) const {
    write(PauseFlags::portalPauseIDKey, id);
    write(PauseFlags::portalPausedKey, "1");
}

PauseController::PortalResume PauseController::resumePortal(const std::string& id) const {
    const PauseFlags current = flags();
    if (!current.portalPaused) return PortalResume::nothingInForce;
    if (!current.portalPauseID || *current.portalPauseID != id) return PortalResume::mismatch;
    write(PauseFlags::portalPausedKey, "0");
    write(PauseFlags::portalPauseIDKey, std::nullopt);
    return PortalResume::lifted;
}

SignedObject PauseController::signAndStore(const std::string& deviceID, const std::string& state,
                                           const std::string& previousState, const std::string& changedAt,
                                           const CollectorSigner& signer) const {
    const PauseStateBody body(deviceID, state, previousState, changedAt);
    SignedObject signedRecord = CollectorSignature::sign(body, SigningPurpose::pauseState, signer);
    write(pendingStateChangeKey, signedRecord.canonicalData());
    return signedRecord;
}

void PauseController::setCustodianPaused(bool paused, const std::string& deviceID, const CollectorSigner& signer,
                                         std::chrono::system_clock::time_point now) const {
    const PauseFlags before = flags();
    if (before.custodianPaused == paused) return;
    write(PauseFlags::custodianPausedKey, paused ? "1" : "0");
    const PauseFlags after = flags();
    const bool reportedPaused = PauseFlags::flagValue(read(reportedCustodianPausedKey));
    if (reportedPaused == paused) {
        // Undone before any heartbeat carried it: the server still has this state.
        write(pendingStateChangeKey, std::nullopt);
        return;
    }
    const std::string previous = paused ? before.stateName() : std::string(pausedByCustodian);
    signAndStore(deviceID, after.stateName(), previous, RFC3339::string(now), signer);
}

std::optional<SignedObject> PauseController::pendingStateChange() const {
    const auto text = read(pendingStateChangeKey);
    if (!text) return std::nullopt;
    return SignedObject::parse(JCS::parseText(*text));
}

std::optional<SignedObject> PauseController::resignPendingStateChange(const CollectorSigner& signer,
                                                                      std::chrono::system_clock::time_point at) const {
    const auto pending = pendingStateChange();
    if (!pending) return std::nullopt;
    const std::string* deviceID = bodyString(*pending, "device_id");
    const std::string* state = bodyString(*pending, "state");
    const std::string* previous = bodyString(*pending, "previous_state");
    if (!deviceID || !state || !previous) return std::nullopt;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    return signAndStore(*deviceID, *state, *previous, RFC3339::format(seconds, 0), signer);
}

void PauseController::reconcile(const SignedObject& sent) const {
    const std::string* state = bodyString(sent, "state");
    if (!state) return;
    write(reportedCustodianPausedKey, *state == pausedByCustodian ? "1" : "0");
    const auto text = read(pendingStateChangeKey);
    if (!text) return;
    const auto pending = SignedObject::parse(JCS::parseText(*text));
    if (!pending || pending->digest != sent.digest) return;
    // Deletes only the text just read: a record that another task or process
    // wrote in between is newer and stays pending.
    CollectorStore::Lock held(store_->lock());
    store_->db().execute("DELETE FROM meta WHERE key = ? AND value = ?",
                         {SQLiteValue(pendingStateChangeKey), SQLiteValue(*text)});
}

}  // namespace orvo
