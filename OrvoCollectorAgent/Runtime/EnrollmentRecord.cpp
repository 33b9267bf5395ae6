/*
 * Builds the queue's enrollment record from a server answer and passes it, with its time text, to
 * a single recordEnrollment call.
 */
#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"

namespace orvo::EnrollmentRecord {

void save(CollectorStore& store, const EnrollResponse& response, const std::string& at, const std::string& serverURL,
          std::optional<SecretPlace> place) {
    // A missing place is passed as none rather than as empty text.
    store.recordEnrollment({response.deviceId, serverURL, response.limits, response.holding, response.serverKeys,
                            place ? std::optional<std::string>(text(*place)) : std::nullopt},
                           at);
}

}  // namespace orvo::EnrollmentRecord
