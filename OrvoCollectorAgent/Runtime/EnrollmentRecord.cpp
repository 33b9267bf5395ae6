#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"

namespace orvo::EnrollmentRecord {

void save(CollectorStore& store, const EnrollResponse& response, const std::string& at, const std::string& serverURL) {
    // The meta values that belong to one device's relationship with the
    // server, kept outside the record: its chain head and what its server
    // told or was told. The custodian's own pause stays.
    static const std::vector<std::string> perDeviceMetaKeys{
        "manifest_sequence", "manifest_previous_digest", PauseFlags::revokedKey,
        PauseFlags::firmPausedKey, PauseFlags::firmPauseReasonKey, PauseFlags::portalPausedKey,
        PauseFlags::portalPauseIDKey, PauseController::pendingStateChangeKey,
    };
    store.recordEnrollment({response.deviceId, serverURL, response.limits, response.holding, response.serverKeys}, at,
                           perDeviceMetaKeys);
}

}  // namespace orvo::EnrollmentRecord
