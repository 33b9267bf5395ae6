// Upload sessions (the `upload_sessions` table), the transfer's steps for one
// entry, and the migration that moved the sessions out of `meta`.
#include <sqlite3.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

namespace {

constexpr const char* uploadColumns =
    "SELECT entry_id, manifest_id, ordinal, session, tus_location, parts_sent, completion_key FROM upload_sessions ";

std::optional<std::string> optionalText(const SQLiteValue& value) {
    if (const auto* text = value.ifText()) return *text;
    return std::nullopt;
}

CollectorStore::UploadSessionRow uploadRow(const SQLiteRow& row) {
    CollectorStore::UploadSessionRow upload;
    upload.entryID = row.at(0).textValue().value_or("");
    upload.manifestID = row.at(1).textValue().value_or("");
    upload.ordinal = row.at(2).int64Value().value_or(0);
    upload.session = row.at(3).textValue().value_or("");
    upload.tusLocation = optionalText(row.at(4));
    upload.partsSent = row.at(5).textValue().value_or("[]");
    upload.completionKey = optionalText(row.at(6));
    return upload;
}

std::vector<SQLiteValue> uploadParameters(const CollectorStore::UploadSessionRow& row) {
    return {SQLiteValue(row.entryID),
            SQLiteValue(row.manifestID),
            SQLiteValue(row.ordinal),
            SQLiteValue(row.session),
            row.tusLocation ? SQLiteValue(*row.tusLocation) : SQLiteValue(),
            SQLiteValue(row.partsSent),
            row.completionKey ? SQLiteValue(*row.completionKey) : SQLiteValue()};
}

constexpr const char* uploadReplaceSQL =
    "INSERT OR REPLACE INTO upload_sessions(entry_id, manifest_id, ordinal, session, tus_location, parts_sent,"
    " completion_key) VALUES(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* uploadDeleteSQL = "DELETE FROM upload_sessions WHERE entry_id = ?";

// A session as the version before kept it in `meta` (StoredUpload's JSON:
// manifest_id, ordinal, session, tus_location, parts_sent, completion_key);
// none when it does not read, as that version then began the upload anew.
std::optional<CollectorStore::UploadSessionRow> legacyUpload(const std::string& entryID, const std::string& text) {
    try {
        const JSONValue value = JCS::parseText(text);
        const JSONObject& o = JSONRead::object(value);
        CollectorStore::UploadSessionRow row;
        row.entryID = entryID;
        row.manifestID = JSONRead::string(o, "manifest_id");
        row.ordinal = JSONRead::integer(o, "ordinal");
        row.session = JCS::canonicalString(JSONValue(JSONRead::object(o, "session")));
        row.tusLocation = JSONRead::optionalString(o, "tus_location");
        if (const auto* parts = JSONRead::optionalArray(o, "parts_sent")) row.partsSent = JCS::canonicalString(JSONValue(*parts));
        row.completionKey = JSONRead::optionalString(o, "completion_key");
        return row;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void CollectorStore::migrate(const std::function<void()>& moving, bool& said) {
    std::lock_guard guard(lock_);
    // Marked first, in a commit of its own, so that whoever opens the file
    // meanwhile learns why it is busy. A mark left by a move that was killed
    // only makes a later opener wait while the file is busy.
    try {
        writeMeta(MetaKeys::schemaMove, "1");
    } catch (const SQLiteError& error) {
        // Busy: another process writes, perhaps its own move (below).
        if (error.code() != SQLITE_BUSY) throw;
    }
    untilMoved([this] { db_->execute(beginSQL); }, moving, said);
    try {
        // Read again inside the transaction: another process may have done it.
        const auto parsed = parseInteger(readMeta(MetaKeys::schemaVersion).value_or("0"));
        if (!parsed || *parsed < schemaVersion) {
            const std::string sessionPrefix = MetaKeys::legacyUploadSessionPrefix;
            const std::string locationPrefix = MetaKeys::legacyUploadLocationPrefix;
            // substr, not LIKE: "_" is a wildcard there.
            const auto rows = db_->query("SELECT key, value FROM meta WHERE substr(key, 1, ?) = ?",
                                         {SQLiteValue(static_cast<std::int64_t>(sessionPrefix.size())),
                                          SQLiteValue(sessionPrefix)});
            for (const auto& row : rows) {
                const auto key = row.at(0).textValue();
                const auto value = row.at(1).textValue();
                if (!key || !value) continue;
                const std::string entryID = key->substr(sessionPrefix.size());
                // The table already holding the entry's session (written by this
                // version before an older one ran) keeps it.
                if (const auto upload = legacyUpload(entryID, *value))
                    db_->execute("INSERT OR IGNORE INTO upload_sessions(entry_id, manifest_id, ordinal, session,"
                                 " tus_location, parts_sent, completion_key) VALUES(?, ?, ?, ?, ?, ?, ?)",
                                 uploadParameters(*upload));
            }
            for (const std::string& prefix : {sessionPrefix, locationPrefix})
                db_->execute("DELETE FROM meta WHERE substr(key, 1, ?) = ?",
                             {SQLiteValue(static_cast<std::int64_t>(prefix.size())), SQLiteValue(prefix)});
            // Version 3: each entry's item key, the ledger of items filled
            // from the rows kept, and the trigger that keeps it up.
            bool keyed = false;
            for (const auto& column : db_->query("SELECT name FROM pragma_table_info('entries')"))
                if (!column.empty() && column[0].textValue() == std::optional<std::string>("item_key")) keyed = true;
            if (!keyed) db_->execute("ALTER TABLE entries ADD COLUMN item_key TEXT");
            db_->execute("DELETE FROM items");
            fillItemLedger();
            db_->exec(itemTriggerSQL);
            writeMeta(MetaKeys::schemaVersion, std::to_string(schemaVersion));
        }
        writeMeta(MetaKeys::schemaMove, std::nullopt);
        db_->execute(commitSQL);
    } catch (...) {
        sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        // A move that failed leaves the file as it was, its mark too.
        try {
            writeMeta(MetaKeys::schemaMove, std::nullopt);
        } catch (...) {
            // Left: it only makes a later opener wait while the file is busy.
        }
        throw;
    }
}

std::optional<CollectorStore::UploadSessionRow> CollectorStore::uploadSession(const std::string& entryID) {
    std::lock_guard guard(lock_);
    const auto rows = db_->query(std::string(uploadColumns) + "WHERE entry_id = ?", {SQLiteValue(entryID)});
    if (rows.empty()) return std::nullopt;
    return uploadRow(rows[0]);
}

CollectorStore::TransferStart CollectorStore::transferStart(const std::string& entryID) {
    std::lock_guard guard(lock_);
    auto rows = db_->query(
        "SELECT e.entry_id, e.walk_id, e.tier, e.size, e.sha256, e.state, e.reason, e.manifest_id, e.ordinal,\n"
        "  e.transport_mismatches, e.content_ref, u.entry_id, u.manifest_id, u.ordinal, u.session, u.tus_location,\n"
        "  u.parts_sent, u.completion_key\n"
        "FROM entries e LEFT JOIN upload_sessions u ON u.entry_id = e.entry_id WHERE e.entry_id = ?",
        {SQLiteValue(entryID)});
    TransferStart start;
    if (rows.empty() || rows[0].size() < 18) return start;
    SQLiteRow& row = rows[0];
    if (!row[11].isNull()) start.upload = uploadRow(SQLiteRow(row.begin() + 11, row.end()));
    row.resize(11);
    start.item = queueItemFromRow(std::move(row));
    return start;
}

std::vector<CollectorStore::UploadSessionRow> CollectorStore::uploadSessions() {
    std::lock_guard guard(lock_);
    std::vector<UploadSessionRow> uploads;
    for (const auto& row : db_->query(std::string(uploadColumns) + "ORDER BY entry_id")) uploads.push_back(uploadRow(row));
    return uploads;
}

void CollectorStore::keepUploadSession(const UploadSessionRow& row, Durability durability) {
    Lock held(lock_);
    Transaction transaction(*this, held, durability);
    db_->execute(uploadReplaceSQL, uploadParameters(row));
    transaction.commit();
}

void CollectorStore::dropUploadSession(const std::string& entryID, Durability durability) {
    Lock held(lock_);
    Transaction transaction(*this, held, durability);
    db_->execute(uploadDeleteSQL, {SQLiteValue(entryID)});
    transaction.commit();
}

bool CollectorStore::markUploadStarted(const std::string& entryID, const std::string& at) {
    Lock held(lock_);
    bool moved = false;
    grouped(held, [&] {
        moved = moveEntry(entryID, EntryState::uploaded, std::nullopt, std::nullopt, std::nullopt, at,
                          EntryState::declared);
    });
    return moved;
}

std::int64_t CollectorStore::requeueAfterMismatch(const std::string& entryID, const std::string& at) {
    Lock held(lock_);
    std::int64_t count = 0;
    grouped(held, [&] {
        count = noteTransportMismatchLocked(held, entryID);
        moveEntry(entryID, EntryState::declared, std::nullopt, std::nullopt, std::nullopt, at, EntryState::uploaded);
    });
    return count;
}

bool CollectorStore::settleTransfer(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                                    const std::string& at) {
    Lock held(lock_);
    bool moved = false;
    grouped(held, [&] {
        moved = moveEntry(entryID, to, reason, std::nullopt, std::nullopt, at, std::nullopt);
        // The entry has left the queue: its upload will not be resumed.
        db_->execute(uploadDeleteSQL, {SQLiteValue(entryID)});
    });
    return moved;
}

}  // namespace orvo
