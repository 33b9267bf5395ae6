#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo {

// The collector client's failure. It carries no message of the server's: only
// the HTTP status and the error body's code, for the `server` case.
class CollectorClientError : public std::runtime_error {
public:
    enum class Case { server, malformedResponse, invalidEnrollmentLink, notEnrolled };

    static CollectorClientError server(std::int64_t status, std::optional<std::string> code);
    static CollectorClientError malformedResponse();
    static CollectorClientError invalidEnrollmentLink();
    static CollectorClientError notEnrolled();

    Case errorCase() const noexcept { return case_; }
    std::int64_t status() const noexcept { return status_; }                    // server only, else 0
    const std::optional<std::string>& code() const noexcept { return code_; }  // server only

    friend bool operator==(const CollectorClientError& a, const CollectorClientError& b) noexcept {
        if (a.case_ != b.case_) return false;
        return a.case_ != Case::server || (a.status_ == b.status_ && a.code_ == b.code_);
    }

private:
    CollectorClientError(Case c, std::int64_t status, std::optional<std::string> code);
    Case case_;
    std::int64_t status_;
    std::optional<std::string> code_;
};

const char* toString(CollectorClientError::Case c) noexcept;

}  // namespace orvo
