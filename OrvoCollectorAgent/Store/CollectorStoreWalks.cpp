// Walks, manifest parts, freezes, acknowledgements and pending actions of the
// queue store.
#include <sqlite3.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/StoreRows.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

using StoreRows::textOr;

// Six columns in the order readWalk reads them by index (0 through 5), with a trailing space so a
// WHERE or ORDER clause can be appended directly.
const char* const walkColumns = "SELECT walk_id, kind, command_id, started_at, completed_at, sources_done FROM walks ";

// A stored entry text decoded as the platform's JSON decoder would; none for
// a cell that is not text or a text that does not decode.
std::optional<ManifestEntry> decodeEntry(const SQLiteValue& cell) {
    const auto* text = cell.ifText();
    if (!text) return std::nullopt;
    try {
        // Any std::exception from reading the text or from ManifestEntry::fromJSON becomes none,
        // so a row with a damaged entry text is skipped by callers rather than stopping a listing.
        return ManifestEntry::fromJSON(readResponseJSON(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A row of (sequence or row number, entry text, state, reason) as a walk's
// entry row; none for a row without its number.
std::optional<CollectorStore::WalkEntryRow> walkEntryRow(const std::vector<SQLiteValue>& row) {
    // Needs four cells and an integer first cell; a row whose entry text does not decode is still
    // returned, with its entry left empty, so paging by seq keeps moving past it.
    if (row.size() < 4 || !row[0].ifInt()) return std::nullopt;
    CollectorStore::WalkEntryRow one;
    one.seq = *row[0].ifInt();
    one.entry = decodeEntry(row[1]);
    // A state text not recognised reads as hashed; a state cell that is not text leaves the field
    // at its default.
    if (const auto* state = row[2].ifText()) one.state = entryStateFromText(*state).value_or(EntryState::hashed);
    if (const auto* reason = row[3].ifText()) one.reason = notFrozenReasonFromText(*reason);
    return one;
}

// Runs `body` inside BEGIN IMMEDIATE … COMMIT; any failure rolls all of it back and is thrown.
template <class F>
void inTransaction(SQLiteDatabase& db, F&& body) {
    // IMMEDIATE takes SQLite's write lock at BEGIN, so another writer makes this call fail before
    // any part of body has run.
    db.exec("BEGIN IMMEDIATE");
    try {
        body();
    } catch (...) {
        // The ROLLBACK's own result is ignored so that the exception from body is the one the
        // caller sees.
        if (db.handle()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // No handle counts as SQLITE_MISUSE, so it is thrown like any other failed commit.
    const int rc = db.handle() ? sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        // A COMMIT that fails (for example, busy) can leave SQLite's transaction open; it is
        // rolled back so the connection is not left inside it.
        if (db.handle()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw SQLiteError(rc);
    }
}

// Marks the completed walks not yet frozen with parts not yet sent or
// entries still to upload (only `walkID` when given) as set aside: those
// parts are never sent, and those entries leave the queue unsent (held back
// as not sent, as a walk of an earlier device's are), their upload sessions
// with them, so no drain uploads them later. An upload in flight meanwhile
// settles nothing: the entry has left the queue.
void setAside(SQLiteDatabase& db, const std::optional<std::string>& walkID) {
    // Marks a walk with meta key prefix || walk_id when it is completed, not frozen, not a
    // live-query freeze, and either has fewer part rows than its largest of_parts (1 when no part
    // is recorded) or still has declared or uploaded entries. For example, a walk with two part
    // rows and of_parts 3 gets the mark, since 2 < 3. The walk filter is bound twice: when it is
    // none, every walk qualifies. INSERT OR IGNORE keeps a mark that is already there.
    db.execute("INSERT OR IGNORE INTO meta(key, value)\n"
               "SELECT ? || w.walk_id, '1' FROM walks w\n"
               "WHERE w.completed_at IS NOT NULL\n"
               "  AND (? IS NULL OR w.walk_id = ?)\n"
               "  AND w.walk_id NOT IN (SELECT walk_id FROM walk_freezes)\n"
               "  AND w.kind <> 'live_query_freeze'\n"
               "  AND ((SELECT COUNT(*) FROM walk_parts p WHERE p.walk_id = w.walk_id) <\n"
               "      COALESCE((SELECT MAX(p.of_parts) FROM walk_parts p WHERE p.walk_id = w.walk_id), 1)\n"
               "    OR EXISTS (SELECT 1 FROM entries e WHERE e.walk_id = w.walk_id\n"
               "                 AND e.state IN ('declared', 'uploaded')))",
               {SQLiteValue(MetaKeys::walkSetAsidePrefix), SQLiteValue::textOrNull(walkID),
                SQLiteValue::textOrNull(walkID)});
    // The marked-walk test shared by the two statements below; each binds the prefix for it.
    const std::string inSetAside = "EXISTS (SELECT 1 FROM meta m WHERE m.key = ? || entries.walk_id)";
    // Sessions go first: their subquery finds entries by the declared or uploaded state, which the
    // update below then takes away.
    db.execute("DELETE FROM upload_sessions WHERE entry_id IN (SELECT entry_id FROM entries\n"
               "  WHERE state IN ('declared', 'uploaded') AND " + inSetAside + ")",
               {SQLiteValue(MetaKeys::walkSetAsidePrefix)});
    // updated_at comes from SQLite's own clock in UTC, not from a time the caller passes in.
    db.execute("UPDATE entries SET state = 'not_frozen', reason = 'transfer_failed',\n"
               "  updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')\n"
               "WHERE state IN ('declared', 'uploaded') AND " + inSetAside,
               {SQLiteValue(MetaKeys::walkSetAsidePrefix)});
}

// A result cell without text reads as "failed"; the detail is kept only when it is text.
CommandAck decodeAck(std::string commandID, const SQLiteValue& result, const SQLiteValue& detail) {
    return CommandAck(std::move(commandID), textOr(result, "failed"), detail.textValue());
}

}  // namespace

// ---- Walks -----------------------------------------------------------------

void CollectorStore::beginWalk(const std::string& walkID, const std::string& kind,
                               const std::optional<std::string>& commandID, const std::string& startedAt,
                               bool wholeScope, const std::optional<WalkReach>& reach) {
    Lock held(lock_);
    // The mark, the walk row, its whole-scope mark and its reach are committed together.
    Transaction transaction(*this, held, Durability::durable);
    // The walks before the first this release begins were an earlier
    // release's: marked once, the first time.
    db_->execute("INSERT OR IGNORE INTO meta(key, value) SELECT ?, CAST(COALESCE(MAX(rowid), 0) AS TEXT) FROM walks",
                 {SQLiteValue(MetaKeys::offsetKeyedThroughWalk)});
    db_->execute("INSERT INTO walks(walk_id, kind, command_id, started_at) VALUES(?, ?, ?, ?)",
                 {SQLiteValue(walkID), SQLiteValue(kind), SQLiteValue::textOrNull(commandID), SQLiteValue(startedAt)});
    // The whole-scope mark is what openWholeScopeWalk and isWholeScopeWalk look for;
    // completeWalkLocked removes it.
    if (wholeScope) writeMeta(MetaKeys::walkWholeScopePrefix + walkID, "1");
    if (reach) writeWalkReach(walkID, *reach);
    transaction.commit();
}

// Returns false and changes nothing for a walk that is unknown or already completed; otherwise it
// empties everything the walk has read so far and stores the new reach, all in one durable
// transaction.
bool CollectorStore::restartWalk(const std::string& walkID, const WalkReach& reach) {
    Lock held(lock_);
    Transaction transaction(*this, held, Durability::durable);
    // Only a walk not completed: a completed one's parts may be on their way.
    if (db_->query("SELECT 1 FROM walks WHERE walk_id = ? AND completed_at IS NULL", {SQLiteValue(walkID)}).empty())
        return false;
    // Places are deleted before entries, because their subquery finds the entries by walk.
    db_->execute("DELETE FROM entry_places WHERE entry_id IN (SELECT entry_id FROM entries WHERE walk_id = ?)",
                 {SQLiteValue(walkID)});
    db_->execute("DELETE FROM entries WHERE walk_id = ?", {SQLiteValue(walkID)});
    for (const char* table : {"unlisted_items", "places_read_whole", "items_seen_not_listed"})
        db_->execute(std::string("DELETE FROM ") + table + " WHERE walk_id = ?", {SQLiteValue(walkID)});
    // With sources_done emptied, no source of the walk counts as read, so each one is read again.
    db_->execute("UPDATE walks SET sources_done = '' WHERE walk_id = ?", {SQLiteValue(walkID)});
    db_->execute(metaDeleteSQL, {SQLiteValue(recordedMarkKey(walkID))});
    writeWalkReach(walkID, reach);
    transaction.commit();
    return true;
}

// Only the first row is used, and it must have the six columns of walkColumns in that order; fewer
// give none.
std::optional<CollectorStore::WalkRecord> CollectorStore::readWalk(const std::string& sql,
                                                                   const std::vector<SQLiteValue>& params) {
    const auto rows = db_->query(sql, params);
    if (rows.empty() || rows[0].size() < 6) return std::nullopt;
    const auto& row = rows[0];
    WalkRecord walk;
    walk.walkID = textOr(row[0]);
    walk.kind = textOr(row[1]);
    walk.commandID = row[2].textValue();
    walk.startedAt = textOr(row[3]);
    walk.completedAt = row[4].textValue();
    walk.sourcesDone = StoreRows::splitList(textOr(row[5]));
    return walk;
}

std::optional<CollectorStore::WalkRecord> CollectorStore::openWalk() {
    Lock held(lock_);
    return openWalkLocked(held);
}

// The newest walk not completed, by its started_at text, with walk_id breaking a tie; readWalk
// keeps only that one row.
std::optional<CollectorStore::WalkRecord> CollectorStore::openWalkLocked(const Lock& held) {
    checkHeld(held);
    return readWalk(std::string(walkColumns) +
                        "WHERE completed_at IS NULL ORDER BY started_at DESC, walk_id DESC LIMIT 1",
                    {});
}

// Open walks that are either of kind full or carry the whole-scope mark; the newest one wins, by
// the same order as openWalkLocked.
std::optional<CollectorStore::WalkRecord> CollectorStore::openWholeScopeWalk() {
    std::lock_guard guard(lock_);
    return readWalk(std::string(walkColumns) +
                        "WHERE completed_at IS NULL\n"
                        "  AND (kind = 'full' OR EXISTS (SELECT 1 FROM meta WHERE key = ? || walk_id))\n"
                        "ORDER BY started_at DESC, walk_id DESC LIMIT 1",
                    {SQLiteValue(MetaKeys::walkWholeScopePrefix)});
}

// Reads only the meta mark: a walk of kind full with no mark gives false here, though
// openWholeScopeWalk would pick it.
bool CollectorStore::isWholeScopeWalk(const WalkRecord& walk) {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::walkWholeScopePrefix + walk.walkID).has_value();
}

std::optional<CollectorStore::WalkRecord> CollectorStore::newestWalk() {
    std::lock_guard guard(lock_);
    // By the order walks were begun, never by their time texts.
    return readWalk(std::string(walkColumns) +
                        "WHERE completed_at IS NULL OR walk_id = (SELECT value FROM meta WHERE key = ?)\n"
                        "ORDER BY rowid DESC LIMIT 1",
                    {SQLiteValue(MetaKeys::lastWalkID)});
}

std::optional<CollectorStore::WalkRecord> CollectorStore::walk(const std::string& walkID) {
    Lock held(lock_);
    return walkLocked(held, walkID);
}

std::optional<CollectorStore::WalkRecord> CollectorStore::walkLocked(const Lock& held, const std::string& walkID) {
    checkHeld(held);
    return readWalk(std::string(walkColumns) + "WHERE walk_id = ?", {SQLiteValue(walkID)});
}

void CollectorStore::completeWalk(const std::string& walkID, const std::string& completedAt) {
    Lock held(lock_);
    completeWalkLocked(held, walkID, completedAt);
}

// Used on its own, it opens a durable transaction; called inside a caller's transaction, it writes
// into that one and leaves the commit to the caller.
void CollectorStore::completeWalkLocked(const Lock& held, const std::string& walkID, const std::string& completedAt) {
    checkHeld(held);
    // All or nothing, its items joining the ledger with it: a walk marked
    // completed while the last walk still names the one before would be
    // missed by whoever reads the last pass.
    const auto body = [&] {
        // The walk's items join the ledger in the same write as completed_at, so the ledger and
        // the completed mark never disagree.
        applyWalkToLedger(walkID);
        db_->execute("UPDATE walks SET completed_at = ? WHERE walk_id = ?",
                     {SQLiteValue(completedAt), SQLiteValue(walkID)});
        writeMeta(recordedMarkKey(walkID), std::nullopt);  // no source is recorded into a completed walk
        writeMeta(MetaKeys::walkWholeScopePrefix + walkID, std::nullopt);  // nor resumed
        writeMeta(MetaKeys::lastWalkID, walkID);
        writeMeta(MetaKeys::lastWalkCompletedAt, completedAt);
    };
    // sqlite3_get_autocommit returns zero while a transaction is open on the connection.
    if (sqlite3* handle = db_->handle(); handle && !sqlite3_get_autocommit(handle))
        return body();  // the caller's transaction holds it
    Transaction transaction(*this, held, Durability::durable);
    body();
    transaction.commit();
}

// Entries whose text does not decode are skipped, so the list can be shorter than walkEntryCount.
std::vector<ManifestEntry> CollectorStore::walkEntries(const std::string& walkID) {
    std::lock_guard guard(lock_);
    std::vector<ManifestEntry> entries;
    for (const auto& row : db_->query("SELECT entry_json FROM entries WHERE walk_id = ? ORDER BY seq",
                                      {SQLiteValue(walkID)})) {
        if (row.empty()) continue;
        if (auto e = decodeEntry(row[0])) entries.push_back(std::move(*e));
    }
    return entries;
}

// Keyset paging: the caller passes the last seq it was given, and gets up to limit rows with a
// larger seq, in seq order.
std::vector<CollectorStore::WalkEntryRow> CollectorStore::walkEntriesAfter(const std::string& walkID,
                                                                           std::int64_t afterSeq, std::size_t limit) {
    std::lock_guard guard(lock_);
    std::vector<WalkEntryRow> rows;
    rows.reserve(limit);
    for (const auto& row : db_->query("SELECT seq, entry_json, state, reason FROM entries WHERE walk_id = ? AND seq > ? "
                                      "ORDER BY seq LIMIT ?",
                                      {SQLiteValue(walkID), SQLiteValue(afterSeq),
                                       SQLiteValue(static_cast<std::int64_t>(limit))})) {
        // Only a row without an integer seq is dropped; one whose entry fails to decode is kept
        // with an empty entry.
        if (auto one = walkEntryRow(row)) rows.push_back(std::move(*one));
    }
    return rows;
}

// Pages through held-back items by the items table's rowid, which is returned in the seq field;
// the state and reason come from the item, and the entry text from its joined entry.
std::vector<CollectorStore::WalkEntryRow> CollectorStore::heldBackEntriesAfter(std::int64_t afterRow,
                                                                               std::size_t limit) {
    std::lock_guard guard(lock_);
    std::vector<WalkEntryRow> rows;
    for (const auto& row : db_->query("SELECT i.rowid, e.entry_json, i.state, i.reason FROM items i\n"
                                      "JOIN entries e ON e.entry_id = i.entry_id\n"
                                      "WHERE i.rowid > ? AND i.state = 'not_frozen' ORDER BY i.rowid LIMIT ?",
                                      {SQLiteValue(afterRow), SQLiteValue(static_cast<std::int64_t>(limit))})) {
        if (auto one = walkEntryRow(row)) rows.push_back(std::move(*one));
    }
    return rows;
}

// Both ends are inclusive: firstSeq 5 and lastSeq 7 give seq 5, 6 and 7, skipping any that fail to
// decode.
std::vector<ManifestEntry> CollectorStore::walkEntriesBetween(const std::string& walkID, std::int64_t firstSeq,
                                                              std::int64_t lastSeq) {
    std::lock_guard guard(lock_);
    std::vector<ManifestEntry> entries;
    for (const auto& row : db_->query("SELECT entry_json FROM entries WHERE walk_id = ? AND seq >= ? AND seq <= ? "
                                      "ORDER BY seq",
                                      {SQLiteValue(walkID), SQLiteValue(firstSeq), SQLiteValue(lastSeq)})) {
        if (row.empty()) continue;
        if (auto e = decodeEntry(row[0])) entries.push_back(std::move(*e));
    }
    return entries;
}

std::int64_t CollectorStore::walkEntryCount(const std::string& walkID) {
    std::lock_guard guard(lock_);
    const auto rows = db_->query("SELECT COUNT(*) FROM entries WHERE walk_id = ?", {SQLiteValue(walkID)});
    // An empty result or an unreadable count reads as 0.
    return rows.empty() || rows[0].empty() ? 0 : rows[0][0].int64Value().value_or(0);
}

std::optional<ManifestEntry> CollectorStore::entry(const std::string& entryID) {
    Lock held(lock_);
    return entryLocked(held, entryID);
}

std::optional<ManifestEntry> CollectorStore::entryLocked(const Lock& held, const std::string& entryID) {
    checkHeld(held);
    const auto rows = db_->query("SELECT entry_json FROM entries WHERE entry_id = ?", {SQLiteValue(entryID)});
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    // None both for an unknown entry and for one whose text does not decode.
    return decodeEntry(rows[0][0]);
}

// Keeps the link in both directions, under two meta keys. The two writes are not wrapped in a
// transaction here.
void CollectorStore::linkWalkToAction(const std::string& walkID, const std::string& commandID) {
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::actionWalkPrefix + commandID, walkID);
    writeMeta(MetaKeys::walkActionPrefix + walkID, commandID);
}

std::optional<std::string> CollectorStore::walkForAction(const std::string& commandID) {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::actionWalkPrefix + commandID);
}

std::optional<std::string> CollectorStore::actionForWalk(const std::string& walkID) {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::walkActionPrefix + walkID);
}

// ---- Manifest parts and freezes ----------------------------------------------

void CollectorStore::recordWalkPart(const std::string& walkID, std::int64_t part, std::int64_t ofParts,
                                    const std::string& manifestID, const std::optional<std::string>& commandID) {
    std::lock_guard guard(lock_);
    // INSERT OR REPLACE: recording a part again overwrites the row that conflicts with it on the
    // table's keys, instead of failing.
    db_->execute("INSERT OR REPLACE INTO walk_parts(walk_id, part, of_parts, manifest_id, command_id) "
                 "VALUES(?, ?, ?, ?, ?)",
                 {SQLiteValue(walkID), SQLiteValue(part), SQLiteValue(ofParts), SQLiteValue(manifestID),
                  SQLiteValue::textOrNull(commandID)});
}

// Parts are numbered from 0, so the last part's number plus one is the count: part 4 marked last
// records of_parts 5. A part that is not last records 0. A last part at the int64 maximum records
// its own number instead of overflowing.
void CollectorStore::recordWalkPartMarkingLast(const std::string& walkID, std::int64_t part, bool isLast,
                                               const std::string& manifestID,
                                               const std::optional<std::string>& commandID) {
    // A part number at the top of the range cannot name a count one above it.
    const std::int64_t count = isLast && part < std::numeric_limits<std::int64_t>::max() ? part + 1 : (isLast ? part : 0);
    recordWalkPart(walkID, part, count, manifestID, commandID);
}

// A walk is ready when it is not frozen, not set aside, has no entry still declared or uploaded,
// and its part rows number MAX(of_parts). For example, parts 0, 1 and 2 with of_parts 0, 0 and 3
// give 3 = 3 and the walk is ready. With only parts 0 and 1 recorded, MAX is 0 and the walk is not
// ready. Walks come out in the order their first part was recorded.
std::vector<std::string> CollectorStore::walksReadyToFreeze() {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    // The walks with entries still to send are listed once, from the state
    // index: a check per part row read every entry of its walk, parts times
    // entries rows (twenty minutes for a walk of a million items).
    for (const auto& row :
         db_->query("SELECT p.walk_id FROM walk_parts p\n"
                    "WHERE p.walk_id NOT IN (SELECT walk_id FROM walk_freezes)\n"
                    "  AND p.walk_id NOT IN (SELECT walk_id FROM entries WHERE state IN ('declared', 'uploaded'))\n"
                    // Set aside for the firm's new scope: never finished.
                    "  AND NOT EXISTS (SELECT 1 FROM meta WHERE key = ? || p.walk_id)\n"
                    "GROUP BY p.walk_id\n"
                    "HAVING COUNT(*) = MAX(p.of_parts)\n"
                    "ORDER BY MIN(p.rowid)",
                    {SQLiteValue(MetaKeys::walkSetAsidePrefix)}))
        if (!row.empty())
            if (const auto* id = row[0].ifText()) ids.push_back(*id);
    return ids;
}

// The freeze row and the removal of its pending freeze commit together. OR IGNORE keeps the first
// requested_at when a freeze is requested twice.
void CollectorStore::requestFreeze(const std::string& walkID, const std::string& requestedAt) {
    std::lock_guard guard(lock_);
    inTransaction(*db_, [&] {
        db_->execute("INSERT OR IGNORE INTO walk_freezes(walk_id, requested_at) VALUES(?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(requestedAt)});
        db_->execute("DELETE FROM pending_freezes WHERE walk_id = ?", {SQLiteValue(walkID)});
    });
}

// Binds the whole signed text in one value; the overload below streams it in pieces instead.
void CollectorStore::storePendingPart(const PendingPart& part) {
    std::lock_guard guard(lock_);
    db_->execute("INSERT OR REPLACE INTO pending_parts(walk_id, part, of_parts, sequence, manifest_id, "
                 "idempotency_key, signed_text, command_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                 {SQLiteValue(part.walkID), SQLiteValue(part.part), SQLiteValue(part.ofParts),
                  SQLiteValue(part.sequence), SQLiteValue(part.manifestID), SQLiteValue(part.idempotencyKey),
                  SQLiteValue(part.signedText), SQLiteValue::textOrNull(part.commandID)});
}

// Writes a pending part whose signed text arrives as pieces. The row is inserted with a
// zero-filled blob of the total length, and the pieces are then written into it at their offsets.
// All of this happens in one transaction, so a failure leaves no zero-filled row behind.
void CollectorStore::storePendingPart(const PendingPart& part, const std::vector<std::string_view>& text) {
    std::lock_guard guard(lock_);
    std::int64_t size = 0;
    // The total length sizes the zero-filled cell; for example, pieces of 3, 0 and 5 bytes give 8.
    for (const std::string_view piece : text) size += static_cast<std::int64_t>(piece.size());
    inTransaction(*db_, [&] {
        // The text goes into a cell of its length a piece at a time: bound
        // whole, SQLite would make two more copies of a part of any size. A
        // zero-filled cell stays unwritten only while nothing follows it in
        // the row, so the command id (the walk's) is read from the walk.
        db_->execute("INSERT OR REPLACE INTO pending_parts(walk_id, part, of_parts, sequence, manifest_id, "
                     "idempotency_key, signed_text, command_id) VALUES(?, ?, ?, ?, ?, ?, zeroblob(?), NULL)",
                     {SQLiteValue(part.walkID), SQLiteValue(part.part), SQLiteValue(part.ofParts),
                      SQLiteValue(part.sequence), SQLiteValue(part.manifestID), SQLiteValue(part.idempotencyKey),
                      SQLiteValue(size)});
        sqlite3* handle = db_->handle();
        sqlite3_blob* blob = nullptr;
        // The blob is opened for writing (flag 1), at the rowid that the INSERT OR REPLACE above
        // has just given the row.
        int rc = sqlite3_blob_open(handle, "main", "pending_parts", "signed_text", sqlite3_last_insert_rowid(handle),
                                   1, &blob);
        std::int64_t at = 0;
        for (const std::string_view piece : text) {
            // Once a write fails the remaining pieces are skipped, and empty pieces are never
            // written.
            if (rc != SQLITE_OK || piece.empty()) continue;
            // The offsets and lengths passed to SQLite are int, so the whole text has to fit that
            // range.
            rc = sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()), static_cast<int>(at));
            at += static_cast<std::int64_t>(piece.size());
        }
        // Closed even when opening failed; SQLite treats closing a null blob handle as harmless.
        const int closed = sqlite3_blob_close(blob);
        // A failed open or write is reported ahead of a failed close. Either throw makes
        // inTransaction roll the row back.
        if (rc != SQLITE_OK) throw SQLiteError(rc);
        if (closed != SQLITE_OK) throw SQLiteError(closed);
    });
}

