#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"

#include <sqlite3.h>

#include <string>

#include "OrvoCollectorAgent/Store/StateFolderEntries.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

SQLiteValue readCell(sqlite3_stmt* stmt, int column, bool storedText) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return SQLiteValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT:
            return SQLiteValue(sqlite3_column_double(stmt, column));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            if (!p) return SQLiteValue();
            const int n = sqlite3_column_bytes(stmt, column);
            const std::string_view bytes(p, n > 0 ? static_cast<std::size_t>(n) : 0);
            return SQLiteValue(storedText ? std::string(bytes) : UTF8::lossy(bytes));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
            const int n = sqlite3_column_bytes(stmt, column);
            if (!p || n < 1) return SQLiteValue(Bytes{});
            return SQLiteValue(Bytes(p, p + n));
        }
        default:
            return SQLiteValue();
    }
}

// Leaves a kept statement ready for its next use however this one ends:
// reset (ending its read of the database) and its bindings cleared.
struct ResetAfterUse {
    sqlite3_stmt* stmt;
    ~ResetAfterUse() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// A pragma may do its work when it is prepared, not when it runs: its
// statement is never kept for another run.
bool isPragma(const std::string& sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r')) ++i;
    return sqlite3_strnicmp(sql.c_str() + i, "PRAGMA", 6) == 0;
}

// Whether running the statement outside a transaction may commit: it writes,
// or it begins or ends a transaction (SQLite counts those as read-only). A
// text that does not start with a keyword counts as one that may.
bool mayCommitStatement(sqlite3_stmt* stmt, const std::string& sql) {
    if (!sqlite3_stmt_readonly(stmt)) return true;
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r')) ++i;
    const char* text = sql.c_str() + i;
    if (i == sql.size() || !((*text >= 'A' && *text <= 'Z') || (*text >= 'a' && *text <= 'z'))) return true;
    for (const char* keyword : {"BEGIN", "COMMIT", "END", "SAVEPOINT", "RELEASE"}) {
        const std::size_t n = std::char_traits<char>::length(keyword);
        if (sqlite3_strnicmp(text, keyword, static_cast<int>(n)) == 0) return true;
    }
    return false;
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(const std::string& path, bool readOnly) {
    handle_ = nullptr;
    sqlite3* db = nullptr;
    // Never through a link: one planted at the path would have SQLite make
    // the database (and its companions) wherever it points.
    const int flags = SQLITE_OPEN_NOFOLLOW | (readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                                                       : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    // The folders above the database's own folder are taken as the system
    // resolves them (a linked ~/.local/share is the custodian's choice); the
    // no-follow rule then applies to the folder and the file alone.
    const std::string opened = path.starts_with('/') ? StateFolderEntries::resolvedAbove(path) : path;
    const int rc = sqlite3_open_v2(opened.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (db) sqlite3_close(db);
        throw SQLiteError(rc);
    }
    if (!db) throw SQLiteError(0);
    handle_ = db;
    sqlite3_busy_timeout(handle_, busyTimeoutMs);
}

SQLiteDatabase::~SQLiteDatabase() { close(); }

void SQLiteDatabase::close() noexcept {
    cache_.clear();  // finalized before the connection goes
    if (handle_) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
    relaxed_ = false;
}

void SQLiteDatabase::waitForDiskAgain() {
    if (!relaxed_ || !handle_ || !sqlite3_get_autocommit(handle_)) return;
    const int rc = sqlite3_exec(handle_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLiteError(rc);
    relaxed_ = false;
}

void SQLiteDatabase::beginGrouped(const std::string& beginSQL) {
    sqlite3* handle = openHandle();
    if (!relaxed_) {
        // Through exec: the pragma acts when prepared, so it is never kept.
        const int rc = sqlite3_exec(handle, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw SQLiteError(rc);
        relaxed_ = true;
    }
    Kept& kept = cached(beginSQL, {});
    const ResetAfterUse reset{kept.statement.stmt()};
    run(kept.statement);
}

sqlite3* SQLiteDatabase::openHandle() const {
    if (!handle_) throw SQLiteError(SQLITE_MISUSE);
    return handle_;
}

Statement SQLiteDatabase::prepare(const std::string& sql) {
    // Whoever runs the statement, it commits as a durable one would.
    waitForDiskAgain();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(openHandle(), sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        throw SQLiteError(rc);
    }
    if (!stmt) throw SQLiteError(0);
    return Statement(stmt);
}

std::vector<SQLiteRow> SQLiteDatabase::rows(Statement& statement) { return rows(statement, {}); }

std::vector<SQLiteRow> SQLiteDatabase::rows(Statement& statement, const std::set<int>& storedText) {
    sqlite3_stmt* stmt = statement.stmt();
    if (!stmt) throw SQLiteError(SQLITE_MISUSE);
    std::vector<SQLiteRow> result;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        SQLiteRow row;
        row.reserve(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) row.push_back(readCell(stmt, c, storedText.contains(c)));
        result.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw SQLiteError(rc);
    return result;
}

void SQLiteDatabase::run(Statement& statement) {
    sqlite3_stmt* stmt = statement.stmt();
    if (!stmt) throw SQLiteError(SQLITE_MISUSE);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw SQLiteError(rc);
}

SQLiteDatabase::Kept& SQLiteDatabase::cached(const std::string& sql, const std::vector<SQLiteValue>& params) {
    sqlite3* handle = openHandle();
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            if (stmt) sqlite3_finalize(stmt);
            throw SQLiteError(rc);
        }
        if (!stmt) throw SQLiteError(0);
        Kept kept{Statement(stmt), mayCommitStatement(stmt, sql)};
        if (cache_.size() >= maxCachedStatements) cache_.clear();
        found = cache_.emplace(sql, std::move(kept)).first;
    }
    Kept& kept = found->second;
    try {
        kept.statement.bind(params);
    } catch (...) {
        sqlite3_clear_bindings(kept.statement.stmt());
        throw;
    }
    return kept;
}

std::vector<SQLiteRow> SQLiteDatabase::query(const std::string& sql, const std::vector<SQLiteValue>& params) {
    return query(sql, params, {});
}

std::vector<SQLiteRow> SQLiteDatabase::query(const std::string& sql, const std::vector<SQLiteValue>& params,
                                             const std::set<int>& storedText) {
    if (isPragma(sql)) {
        Statement once = prepare(sql);
        once.bind(params);
        return rows(once, storedText);
    }
    Kept& kept = cached(sql, params);
    const ResetAfterUse reset{kept.statement.stmt()};
    if (kept.mayCommit) waitForDiskAgain();
    return rows(kept.statement, storedText);
}

void SQLiteDatabase::execute(const std::string& sql, const std::vector<SQLiteValue>& params) {
    if (isPragma(sql)) {
        Statement once = prepare(sql);
        once.bind(params);
        run(once);
        return;
    }
    Kept& kept = cached(sql, params);
    const ResetAfterUse reset{kept.statement.stmt()};
    if (kept.mayCommit) waitForDiskAgain();
    run(kept.statement);
}

void SQLiteDatabase::exec(const std::string& sql) {
    waitForDiskAgain();  // a script may write or begin a transaction
    const int rc = sqlite3_exec(openHandle(), sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLiteError(rc);
}

std::set<std::string> SQLiteDatabase::columns(const std::string& table) {
    std::set<std::string> names;
    for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {SQLiteValue(table)})) {
        if (!row.empty())
            if (const auto* name = row[0].ifText()) names.insert(*name);
    }
    return names;
}

}  // namespace orvo
