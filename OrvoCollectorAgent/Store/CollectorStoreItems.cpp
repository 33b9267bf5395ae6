// The ledger of this computer's items: each item once, with where it stands
// with the firm. Kept up as entries are recorded and change state, so that
// reading it costs one pass over one row per item.
#include <sqlite3.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/StoreRows.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

// The provider whose locators carry an id minted anew at every pass.
constexpr std::string_view whatsAppExportProvider = "whatsapp_export";
constexpr std::string_view exportLocatorPrefix = "export:";

const char* const itemUpsertSQL =
    "INSERT INTO items(item_key, provider, locator, entry_id, walk_rank, state, reason, sha256, size, whole_store,"
    " absent)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(item_key) DO UPDATE SET provider = excluded.provider, locator = excluded.locator,\n"
    "  entry_id = excluded.entry_id, walk_rank = excluded.walk_rank, state = excluded.state,\n"
    "  reason = excluded.reason, sha256 = excluded.sha256, size = excluded.size,\n"
    "  whole_store = excluded.whole_store, absent = excluded.absent\n"
    "WHERE excluded.walk_rank >= items.walk_rank";

const char* const itemHeldSQL =
    "UPDATE items SET held_sha256 = ?, held_rank = ? WHERE item_key = ? AND COALESCE(held_rank, -1) <= ?";

// Waiting entries whose content the firm already holds count as sent.
const char* const standingSQL =
    "CASE WHEN state IN ('hashed', 'declared', 'uploaded') AND held_rank IS NOT NULL AND sha256 IS held_sha256\n"
    "     THEN 'verified' ELSE state END";

bool refusedAsAbsent(const ManifestEntry& entry) {
    if (!entry.record) return false;
    const JSONValue* error = entry.record->member("error");
    return error && error->isString() && error->asString() == "ENOENT";
}

// The entry of a whole store (a kind missing here): a locator with no "/"
// that ends at a ":".
bool wholeStore(const std::string& locator) {
    return !locator.empty() && locator.back() == ':' && locator.find('/') == std::string::npos;
}