// Reads the stored part for a walk. command_id is NULL in streamed rows, so it falls back to the
// walk's own command id.
std::optional<CollectorStore::PendingPart> CollectorStore::pendingPart(const std::string& walkID) {
    std::lock_guard guard(lock_);
    const auto rows = db_->query("SELECT rowid, part, of_parts, sequence, manifest_id, idempotency_key, "
                                 "COALESCE(command_id, (SELECT w.command_id FROM walks w "
                                 "WHERE w.walk_id = pending_parts.walk_id)) FROM pending_parts WHERE walk_id = ?",
                                 {SQLiteValue(walkID)});
    if (rows.empty() || rows[0].size() < 7) return std::nullopt;
    const auto& row = rows[0];
    PendingPart part;
    part.walkID = walkID;
    part.part = row[1].int64Value().value_or(0);
    // A missing of_parts reads as 1, so the part counts as the only one.
    part.ofParts = row[2].int64Value().value_or(1);
    part.sequence = row[3].int64Value().value_or(0);
    part.manifestID = textOr(row[4]);
    part.idempotencyKey = textOr(row[5]);
    part.commandID = row[6].textValue();
    // Read straight into its one string: a text row (as older queues wrote
    // it) and a blob row alike, without SQLite's copy of the whole value.
    sqlite3_blob* blob = nullptr;
    // Opened read-only (flag 0) by the rowid selected above; sqlite3_blob_bytes gives the cell's
    // length whether it holds text or a blob.
    int rc = sqlite3_blob_open(db_->handle(), "main", "pending_parts", "signed_text", row[0].int64Value().value_or(0),
                               0, &blob);
    if (rc == SQLITE_OK) {
        part.signedText.resize(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
        if (!part.signedText.empty())
            rc = sqlite3_blob_read(blob, part.signedText.data(), static_cast<int>(part.signedText.size()), 0);
    }
    // Closed whether or not the open and the read succeeded. Either failure is thrown, so a partly
    // read text is never returned.
    const int closed = sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) throw SQLiteError(rc);
    if (closed != SQLITE_OK) throw SQLiteError(closed);
    return part;
}

