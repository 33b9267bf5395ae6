#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"

#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

EnrollmentCommitError::EnrollmentCommitError(Step step)
    : std::runtime_error(step == Step::record ? "enrollment: the record was not stored"
                                              : "enrollment: the identity was not saved"),
      step_(step) {}

namespace EnrollmentCommit {

void commit(CollectorStore& store, const DeviceIdentityStore& identities, const EnrollResponse& response,
            const CollectorSigner& signer, std::chrono::system_clock::time_point now, const std::string& serverURL) {
    // An answer for another key is refused before anything is written.
    if (response.keyId != signer.keyID()) throw EnrollmentCommitError(EnrollmentCommitError::Step::identity);
    try {
        EnrollmentRecord::save(store, response, RFC3339::string(now), serverURL);
    } catch (const std::exception&) {
        std::throw_with_nested(EnrollmentCommitError(EnrollmentCommitError::Step::record));
    }
    try {
        identities.saveIdentity(response, signer, now);
    } catch (const std::exception&) {
        std::throw_with_nested(EnrollmentCommitError(EnrollmentCommitError::Step::identity));
    }
    // The enrollment is complete here; the mark only lets a later run tell a
    // lost credential from an enrollment cut short, so failing to write it
    // fails nothing (such a loss then reads as not enrolled, as before).
    try {
        store.recordIdentitySaved(response.deviceId);
    } catch (const std::exception&) {
    }
}

EnrollmentState state(const std::optional<DeviceIdentity>& identity, CollectorStore* store) {
    if (!identity) return EnrollmentState::notEnrolled;
    if (!store || !store->enrollmentComplete(identity->credential.deviceId)) return EnrollmentState::needsNewLink;
    return EnrollmentState::enrolled;
}

bool credentialLost(const std::optional<DeviceIdentity>& identity, CollectorStore* store) {
    return !identity && store && store->identitySavedForEnrolledDevice();
}

}  // namespace EnrollmentCommit

}  // namespace orvo