std::optional<ManifestEntry> decodeStored(const unsigned char* text, int bytes) {
    if (!text) return std::nullopt;
    try {
        return ManifestEntry::fromJSON(
            readResponseJSON(std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

const char* const CollectorStore::itemTriggerSQL =
    "CREATE TRIGGER IF NOT EXISTS items_follow_entries AFTER UPDATE OF state, reason ON entries\n"
    "WHEN NEW.item_key IS NOT NULL BEGIN\n"
    "  UPDATE items SET state = NEW.state, reason = NEW.reason\n"
    "    WHERE item_key = NEW.item_key AND entry_id = NEW.entry_id;\n"
    "  UPDATE items SET held_sha256 = NEW.sha256,\n"
    "      held_rank = COALESCE((SELECT rowid FROM walks WHERE walk_id = NEW.walk_id), 0)\n"
    "    WHERE NEW.state = 'verified' AND OLD.state IS NOT 'verified' AND item_key = NEW.item_key\n"
    "      AND COALESCE(held_rank, -1) <= COALESCE((SELECT rowid FROM walks WHERE walk_id = NEW.walk_id), 0);\n"
    "END;\n";

std::int64_t CollectorStore::walkRank(const std::string& walkID) {
    const auto rows = db_->query("SELECT rowid FROM walks WHERE walk_id = ?", {SQLiteValue(walkID)});
    if (rows.empty() || rows[0].empty()) return 0;
    return rows[0][0].int64Value().value_or(0);
}

std::string CollectorStore::itemKey(const ManifestEntry& entry, const std::optional<std::string>& exportFile) {
    const std::string& provider = entry.source.provider;
    std::string key = provider + "\n";
    if (provider != whatsAppExportProvider) return key + entry.locator;
    if (!entry.parentEntryId) {
        // An export is the file it was read from; one that could not be read
        // whole keeps the name it was dropped under.
        if (exportFile) return key + "file:" + *exportFile;
        if (entry.record)
            if (const JSONValue* name = entry.record->member("export_name"); name && name->isString())
                return key + "name:" + name->asString();
        return key + entry.locator;
    }
    // A member: its export's key and its path inside the export.
    const std::string prefix = std::string(exportLocatorPrefix) + *entry.parentEntryId + "/";
    const auto rows = db_->query("SELECT item_key FROM entries WHERE entry_id = ?", {SQLiteValue(*entry.parentEntryId)});
    if (rows.empty() || rows[0].empty() || !rows[0][0].ifText() || entry.locator.compare(0, prefix.size(), prefix) != 0)
        return key + entry.locator;
    return *rows[0][0].ifText() + "/" + entry.locator.substr(prefix.size());
}

void CollectorStore::recordItem(const std::string& key, const ManifestEntry& entry, std::int64_t walkRank,
                                EntryState state, std::optional<NotFrozenReason> reason) {
    db_->execute(itemUpsertSQL,
                 {SQLiteValue(key), SQLiteValue(entry.source.provider), SQLiteValue(entry.locator),
                  SQLiteValue(entry.entryId), SQLiteValue(walkRank), SQLiteValue(text(state)),
                  reason ? SQLiteValue(text(*reason)) : SQLiteValue(), SQLiteValue::textOrNull(entry.sha256),
                  SQLiteValue::intOrNull(entry.size), SQLiteValue(static_cast<std::int64_t>(wholeStore(entry.locator))),
                  SQLiteValue(static_cast<std::int64_t>(refusedAsAbsent(entry)))});
}

void CollectorStore::fillItemLedger() {
    // Every row of every walk, oldest walk first: the latest listing of an
    // item wins, and each verified row says what the firm holds of it.
    Statement rows = db_->prepare(
        "SELECT e.entry_id, w.rowid, e.state, e.reason, e.sha256, e.content_ref, e.entry_json\n"
        "FROM entries e JOIN walks w ON w.walk_id = e.walk_id ORDER BY w.rowid, e.seq");
    for (;;) {
        const int step = sqlite3_step(rows.stmt());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw SQLiteError(step);
        sqlite3_stmt* row = rows.stmt();
        const auto textAt = [row](int column) -> std::optional<std::string> {
            const auto* text = sqlite3_column_text(row, column);
            if (!text || sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
        };
        const auto entryID = textAt(0);
        const std::int64_t rank = sqlite3_column_int64(row, 1);
        const auto stateText = textAt(2);
        const auto reasonText = textAt(3);
        const auto sha = textAt(4);
        const auto contentRef = textAt(5);
        const auto entry = decodeStored(sqlite3_column_text(row, 6), sqlite3_column_bytes(row, 6));
        if (!entryID || !entry || !stateText) continue;
        const EntryState state = entryStateFromText(*stateText).value_or(EntryState::hashed);
        const std::optional<NotFrozenReason> reason =
            reasonText ? notFrozenReasonFromText(*reasonText) : std::optional<NotFrozenReason>();
        // An export read whole kept its file as its content.
        const bool exportFile = contentRef && !contentRef->starts_with(exportLocatorPrefix);
        const std::string key = itemKey(*entry, exportFile ? contentRef : std::nullopt);
        db_->execute("UPDATE entries SET item_key = ? WHERE entry_id = ?", {SQLiteValue(key), SQLiteValue(*entryID)});
        recordItem(key, *entry, rank, state, reason);
        if (state == EntryState::verified)
            db_->execute(itemHeldSQL, {SQLiteValue::textOrNull(sha), SQLiteValue(rank), SQLiteValue(key), SQLiteValue(rank)});
    }
}

std::vector<CollectorStore::LatestItems> CollectorStore::latestItems() {
    std::lock_guard guard(lock_);
    const std::string sql = std::string("SELECT ") + standingSQL +
                            " AS standing,\n"
                            "       CASE WHEN state = 'not_frozen' THEN reason END AS why,\n"
                            "       CASE WHEN whole_store <> 0 THEN locator END AS whole,\n"
                            "       COUNT(*), COALESCE(SUM(size), 0), absent\n"
                            "FROM items GROUP BY standing, why, whole, absent ORDER BY standing, why, whole, absent";
    std::vector<LatestItems> items;
    for (const auto& row : db_->query(sql)) {
        if (row.size() < 6 || !row[0].ifText()) continue;
        const auto state = entryStateFromText(*row[0].ifText());
        if (!state) continue;
        LatestItems item;
        item.state = *state;
        if (const auto* reason = row[1].ifText()) item.reason = notFrozenReasonFromText(*reason);
        if (const auto* whole = row[2].ifText()) item.wholeStore = *whole;
        item.count = row[3].int64Value().value_or(0);
        item.bytes = row[4].int64Value().value_or(0);
        item.notFound = row[5].int64Value().value_or(0) != 0;
        items.push_back(std::move(item));
    }
    return items;
}

CollectorStore::HeldBackItems CollectorStore::itemsHeldBack(NotFrozenReason reason, std::size_t namedAtMost) {
    std::lock_guard guard(lock_);
    HeldBackItems held;
    const std::string why(text(reason));
    const auto counted = db_->query(
        "SELECT COUNT(*) FROM items WHERE state = 'not_frozen' AND reason = ? AND whole_store = 0", {SQLiteValue(why)});
    if (!counted.empty() && !counted[0].empty()) held.count = counted[0][0].int64Value().value_or(0);
    if (held.count == 0 || namedAtMost == 0) return held;
    for (const auto& row : db_->query("SELECT locator FROM items WHERE state = 'not_frozen' AND reason = ? AND "
                                      "whole_store = 0 ORDER BY walk_rank DESC, locator LIMIT ?",
                                      {SQLiteValue(why), SQLiteValue(static_cast<std::int64_t>(namedAtMost))}))
        if (!row.empty())
            if (const auto* locator = row[0].ifText()) held.names.push_back(*locator);
    return held;
}

std::int64_t CollectorStore::forgetItemsNotListedBy(const std::string& walkID) {
    std::lock_guard guard(lock_);
    const std::int64_t rank = walkRank(walkID);
    if (rank == 0) return 0;
    // Only of the kinds the walk listed: a run that left a kind out says
    // nothing of its items.
    db_->execute("DELETE FROM items WHERE walk_rank < ?1\n"
                 "  AND provider IN (SELECT DISTINCT provider FROM items WHERE walk_rank = ?1)",
                 {SQLiteValue(rank)});
    return sqlite3_changes(db_->handle());
}

}  // namespace orvo