void CollectorStore::dropPendingPart(const std::string& walkID) {
    std::lock_guard guard(lock_);
    db_->execute("DELETE FROM pending_parts WHERE walk_id = ?", {SQLiteValue(walkID)});
}

// Applies the server's acceptance of a manifest part in one transaction: it writes the sequence
// and digest, moves the listed entries, records the part and drops its pending copy. A crash
// therefore leaves either the pending part still to send or the whole acceptance.
void CollectorStore::recordPartAcceptance(const PartAcceptance& a) {
    std::lock_guard guard(lock_);
    // Moves one entry; an entry that is gone or cannot make the move keeps its state.
    const auto move = [&](const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                          const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                          std::optional<EntryState> from = std::nullopt) {
        // The result of moveEntry is ignored here, so a move the entry's state does not allow is
        // simply skipped.
        moveEntry(entryID, to, reason, manifestID, ordinal, a.at, from);
    };
    const auto each = [&](const std::vector<std::int64_t>& ordinals, EntryState to,
                          std::optional<NotFrozenReason> reason) {
        // Ordinals are positions in a.entryIDs; a negative or out-of-range one names no entry and
        // is ignored.
        for (const auto ordinal : ordinals)
            if (ordinal >= 0 && ordinal < static_cast<std::int64_t>(a.entryIDs.size()))
                move(a.entryIDs[static_cast<std::size_t>(ordinal)], to, reason, std::nullopt, std::nullopt);
    };
    inTransaction(*db_, [&] {
        writeMeta(MetaKeys::manifestSequence, std::to_string(a.sequence));
        writeMeta(MetaKeys::manifestPreviousDigest, a.digest);
        for (std::size_t p = 0; p < a.entryIDs.size(); ++p) {
            const auto ordinal = static_cast<std::int64_t>(p);
            // Only a hashed entry becomes declared, taking the part's manifest id and its position
            // as its ordinal.
            if (moveEntry(a.entryIDs[p], EntryState::declared, std::nullopt, a.manifestID, ordinal, a.at,
                          EntryState::hashed))
                continue;
            // Held back since the walk (changed while read, too large...): it
            // is still listed in this part, so the freeze can say it withheld it.
            db_->execute("UPDATE entries SET manifest_id = ?, ordinal = ? WHERE entry_id = ? AND state = ? "
                         "AND manifest_id IS NULL",
                         {SQLiteValue(a.manifestID), SQLiteValue(ordinal), SQLiteValue(a.entryIDs[p]),
                          SQLiteValue(std::string(text(EntryState::notFrozen)))});
        }
        // These moves pass no from-state, so any entry the move allows changes, whatever state it
        // had.
        each(a.held, EntryState::verified, std::nullopt);
        each(a.outOfScope, EntryState::notFrozen, NotFrozenReason::outOfScope);
        each(a.notTransferable, EntryState::notFrozen, NotFrozenReason::notTransferable);
        // Records the part with its real of_parts, replacing any row written for it before.
        db_->execute("INSERT OR REPLACE INTO walk_parts(walk_id, part, of_parts, manifest_id, command_id) "
                     "VALUES(?, ?, ?, ?, ?)",
                     {SQLiteValue(a.walkID), SQLiteValue(a.part), SQLiteValue(a.ofParts), SQLiteValue(a.manifestID),
                      SQLiteValue::textOrNull(a.commandID)});
        db_->execute("DELETE FROM pending_parts WHERE walk_id = ?", {SQLiteValue(a.walkID)});
    });
}

