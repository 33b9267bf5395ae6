#include "OrvoCollectorKit/Live/RelayTransport.h"

namespace orvo {

namespace {
const char* describe(RelayError::Code code) {
    switch (code) {
        case RelayError::Code::notWebSocketURL: return "not a WebSocket URL the relay may use";
        case RelayError::Code::closed: return "the relay connection is closed";
        case RelayError::Code::frameTooLarge: return "relay frame too large";
    }
    return "relay error";
}
}  // namespace

RelayError::RelayError(Code code) : std::runtime_error(describe(code)), code_(code) {}

}  // namespace orvo
