/*
 * Maps each RelayError code to a fixed message for std::runtime_error. The refused factory also
 * records the server's HTTP status and error code on the error.
 */
#include "OrvoCollectorKit/Live/RelayTransport.h"

namespace orvo {

namespace {
const char* describe(RelayError::Code code) {
    switch (code) {
        case RelayError::Code::notWebSocketURL: return "not a WebSocket URL the relay may use";
        case RelayError::Code::closed: return "the relay connection is closed";
        case RelayError::Code::frameTooLarge: return "relay frame too large";
        case RelayError::Code::refused: return "the server refused the relay connection";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "relay error";
}
}  // namespace

RelayError::RelayError(Code code) : std::runtime_error(describe(code)), code_(code) {}

RelayError RelayError::refused(std::int64_t status, std::optional<std::string> errorCode) {
    RelayError error(Code::refused);
    error.status_ = status;
    error.errorCode_ = std::move(errorCode);
    return error;
}

}  // namespace orvo