void CollectorStore::storePendingFreeze(const PendingFreeze& freeze) {
    std::lock_guard guard(lock_);
    db_->execute("INSERT OR REPLACE INTO pending_freezes(walk_id, idempotency_key, signed_text) VALUES(?, ?, ?)",
                 {SQLiteValue(freeze.walkID), SQLiteValue(freeze.idempotencyKey), SQLiteValue(freeze.signedText)});
}

std::optional<CollectorStore::PendingFreeze> CollectorStore::pendingFreeze(const std::string& walkID) {
    std::lock_guard guard(lock_);
    const auto rows = db_->query("SELECT idempotency_key, signed_text FROM pending_freezes WHERE walk_id = ?",
                                 {SQLiteValue(walkID)});
    if (rows.empty() || rows[0].size() < 2) return std::nullopt;
    return PendingFreeze{walkID, textOr(rows[0][0]), textOr(rows[0][1])};
}

void CollectorStore::dropPendingFreeze(const std::string& walkID) {
    std::lock_guard guard(lock_);
    db_->execute("DELETE FROM pending_freezes WHERE walk_id = ?", {SQLiteValue(walkID)});
}

// Deletes the rows of frozen walks that have left the transfer queue and returns how many were
// deleted. Their counts are first added to pruned_entries, one total per walk, tier, state and
// reason.
std::int64_t CollectorStore::pruneFrozenWalks() {
    std::lock_guard guard(lock_);
    // Rows still in the transfer queue stay: the drain and the upload sessions need them.
    static constexpr const char* prunable =
        "FROM entries WHERE walk_id IN (SELECT walk_id FROM walk_freezes) AND state NOT IN ('declared', 'uploaded')";
    std::int64_t deleted = 0;
    inTransaction(*db_, [&] {
        // A NULL reason becomes '' so it groups together and meets the conflict key. On conflict
        // the counts add up: 3 pruned now onto an n of 2 gives 5.
        db_->execute(std::string("INSERT INTO pruned_entries(walk_id, tier, state, reason, n)\n"
                                 "SELECT walk_id, tier, state, COALESCE(reason, ''), COUNT(*) ") +
                         prunable +
                         "\nGROUP BY walk_id, tier, state, COALESCE(reason, '')\n"
                         "ON CONFLICT(walk_id, tier, state, reason) DO UPDATE SET n = n + excluded.n");
        db_->execute(std::string("DELETE ") + prunable);
        // sqlite3_changes reports the rows deleted by the DELETE just above.
        deleted = sqlite3_changes(db_->handle());
    });
    return deleted;
}

