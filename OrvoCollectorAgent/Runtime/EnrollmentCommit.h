#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"

namespace orvo {

// An enrollment answer that could not be kept; the step says what failed.
// Nothing of a later step was written.
class EnrollmentCommitError : public std::runtime_error {
public:
    enum class Step {
        record,    // the queue refused the enrollment record
        identity,  // the key or the credential was not saved (or the answer names another key)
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
// The record goes into the queue first (one durable transaction), then the
// key, and the credential last: the credential is the commit point. A process
// killed before it leaves no identity for this answer (the record alone is
// overwritten by the next enrollment), or an earlier identity that the new
// record no longer names; killed after it, a complete enrollment. So every
// interruption reads back as notEnrolled, needsNewLink or enrolled, and each
// of those has a way on.
namespace EnrollmentCommit {

// Keeps the answer the server gave to this signer's enrollment. The link is
// spent by then: every failure is one the custodian needs a new link for.
// Throws EnrollmentCommitError.
void commit(CollectorStore& store, const DeviceIdentityStore& identities, const EnrollResponse& response,
            const CollectorSigner& signer, std::chrono::system_clock::time_point now, const std::string& serverURL);

// The recovery rule. `store` is none when the queue does not exist (nothing
// was ever recorded). Throws what the store throws when it cannot be read:
// whether that counts as a missing record is the caller's call.
EnrollmentState state(const std::optional<DeviceIdentity>& identity, CollectorStore* store);

// Whether an enrollment completed on this computer (its identity saved in
// full) has no credential now: a keyring that no longer holds it or does not
// answer, a file that is gone. Such a computer is still enrolled, its queue
// waits, and a new link would retire it. Throws what the store throws.
bool credentialLost(const std::optional<DeviceIdentity>& identity, CollectorStore* store);

}  // namespace EnrollmentCommit

}  // namespace orvo
