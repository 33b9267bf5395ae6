#pragma once
#include <stdexcept>
#include <string>

namespace orvo {

// The platform refused access to contacts, calendars or notes. The payload is
// the authorization status number in decimal for contacts and calendars,
// "automation" or "unavailable" for notes.
class PIMAccessError : public std::runtime_error {
public:
    enum class Case { notAuthorized };

    static PIMAccessError notAuthorized(std::string payload) { return PIMAccessError(std::move(payload)); }

    Case errorCase() const noexcept { return Case::notAuthorized; }
    const std::string& payload() const noexcept { return payload_; }

private:
    explicit PIMAccessError(std::string payload)
        : std::runtime_error("access not authorized: " + payload), payload_(std::move(payload)) {}
    std::string payload_;
};

}  // namespace orvo
