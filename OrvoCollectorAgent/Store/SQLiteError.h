#pragma once
#include <cstdint>
#include <stdexcept>

namespace orvo {

// A failed SQLite call, carrying the primary result code SQLite returned
// (5 busy, 19 constraint, 21 misuse ...). Code 0 means the call succeeded but
// gave no connection or no statement. No message text is kept.
class SQLiteError : public std::runtime_error {
public:
    explicit SQLiteError(std::int32_t code);

    std::int32_t code() const noexcept { return code_; }

    friend bool operator==(const SQLiteError& a, const SQLiteError& b) noexcept { return a.code_ == b.code_; }

private:
    std::int32_t code_;
};

}  // namespace orvo
