#pragma once
#include <cstdint>
#include <stdexcept>

namespace orvo {

// The failure of one content upload. It carries no server text: only the
// HTTP status, for the `http` case.
class TransferError : public std::runtime_error {
public:
    enum class Case { http, malformedSession, unsupportedProtocol, malformedResponse, sourceChanged };

    static TransferError http(std::int64_t status);
    static TransferError malformedSession();
    static TransferError unsupportedProtocol();
    static TransferError malformedResponse();
    static TransferError sourceChanged();

    Case errorCase() const noexcept { return case_; }
    std::int64_t status() const noexcept { return status_; }  // http only, else 0

    friend bool operator==(const TransferError& a, const TransferError& b) noexcept {
        return a.case_ == b.case_ && (a.case_ != Case::http || a.status_ == b.status_);
    }

private:
    TransferError(Case c, std::int64_t status);
    Case case_;
    std::int64_t status_;
};

const char* toString(TransferError::Case c) noexcept;

}  // namespace orvo
