#pragma once
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/SQLiteValue.h"
#include "OrvoCollectorAgent/Store/Statement.h"

struct sqlite3;

namespace orvo {

// One SQLite connection, opened in no-mutex mode: it is not safe for
// concurrent use, and its owner serialises every call with a lock of its own.
// Shared by reference (std::shared_ptr); the connection closes when the
// object goes. `query` and `execute` keep each text's prepared statement for
// the life of the connection and reuse it (reset, bindings cleared) at the
// next call with the same text: preparing costs more than most of the
// statements the queue runs. There is no transaction and no retry here.
// Another process's lock is waited for by SQLite's busy handler for up to
// 5000 ms.
class SQLiteDatabase {
public:
    static constexpr int busyTimeoutMs = 5000;

    // Opens the file read-only, or read-write creating it when missing.
    // Throws SQLiteError with the open's code (0 when no connection came back).
    SQLiteDatabase(const std::string& path, bool readOnly);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // The raw connection; null once closed.
    sqlite3* handle() const noexcept { return handle_; }
    // Closes the connection (sqlite3_close_v2) and clears the handle. Every
    // later call fails with SQLiteError code 21. Never throws; twice is harmless.
    void close() noexcept;

    // Runs the first statement of the text with the parameters bound to
    // positions 1..n and returns every row. The statement is prepared at the
    // first call with this text and kept; it is reset and its bindings
    // cleared after every use, also a failed one, so it holds no read
    // transaction open and no value of an earlier call. A pragma is prepared
    // anew each time (some act when prepared). Throws SQLiteError.
    std::vector<SQLiteRow> query(const std::string& sql, const std::vector<SQLiteValue>& params = {});
    // Runs the first statement of the text to completion; rows are dropped.
    void execute(const std::string& sql, const std::vector<SQLiteValue>& params = {});
    // Runs every statement of the text with sqlite3_exec (pragmas, scripts,
    // BEGIN/COMMIT/ROLLBACK). Throws SQLiteError with the result code.
    void exec(const std::string& sql);
    // Names of the table's columns; empty for a table that does not exist.
    std::set<std::string> columns(const std::string& table);

    // Prepares the first statement of the text on this connection. Throws
    // SQLiteError (0 when the text holds no statement).
    Statement prepare(const std::string& sql);
    // How many statements the connection keeps for reuse.
    std::size_t cachedStatements() const noexcept { return cache_.size(); }
    // Texts kept at most; past it the kept statements are finalized and the
    // cache starts again (texts built with values in them would grow it).
    static constexpr std::size_t maxCachedStatements = 128;
    // Steps a prepared statement through all its rows and returns them.
    static std::vector<SQLiteRow> rows(Statement& statement);
    // Steps a prepared statement until it is done, dropping rows.
    static void run(Statement& statement);

private:
    sqlite3* openHandle() const;  // the handle, or SQLiteError 21 when closed
    // The kept statement of the text, prepared and kept at its first use,
    // with the parameters bound.
    Statement& cached(const std::string& sql, const std::vector<SQLiteValue>& params);
    sqlite3* handle_ = nullptr;
    std::unordered_map<std::string, Statement> cache_;
};

}  // namespace orvo