namespace {

// What the queue knows of a declared entry from its state and reason cells:
// none for an entry still on its way.
std::optional<FreezePlan::Outcome> sentEntryOutcome(const SQLiteValue& state, const SQLiteValue& reason) {
    // Compared by name: an optional state made from a cell that may hold
    // none reads to g++ 12 as perhaps uninitialised.
    const auto* stateText = state.ifText();
    const auto* reasonText = reason.ifText();
    if (!stateText) return std::nullopt;
    if (*stateText == text(EntryState::verified)) return FreezePlan::Outcome::verified();
    if (*stateText == text(EntryState::notFrozen) && reasonText) {
        if (const auto why = notFrozenReasonFromText(*reasonText)) {
            if (const auto withheld = withheldReason(*why)) return FreezePlan::Outcome::withheld(*withheld);
            return FreezePlan::Outcome::notCounted();
        }
    }
    return std::nullopt;
}

}  // namespace

CollectorStore::WalkManifestRows CollectorStore::walkManifestRows(const std::string& walkID) {
    Lock held(lock_);
    return walkManifestRowsLocked(held, walkID);
}

// Gives the walk's manifest ids in part order, and its members: the listed entries (those with a
// manifest_id) that have an outcome, in seq order. The command id comes from the lowest-numbered
// part.
CollectorStore::WalkManifestRows CollectorStore::walkManifestRowsLocked(const Lock& held, const std::string& walkID) {
    checkHeld(held);
    WalkManifestRows result;
    const auto parts = db_->query("SELECT manifest_id, command_id FROM walk_parts WHERE walk_id = ? ORDER BY part",
                                  {SQLiteValue(walkID)});
    const auto rows = db_->query(
        "SELECT entry_json, state, reason FROM entries WHERE walk_id = ? AND manifest_id IS NOT NULL ORDER BY seq",
        {SQLiteValue(walkID)});
    // Rows that are too short, do not decode or have no outcome yet are left out of members.
    for (const auto& row : rows) {
        if (row.size() < 3) continue;
        auto entry = decodeEntry(row[0]);
        if (!entry) continue;
        if (const auto outcome = sentEntryOutcome(row[1], row[2]))
            result.members.emplace_back(std::move(*entry), *outcome);
    }
    for (const auto& part : parts)
        if (!part.empty())
            if (const auto* id = part[0].ifText()) result.manifestIDs.push_back(*id);
    if (!parts.empty() && parts[0].size() > 1) result.commandID = parts[0][1].textValue();
    return result;
}

