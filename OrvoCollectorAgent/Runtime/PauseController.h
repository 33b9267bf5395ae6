#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"

namespace orvo {

// Reads and changes the pause state in the store. Keeps no state of its own.
// Each read or write of a flag or text is one statement under its own hold of
// the store's lock (never one hold around a whole operation), so it may be used from any
// thread. Every operation throws the store's errors (SQLiteError) and retries
// nothing; a failure between two statements can leave a partial change that
// the next call of the same operation repairs.
class PauseController {
public:
    enum class PortalResume { lifted, nothingInForce, mismatch };

    // The custodian state the server is known to have, and the signed record
    // of a custodian change the server has not yet acknowledged.
    static constexpr const char* reportedCustodianPausedKey = MetaKeys::reportedCustodianPaused;
    static constexpr const char* pendingStateChangeKey = MetaKeys::pendingStateChange;

    explicit PauseController(std::shared_ptr<CollectorStore> store) : store_(std::move(store)) {}

    const std::shared_ptr<CollectorStore>& store() const noexcept { return store_; }

    PauseFlags flags() const;

    // A firm pause with its optional reason, or its end (which drops the reason).
    void setFirmPause(bool paused, const std::optional<std::string>& reason) const;
    // A portal pause; a second one replaces the identifier.
    void setPortalPause(const std::string& id) const;
    // Lifts the portal pause only when `id` is the one in force.
    PortalResume resumePortal(const std::string& id) const;

    // The custodian's own pause or resume on this computer. Unless the server
    // already has the new state, leaves a record signed for "pause-state"
    // pending for the next heartbeat (replacing an earlier one). Throws also
    // the signer's SignerError.
    void setCustodianPaused(bool paused, const std::string& deviceID, const CollectorSigner& signer,
                            std::chrono::system_clock::time_point now) const;
    void pause(const std::string& deviceID, const CollectorSigner& signer,
               std::chrono::system_clock::time_point now) const {
        setCustodianPaused(true, deviceID, signer, now);
    }
    void resume(const std::string& deviceID, const CollectorSigner& signer,
                std::chrono::system_clock::time_point now) const {
        setCustodianPaused(false, deviceID, signer, now);
    }

    // The custodian's pause or resume while the device's signer is out of
    // reach (a keyring that is locked or does not answer): the flag alone,
    // the server's own state cleared of a record it no longer needs; the
    // record is signed later by signUnreportedChange.
    void setCustodianPausedUnsigned(bool paused) const;
    // Once the signer is at hand: signs the record of a custodian pause or
    // resume that the server has not been told and that no pending record
    // carries (one set by setCustodianPausedUnsigned). Gives whether it did.
    bool signUnreportedChange(const std::string& deviceID, const CollectorSigner& signer,
                              std::chrono::system_clock::time_point now) const;

    // The pending record, or none. A stored text that is not JSON throws
    // JCSError; JSON of another shape gives none.
    std::optional<SignedObject> pendingStateChange() const;
    // Signs the pending record again with `changed_at` the whole second at or
    // before `at`, stores and returns it; none when nothing is pending or the
    // record lacks a text device_id, state or previous_state.
    std::optional<SignedObject> resignPendingStateChange(const CollectorSigner& signer,
                                                         std::chrono::system_clock::time_point at) const;
    // After a heartbeat that carried `sent` was accepted: remembers the
    // custodian state the server now has, and clears the pending record when
    // it is still the one sent.
    void reconcile(const SignedObject& sent) const;

private:
    SignedObject signAndStore(const std::string& deviceID, const std::string& state, const std::string& previousState,
                              const std::string& changedAt, const CollectorSigner& signer) const;

    std::shared_ptr<CollectorStore> store_;
};

}  // namespace orvo
