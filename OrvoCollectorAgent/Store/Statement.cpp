/*
 * Owns the lifetime of one prepared SQLite statement and binds lists of values to it. The
 * statement is finalized in the destructor and before a move-assignment takes another, and a
 * moved-from object holds null so it finalizes nothing; bind maps each SQLiteValue kind to its
 * matching sqlite3_bind call.
 */
#include "OrvoCollectorAgent/Store/Statement.h"

#include <sqlite3.h>

#include <climits>

#include "OrvoCollectorAgent/Store/SQLiteError.h"

namespace orvo {

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

void Statement::bind(const std::vector<SQLiteValue>& values) {
    if (!stmt_) throw SQLiteError(SQLITE_MISUSE);
    // Parameter positions are ints, so a longer list could not be numbered.
    if (values.size() > static_cast<std::size_t>(INT_MAX)) throw SQLiteError(SQLITE_RANGE);
    int position = 1;
    for (const auto& value : values) {
        int rc = SQLITE_OK;
        switch (value.kind()) {
            case SQLiteValue::Kind::Int:
                rc = sqlite3_bind_int64(stmt_, position, *value.ifInt());
                break;
            case SQLiteValue::Kind::Double:
                rc = sqlite3_bind_double(stmt_, position, *value.ifDouble());
                break;
            case SQLiteValue::Kind::Text: {
                const std::string& s = *value.ifText();
                // An empty string binds a static "" of length 0, which SQLite need not copy.
                if (s.empty())
                    rc = sqlite3_bind_text(stmt_, position, "", 0, SQLITE_STATIC);
                else
                    rc = sqlite3_bind_text64(stmt_, position, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            case SQLiteValue::Kind::Blob: {
                const Bytes& b = *value.ifBlob();
                if (b.empty())
                    rc = sqlite3_bind_zeroblob(stmt_, position, 0);
                else
                    rc = sqlite3_bind_blob64(stmt_, position, b.data(), b.size(), SQLITE_TRANSIENT);
                break;
            }
            case SQLiteValue::Kind::Null:
                rc = sqlite3_bind_null(stmt_, position);
                break;
        }
        if (rc != SQLITE_OK) throw SQLiteError(rc);
        ++position;
    }
}

}  // namespace orvo