// The parts half of walkManifestRowsLocked, without reading any entries.
CollectorStore::WalkParts CollectorStore::walkParts(const std::string& walkID) {
    std::lock_guard guard(lock_);
    WalkParts result;
    const auto parts = db_->query("SELECT manifest_id, command_id FROM walk_parts WHERE walk_id = ? ORDER BY part",
                                  {SQLiteValue(walkID)});
    for (const auto& part : parts)
        if (!part.empty())
            if (const auto* id = part[0].ifText()) result.manifestIDs.push_back(*id);
    if (!parts.empty() && parts[0].size() > 1) result.commandID = parts[0][1].textValue();
    return result;
}

// Pages through listed members by seq, returning each member with the seq it came from for the
// next call. An empty result means no member remains after afterSeq.
std::vector<CollectorStore::WalkMemberRow> CollectorStore::walkManifestRowsAfter(const std::string& walkID,
                                                                                 std::int64_t afterSeq,
                                                                                 std::size_t limit) {
    std::lock_guard guard(lock_);
    std::vector<WalkMemberRow> result;
    // Stepped by recording number: rows that give no outcome still move the batch on.
    std::int64_t from = afterSeq;
    // Queries again until a batch yields at least one outcome. `from` moves to each row read, so a
    // full batch of entries still on their way does not stall paging. For example, with limit 100,
    // if all 100 rows give no outcome, the next query starts after the 100th row's seq.
    while (result.empty()) {
        const auto rows = db_->query(
            "SELECT seq, entry_json, state, reason FROM entries WHERE walk_id = ? AND seq > ? "
            "AND manifest_id IS NOT NULL ORDER BY seq LIMIT ?",
            {SQLiteValue(walkID), SQLiteValue(from), SQLiteValue(static_cast<std::int64_t>(limit))});
        if (rows.empty()) break;
        for (const auto& row : rows) {
            if (row.size() < 4 || !row[0].ifInt()) continue;
            from = *row[0].ifInt();
            auto entry = decodeEntry(row[1]);
            if (!entry) continue;
            if (const auto outcome = sentEntryOutcome(row[2], row[3]))
                result.push_back({from, std::move(*entry), *outcome});
        }
        // A short batch means the walk's listed entries are used up.
        if (rows.size() < limit) break;
    }
    return result;
}

