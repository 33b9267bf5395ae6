#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"

namespace orvo {

// An enrollment answer that could not be kept; the step says what failed.
// Nothing of a later step was written.
class EnrollmentCommitError : public std::runtime_error {
public:
    enum class Step {
        record,    // the queue refused the enrollment record
        identity,  // the key or the credential was not saved (or the answer names another key)
        mark,      // the queue did not record the identity as saved; the credential was taken back
    };
    explicit EnrollmentCommitError(Step step);
    Step step() const noexcept { return step_; }

private:
    Step step_;
};

// Where this computer stands, from what it keeps of an enrollment.
enum class EnrollmentState {
    notEnrolled,   // no usable identity: a link enrolls it
    needsNewLink,  // an identity whose record the queue lacks (or names another device): a new link enrolls over it
    enrolled,      // identity and record of the same device
};

// The one way both programs keep an enrollment, and the one rule by which
// they read it back.
//
// The record goes into the queue first (one durable transaction, with the
// place of the secret store the identity is about to be saved in), then the
// key and the credential, and last the queue's mark that the identity is
// saved, with that place again: the mark is the commit point. A process killed before the credential leaves no identity for
// this answer (the record alone is overwritten by the next enrollment), or an
// earlier identity that the new record no longer names; a mark that cannot be
// written takes the credential back. So every interruption reads back as
// notEnrolled, needsNewLink or enrolled, and each of those has a way on (a
// process killed between the credential and the mark reads as enrolled, and
// its store is the one the record named: a keyring that is locked or silent
// then is never taken for one without the credential).
namespace EnrollmentCommit {

// Keeps the answer the server gave to this signer's enrollment. The link is
// spent by then: every failure is one the custodian needs a new link for.
// Each failure is logged ("enroll.commit_failed" with its step). Throws
// EnrollmentCommitError.
void commit(CollectorStore& store, const DeviceIdentityStore& identities, const EnrollResponse& response,
            const CollectorSigner& signer, std::chrono::system_clock::time_point now, const std::string& serverURL,
            const CollectorLog& log = {});

// The recovery rule. `store` is none when the queue does not exist (nothing
// was ever recorded). Throws what the store throws when it cannot be read:
// whether that counts as a missing record is the caller's call.
EnrollmentState state(const std::optional<DeviceIdentity>& identity, CollectorStore* store);

// Keeps `secrets` to the place the queue recorded for the enrolled device
// (with its mark, or with its record before the identity was saved); for an
// enrollment that recorded none, to either place (SecretStore::keepInEither).
// The enrolled device's items are keyed by the state folder's mark (written
// now when the queue has none: keyItemsToFolder); a queue with no device
// keys them by the mark it recorded, else by the folder's path as the
// earlier release that made it did (SecretStore::keyItemsByPath). Throws
// what the store throws.
void keepToRecordedPlace(CollectorStore& store, SecretStore& secrets);

// Keys `secrets`' items by the state folder's `mark`; items an earlier
// release kept under an older key are taken over when their credential names
// `deviceID` (none proves nothing: they are left alone).
void keyItemsToFolder(SecretStore& secrets, const std::string& mark, const std::string& deviceID);

// For an enrollment whose mark is missing (a process ended between the
// credential and the mark) or was recorded before the mark named a place:
// marks the identity, read in full just now, as saved where `secrets` holds
// it, and keeps the store to that place. Nothing when the mark names one
// already or the store has no places; a failure is logged and changes nothing.
void recordPlace(CollectorStore& store, SecretStore& secrets, const std::string& deviceID, const CollectorLog& log);

// Whether an enrollment completed on this computer (its identity saved in
// full) has no credential now, its store having answered that it holds none
// (an unlocked keyring without the item, a file that is gone; a keyring that
// is locked or does not answer throws from loading instead). Such a computer is still enrolled, its queue
// waits, and a new link would retire it. Throws what the store throws.
bool credentialLost(const std::optional<DeviceIdentity>& identity, CollectorStore* store);

}  // namespace EnrollmentCommit

}  // namespace orvo
