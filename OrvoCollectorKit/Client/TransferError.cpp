/*
 * Builds upload failures and their messages: each factory fixes the case, only the http factory
 * keeps a status, wait and code, and the message names the case plus the status for http.
 */
#include "OrvoCollectorKit/Client/TransferError.h"

#include <string>

namespace orvo {
namespace {

std::string describe(TransferError::Case c, std::int64_t status) {
    // The message never carries server text: a 503 answer reads "transfer: http 503", a bad
    // session reads "transfer: malformedSession".
    std::string text = std::string("transfer: ") + toString(c);
    if (c == TransferError::Case::http) text += " " + std::to_string(status);
    return text;
}

}  // namespace

TransferError::TransferError(Case c, std::int64_t status, std::optional<std::uint64_t> retryAfter,
                             std::optional<std::string> code)
    : std::runtime_error(describe(c, status)), case_(c), status_(status), retryAfter_(retryAfter), code_(std::move(code)) {}

TransferError TransferError::http(std::int64_t status, std::optional<std::uint64_t> retryAfterSeconds,
                                  std::optional<std::string> code) {
    return TransferError(Case::http, status, retryAfterSeconds, std::move(code));
}
// Non-http cases store status 0, which equality and isTransient both disregard because they test
// the case first.
TransferError TransferError::malformedSession() { return TransferError(Case::malformedSession, 0); }
TransferError TransferError::unsupportedProtocol() { return TransferError(Case::unsupportedProtocol, 0); }
TransferError TransferError::malformedResponse() { return TransferError(Case::malformedResponse, 0); }
TransferError TransferError::sourceChanged() { return TransferError(Case::sourceChanged, 0); }

const char* toString(TransferError::Case c) noexcept {
    switch (c) {
        case TransferError::Case::http: return "http";
        case TransferError::Case::malformedSession: return "malformedSession";
        case TransferError::Case::unsupportedProtocol: return "unsupportedProtocol";
        case TransferError::Case::malformedResponse: return "malformedResponse";
        case TransferError::Case::sourceChanged: return "sourceChanged";
    }
    // Reached only for a value outside the enumerators, such as one cast from an out-of-range
    // integer; every declared case returns inside the switch.
    return "unknown";
}

}  // namespace orvo