// Streams the text "entry_id:sha256" of each verified, listed entry that is marked present and has
// a hash, in byte order, one call of `each` per line.
void CollectorStore::eachVerifiedMemberLine(const std::string& walkID,
                                            const std::function<void(std::string_view)>& each) {
    std::lock_guard guard(lock_);
    // SQLite sorts text by its bytes, as the members digest wants, and
    // spills a large sort to a temporary file rather than holding it.
    Statement statement = db_->prepare(
        "SELECT entry_id || ':' || sha256 AS line FROM entries WHERE walk_id = ? AND manifest_id IS NOT NULL "
        "AND state = ? AND sha256 IS NOT NULL AND json_extract(entry_json, '$.observation') = 'present' "
        "ORDER BY line");
    statement.bind({SQLiteValue(walkID), SQLiteValue(std::string(text(EntryState::verified)))});
    for (;;) {
        const int step = sqlite3_step(statement.stmt());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw SQLiteError(step);
        // The text belongs to the statement until the next step, so `each` must copy anything it
        // keeps. A NULL reads as an empty line.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.stmt(), 0));
        each(std::string_view(data ? data : "", size));
    }
}

// ---- Command acknowledgements ----------------------------------------------

void CollectorStore::recordAck(const CommandAck& ack) {
    Lock held(lock_);
    recordAckLocked(held, ack);
}

void CollectorStore::recordAckLocked(const Lock& held, const CommandAck& ack) {
    checkHeld(held);
    db_->execute(ackInsertSQL,
                 {SQLiteValue(ack.commandId), SQLiteValue(ack.result), SQLiteValue::textOrNull(ack.detail)});
}

std::optional<CommandAck> CollectorStore::ack(const std::string& commandID) {
    Lock held(lock_);
    return ackLocked(held, commandID);
}

// None when no ack row matches; a non-text result comes back as "failed".
std::optional<CommandAck> CollectorStore::ackLocked(const Lock& held, const std::string& commandID) {
    checkHeld(held);
    const auto rows = db_->query(ackSelectSQL, {SQLiteValue(commandID)});
    if (rows.empty() || rows[0].size() < 2) return std::nullopt;
    return decodeAck(commandID, rows[0][0], rows[0][1]);
}

std::vector<CommandAck> CollectorStore::unsentAcks() {
    std::lock_guard guard(lock_);
    std::vector<CommandAck> acks;
    // Ordered by rowid, so acks come back in the order they were first inserted.
    for (const auto& row : db_->query("SELECT command_id, result, detail FROM command_acks WHERE sent = 0 ORDER BY rowid"))
        if (row.size() >= 3) acks.push_back(decodeAck(textOr(row[0]), row[1], row[2]));
    return acks;
}

void CollectorStore::markAckSent(const std::vector<std::string>& commandIDs) {
    Lock held(lock_);
    markAckSentLocked(held, commandIDs);
}

// One update per id, in no transaction of its own here; an id with no row changes nothing.
void CollectorStore::markAckSentLocked(const Lock& held, const std::vector<std::string>& commandIDs) {
    checkHeld(held);
    for (const auto& id : commandIDs)
        db_->execute("UPDATE command_acks SET sent = 1 WHERE command_id = ?", {SQLiteValue(id)});
}

// ---- Pending actions ---------------------------------------------------------

void CollectorStore::enqueueAction(const std::string& commandID, const std::string& type,
                                   const std::optional<JSONValue>& params, const std::string& receivedAt) {
    Lock held(lock_);
    enqueueActionLocked(held, commandID, type, params, receivedAt);
}

