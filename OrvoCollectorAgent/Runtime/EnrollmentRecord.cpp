#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"

namespace orvo::EnrollmentRecord {

void save(CollectorStore& store, const EnrollResponse& response, const std::string& at, const std::string& serverURL) {
    store.recordEnrollment({response.deviceId, serverURL, response.limits, response.holding, response.serverKeys}, at);
}

}  // namespace orvo::EnrollmentRecord
