#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo {

// The failure of one content upload. It carries no server text: only the
// HTTP status, for the `http` case, the error body's code when it had one
// (a revocation is told by its code), and the wait the answer asked for
// (its "Retry-After", or an error body's `retry_after_s`), when it named one.
class TransferError : public std::runtime_error {
public:
    enum class Case { http, malformedSession, unsupportedProtocol, malformedResponse, sourceChanged };

    static TransferError http(std::int64_t status, std::optional<std::uint64_t> retryAfterSeconds = std::nullopt,
                              std::optional<std::string> code = std::nullopt);
    static TransferError malformedSession();
    static TransferError unsupportedProtocol();
    static TransferError malformedResponse();
    static TransferError sourceChanged();

    Case errorCase() const noexcept { return case_; }
    std::int64_t status() const noexcept { return status_; }  // http only, else 0
    std::optional<std::uint64_t> retryAfterSeconds() const noexcept { return retryAfter_; }
    // The error body's code (http only; none without an error body).
    const std::optional<std::string>& code() const noexcept { return code_; }
    // A failure that may pass: an answer of 408, 429 or 5xx.
    bool isTransient() const noexcept {
        return case_ == Case::http && (status_ == 408 || status_ == 429 || (status_ >= 500 && status_ <= 599));
    }

    friend bool operator==(const TransferError& a, const TransferError& b) noexcept {
        return a.case_ == b.case_ && (a.case_ != Case::http || a.status_ == b.status_);
    }

private:
    TransferError(Case c, std::int64_t status, std::optional<std::uint64_t> retryAfter = std::nullopt,
                  std::optional<std::string> code = std::nullopt);
    Case case_;
    std::int64_t status_;
    std::optional<std::uint64_t> retryAfter_;
    std::optional<std::string> code_;
};

const char* toString(TransferError::Case c) noexcept;

}  // namespace orvo
