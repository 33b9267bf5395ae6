#pragma once
#include <vector>

#include "OrvoCollectorAgent/Store/SQLiteValue.h"

struct sqlite3_stmt;

namespace orvo {

// Owns one prepared statement and finalizes it when dropped. Made from a
// statement its owner prepared with sqlite3_prepare_v2 on a connection's
// handle; used by one thread at a time, like its connection.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;

    sqlite3_stmt* stmt() const noexcept { return stmt_; }

    // Binds the values to positions 1..n in order. Empty text binds as a
    // zero-length text and an empty blob as a zero-length blob, never NULL.
    // Throws SQLiteError with the code of the first failing bind; later values
    // are not bound.
    void bind(const std::vector<SQLiteValue>& values);

private:
    sqlite3_stmt* stmt_;
};

}  // namespace orvo
