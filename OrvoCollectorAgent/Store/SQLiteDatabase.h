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
    // As query, but a text cell of one of the result columns `storedText`
    // lists (counted from 0) comes back as the bytes the database holds,
    // ill-formed UTF-8 and all, where query gives U+FFFD for each ill-formed
    // sequence: identifiers that differ in one such byte stay apart.
    std::vector<SQLiteRow> query(const std::string& sql, const std::vector<SQLiteValue>& params,
                                 const std::set<int>& storedText);
    // Runs the first statement of the text to completion; rows are dropped.
    void execute(const std::string& sql, const std::vector<SQLiteValue>& params = {});
    // Runs every statement of the text with sqlite3_exec (pragmas, scripts,
    // BEGIN/COMMIT/ROLLBACK). Throws SQLiteError with the result code.
    void exec(const std::string& sql);

    // Begins a transaction (the text, a kept statement) whose commit does not
    // wait for the disk: synchronous = NORMAL, which with write-ahead logging
    // loses nothing to a killed process, only the last commits to a power
    // cut. Every other commit on this connection waits for the disk as a
    // commit at synchronous = FULL does: before anything outside a
    // transaction that may write, and before any other transaction begins,
    // the connection goes back to FULL. The level is set only when it
    // changes (a pragma is parsed anew each time), so a run of grouped
    // transactions with reads between them sets it once. Throws SQLiteError.
    void beginGrouped(const std::string& beginSQL);
    // Whether the connection's commits outside a grouped transaction wait
    // for the disk now: false only between a grouped transaction's begin and
    // the next statement that may write outside one.
    bool waitsForDisk() const noexcept { return !relaxed_; }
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
    // The same, the text of the columns `storedText` lists as stored (query).
    static std::vector<SQLiteRow> rows(Statement& statement, const std::set<int>& storedText);
    // Steps a prepared statement until it is done, dropping rows.
    static void run(Statement& statement);

private:
    sqlite3* openHandle() const;  // the handle, or SQLiteError 21 when closed
    // A kept statement and whether running it outside a transaction may
    // commit (it writes, or it begins or ends a transaction).
    struct Kept {
        Statement statement;
        bool mayCommit = true;
    };
    // The kept statement of the text, prepared and kept at its first use,
    // with the parameters bound.
    Kept& cached(const std::string& sql, const std::vector<SQLiteValue>& params);
    // Back to synchronous = FULL when a grouped transaction left the level
    // at NORMAL and no transaction is open.
    void waitForDiskAgain();
    sqlite3* handle_ = nullptr;
    bool relaxed_ = false;  // the level was set to NORMAL by beginGrouped
    std::unordered_map<std::string, Kept> cache_;
};

}  // namespace orvo
