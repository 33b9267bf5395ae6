/*
 * Gives each error case a fixed name and builds the error values. Every factory goes through the
 * one private constructor, which sets what() from the case alone, or from the status for the
 * server case. Only the server case keeps a status and code; the others store 0 and none.
 */
#include "OrvoCollectorKit/Client/CollectorClientError.h"

namespace orvo {

const char* toString(CollectorClientError::Case c) noexcept {
    switch (c) {
        case CollectorClientError::Case::server: return "server";
        case CollectorClientError::Case::malformedResponse: return "malformedResponse";
        case CollectorClientError::Case::invalidEnrollmentLink: return "invalidEnrollmentLink";
        case CollectorClientError::Case::notEnrolled: return "notEnrolled";
    }
    // Reached only by a value outside the four named cases, such as an integer cast to Case.
    return "unknown";
}

// The what() text is a constant per case (plus the status), so logging the error
// can never carry server-chosen or secret text.
CollectorClientError::CollectorClientError(Case c, std::int64_t status, std::optional<std::string> code)
    : std::runtime_error(c == Case::server ? "collector client: server status " + std::to_string(status)
                                           : std::string("collector client: ") + toString(c)),
      case_(c),
      status_(status),
      code_(std::move(code)) {}

// The only factory that keeps a status and an optional code.
CollectorClientError CollectorClientError::server(std::int64_t status, std::optional<std::string> code) {
    return CollectorClientError(Case::server, status, std::move(code));
}
// Status 0 and no code, so operator== compares these errors by their case alone.
CollectorClientError CollectorClientError::malformedResponse() { return CollectorClientError(Case::malformedResponse, 0, std::nullopt); }
CollectorClientError CollectorClientError::invalidEnrollmentLink() { return CollectorClientError(Case::invalidEnrollmentLink, 0, std::nullopt); }
CollectorClientError CollectorClientError::notEnrolled() { return CollectorClientError(Case::notEnrolled, 0, std::nullopt); }

}  // namespace orvo
