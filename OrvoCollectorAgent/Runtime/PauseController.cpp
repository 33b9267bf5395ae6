/*
 * Keeps the agent's pause flags and texts in the store and turns a change of the custodian's pause
 * into a signed pause-state record left pending for a heartbeat. The store's
 * reportedCustodianPaused flag holds what the server was last told: a change back to it drops the
 * pending record instead of signing one. `reconcile` runs with a record that was sent, sets the
 * reported flag from it and drops the pending text only if it is that record.
 * `resignPendingStateChange` signs the pending record's fields again with a new time.
 */
#include "OrvoCollectorAgent/Runtime/PauseController.h"

#include <utility>

#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

// Compared with the "state" field of signed records to tell a custodian pause.
constexpr const char* pausedByCustodian = "paused_by_custodian";

// Null when the body lacks the member or it is not a string.
const std::string* bodyString(const SignedObject& object, std::string_view name) {
    const JSONValue* member = object.body.member(name);
    return member ? member->ifString() : nullptr;
}

}  // namespace

using Flag = CollectorStore::PauseFlag;
using Text = CollectorStore::PauseText;

PauseFlags PauseController::flags() const {
    // One read: a drain asks before every upload.
    CollectorStore::PauseState state = store_->pauseState();
    PauseFlags flags;
    flags.custodianPaused = state.custodianPaused;
    flags.firmPaused = state.firmPaused;
    flags.firmPauseReason = std::move(state.firmPauseReason);
    flags.revoked = state.revoked;
    flags.portalPaused = state.portalPaused;
    flags.portalPauseID = std::move(state.portalPauseID);
    return flags;
}

// Lifting the firm pause clears its reason too, whatever `reason` holds.
void PauseController::setFirmPause(bool paused, const std::optional<std::string>& reason) const {
    store_->setPauseFlag(Flag::firmPaused, paused);
    store_->setPauseText(Text::firmPauseReason, paused ? reason : std::nullopt);
}

// The id is stored before the flag is set; a second call replaces the id.
void PauseController::setPortalPause(const std::string& id) const {
    store_->setPauseText(Text::portalPauseID, id);
    store_->setPauseFlag(Flag::portalPaused, true);
}

// With the flag set but no id stored, any `id` is a mismatch and nothing changes.
PauseController::PortalResume PauseController::resumePortal(const std::string& id) const {
    const PauseFlags current = flags();
    if (!current.portalPaused) return PortalResume::nothingInForce;
    if (!current.portalPauseID || *current.portalPauseID != id) return PortalResume::mismatch;
    store_->setPauseFlag(Flag::portalPaused, false);
    store_->setPauseText(Text::portalPauseID, std::nullopt);
    return PortalResume::lifted;
}

// There is one pending record: signing again replaces any earlier one.
SignedObject PauseController::signAndStore(const std::string& deviceID, const std::string& state,
                                           const std::string& previousState, const std::string& changedAt,
                                           const CollectorSigner& signer) const {
    const PauseStateBody body(deviceID, state, previousState, changedAt);
    SignedObject signedRecord = CollectorSignature::sign(body, SigningPurpose::pauseState, signer);
    store_->setPauseText(Text::pendingStateChange, signedRecord.canonicalData());
    return signedRecord;
}

// Does nothing when the flag already has the wanted value. Example: reported not paused, pause
// sets the flag and signs a record; resuming before a heartbeat finds reported equal to the new
// value and drops that record.
void PauseController::setCustodianPaused(bool paused, const std::string& deviceID, const CollectorSigner& signer,
                                         std::chrono::system_clock::time_point now) const {
    const PauseFlags before = flags();
    if (before.custodianPaused == paused) return;
    store_->setPauseFlag(Flag::custodianPaused, paused);
    const PauseFlags after = flags();
    const bool reportedPaused = store_->pauseFlag(Flag::reportedCustodianPaused);
    if (reportedPaused == paused) {
        // Undone before any heartbeat carried it: the server still has this state.
        store_->setPauseText(Text::pendingStateChange, std::nullopt);
        return;
    }
    // When pausing, the previous state is the name the flags gave before; when resuming, it is the
    // custodian pause itself.
    const std::string previous = paused ? before.stateName() : std::string(pausedByCustodian);
    signAndStore(deviceID, after.stateName(), previous, RFC3339::string(now), signer);
}

// Like setCustodianPaused without signing: a change away from the reported state leaves the
// pending record as it was, for signUnreportedChange to sign later.
void PauseController::setCustodianPausedUnsigned(bool paused) const {
    if (flags().custodianPaused == paused) return;
    store_->setPauseFlag(Flag::custodianPaused, paused);
    // Undone before any heartbeat carried it: the server still has this state.
    if (store_->pauseFlag(Flag::reportedCustodianPaused) == paused)
        store_->setPauseText(Text::pendingStateChange, std::nullopt);
}

bool PauseController::signUnreportedChange(const std::string& deviceID, const CollectorSigner& signer,
                                           std::chrono::system_clock::time_point now) const {
    const PauseFlags current = flags();
    // False when the server was last told the current state.
    if (store_->pauseFlag(Flag::reportedCustodianPaused) == current.custodianPaused) return false;
    if (const auto pending = pendingStateChange()) {
        const std::string* state = bodyString(*pending, "state");
        // False also when the pending record already names a custodian pause that matches the
        // flag; a pending record without a readable "state" is replaced.
        if (state && (*state == pausedByCustodian) == current.custodianPaused) return false;
    }
    PauseFlags before = current;
    // The previous state flips only the custodian flag; firm, portal and revoked stay as they are
    // now.
    before.custodianPaused = !current.custodianPaused;
    signAndStore(deviceID, current.stateName(), before.stateName(), RFC3339::string(now), signer);
    return true;
}

std::optional<SignedObject> PauseController::pendingStateChange() const {
    const auto text = store_->pauseText(Text::pendingStateChange);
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
    // A pending record lacking any of the three strings is left as it is, and none is returned.
    if (!deviceID || !state || !previous) return std::nullopt;
    // The new time is floored to whole seconds before it is formatted.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    return signAndStore(*deviceID, *state, *previous, RFC3339::format(seconds, 0), signer);
}

void PauseController::reconcile(const SignedObject& sent) const {
    const std::string* state = bodyString(sent, "state");
    if (!state) return;
    // The reported flag follows the sent record even when that record is no longer the pending
    // one.
    store_->setPauseFlag(Flag::reportedCustodianPaused, *state == pausedByCustodian);
    const auto text = store_->pauseText(Text::pendingStateChange);
    if (!text) return;
    const auto pending = SignedObject::parse(JCS::parseText(*text));
    // A pending record whose digest differs from the sent one was signed later and stays.
    if (!pending || pending->digest != sent.digest) return;
    // Deletes only the text just read: a record that another task or process
    // wrote in between is newer and stays pending.
    store_->dropPendingStateChangeIf(*text);
}

}  // namespace orvo