// Queues a received command. When the command is a scope change, it also sets aside the walks
// listed under the old scope.
void CollectorStore::enqueueActionLocked(const Lock& held, const std::string& commandID, const std::string& type,
                                         const std::optional<JSONValue>& params, const std::string& receivedAt) {
    checkHeld(held);
    const auto body = [&] {
        db_->execute(actionInsertSQL,
                     {SQLiteValue(commandID), SQLiteValue(type),
                      params ? SQLiteValue(JCS::canonicalString(*params)) : SQLiteValue(), SQLiteValue(receivedAt)});
        // With the firm's new scope heard, what walks listed under the old
        // one have not sent is never sent: set aside in the same write as the
        // command, so a kill in between cannot let it out.
        if (type == "scope" && db_->handle() && sqlite3_changes(db_->handle()) > 0) setAside(*db_, std::nullopt);
    };
    // Other types, and a scope command arriving inside the caller's transaction, run directly. A
    // scope command on its own gets a transaction, so the insert and the set-aside commit
    // together.
    if (type != "scope" || !db_->handle() || !sqlite3_get_autocommit(db_->handle())) return body();
    inTransaction(*db_, body);
}

std::vector<CollectorStore::PendingAction> CollectorStore::pendingActions() {
    std::lock_guard guard(lock_);
    std::vector<PendingAction> actions;
    // Oldest first, by received_at text, with insertion order breaking a tie.
    for (const auto& row : db_->query("SELECT command_id, type, params FROM pending_actions ORDER BY received_at, rowid")) {
        if (row.size() < 3) continue;
        PendingAction action{textOr(row[0]), textOr(row[1]), std::nullopt};
        if (const auto* text = row[2].ifText()) {
            try {
                action.params = JCS::parseText(*text);
            } catch (const std::exception&) {
                // A params text that does not parse becomes none, and the action is still
                // returned.
                action.params.reset();
            }
        }
        actions.push_back(std::move(action));
    }
    return actions;
}

void CollectorStore::removeAction(const std::string& commandID) {
    std::lock_guard guard(lock_);
    db_->execute("DELETE FROM pending_actions WHERE command_id = ?", {SQLiteValue(commandID)});
}

// Counts the parts recorded without a gap from 0. Parts 0, 1 and 3 give 2, the first part still to
// send.
std::int64_t CollectorStore::firstUnsentPart(const std::string& walkID) {
    std::lock_guard guard(lock_);
    std::int64_t next = 0;
    for (const auto& row :
         db_->query("SELECT part FROM walk_parts WHERE walk_id = ? ORDER BY part", {SQLiteValue(walkID)})) {
        if (row.empty() || !row[0].ifInt() || *row[0].ifInt() != next) break;
        ++next;
    }
    return next;
}

// Lists completed, unfrozen walks (not live-query freezes) that have fewer parts than their count,
// using the same part test as setAside. A set-aside walk is listed only while it still has a
// pending part stored. Oldest walks come first.
std::vector<std::string> CollectorStore::walksWithUnsentParts() {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    for (const auto& row : db_->query(
             "SELECT w.walk_id FROM walks w\n"
             "WHERE w.completed_at IS NOT NULL\n"
             "  AND w.walk_id NOT IN (SELECT walk_id FROM walk_freezes)\n"
             "  AND w.kind <> 'live_query_freeze'\n"
             "  AND (SELECT COUNT(*) FROM walk_parts p WHERE p.walk_id = w.walk_id) <\n"
             "      COALESCE((SELECT MAX(p.of_parts) FROM walk_parts p WHERE p.walk_id = w.walk_id), 1)\n"
             "  AND (NOT EXISTS (SELECT 1 FROM meta WHERE key = ? || w.walk_id)\n"
             "       OR EXISTS (SELECT 1 FROM pending_parts pp WHERE pp.walk_id = w.walk_id))\n"
             "ORDER BY w.started_at, w.rowid",
             {SQLiteValue(MetaKeys::walkSetAsidePrefix)}))
        if (!row.empty())
            if (const auto* id = row[0].ifText()) ids.push_back(*id);
    return ids;
}

void CollectorStore::setAsideUnsentWalks(const std::optional<std::string>& walkID) {
    std::lock_guard guard(lock_);
    // When walkID is none, every qualifying walk is set aside.
    setAside(*db_, walkID);
}

bool CollectorStore::walkSetAside(const std::string& walkID) {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::walkSetAsidePrefix + walkID).has_value();
}

bool CollectorStore::freezeRequested(const std::string& walkID) {
    std::lock_guard guard(lock_);
    return !db_->query("SELECT 1 FROM walk_freezes WHERE walk_id = ?", {SQLiteValue(walkID)}).empty();
}

// Gives the first row's time. A freeze row whose requested_at is not text gives none, though
// freezeRequested is true for it.
std::optional<std::string> CollectorStore::freezeRequestedAt(const std::string& walkID) {
    std::lock_guard guard(lock_);
    for (const auto& row : db_->query("SELECT requested_at FROM walk_freezes WHERE walk_id = ?", {SQLiteValue(walkID)}))
        if (!row.empty())
            if (const auto* at = row[0].ifText()) return *at;
    return std::nullopt;
}

// Counts the completed walks that are not frozen, with the same exclusions as walksWithUnsentParts
// apart from the part test.
std::int64_t CollectorStore::walksNotFrozenCount() {
    std::lock_guard guard(lock_);
    // A walk set aside for the firm's new scope is never finished: not counted.
    const auto rows = db_->query("SELECT COUNT(*) FROM walks WHERE completed_at IS NOT NULL\n"
                                 "  AND kind <> 'live_query_freeze'\n"
                                 "  AND walk_id NOT IN (SELECT walk_id FROM walk_freezes)\n"
                                 "  AND NOT EXISTS (SELECT 1 FROM meta WHERE key = ? || walk_id)",
                                 {SQLiteValue(MetaKeys::walkSetAsidePrefix)});
    return rows.empty() || rows[0].empty() ? 0 : rows[0][0].int64Value().value_or(0);
}

}  // namespace orvo
