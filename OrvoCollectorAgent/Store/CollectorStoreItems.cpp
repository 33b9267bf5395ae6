// The ledger of this computer's items: each item once, with where it stands
// with the firm. A walk's rows join it when the walk completes (a walk cut
// short counts none of its items, never a part), and it follows their state
// changes, so that reading it costs one pass over one row per item.
#include <sqlite3.h>

#include <map>
#include <set>
#include <utility>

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

// How an item is not here, in the `absent` column: listed as not found (a
// folder the scope names that is missing), or no longer listed by a
// completed walk of its kind while the firm holds some content of it (kept
// so that status can say what the firm holds of items no longer here).
constexpr std::int64_t listedNotFound = 1;
constexpr std::int64_t noLongerHere = 2;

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

// The column's text; none for NULL.
std::optional<std::string> columnText(sqlite3_stmt* row, int column) {
    const auto* text = sqlite3_column_text(row, column);
    if (!text || sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// None for a row that does not decode; the ledger's readers count it.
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
    // A member: its export's key and its path inside the export, whatever
    // entry it hangs from (an attachment's is its chat). Its locator names
    // the export: "export:<export's entry id>/<path>".
    const std::string_view locator = entry.locator;
    const std::size_t slash = locator.find('/');
    if (!locator.starts_with(exportLocatorPrefix) || slash == std::string_view::npos) return key + entry.locator;
    const std::string exportID(locator.substr(exportLocatorPrefix.size(), slash - exportLocatorPrefix.size()));
    const auto rows = db_->query("SELECT item_key FROM entries WHERE entry_id = ?", {SQLiteValue(exportID)});
    if (rows.empty() || rows[0].empty() || !rows[0][0].ifText()) return key + entry.locator;
    return *rows[0][0].ifText() + "/" + std::string(locator.substr(slash + 1));
}

void CollectorStore::recordItem(const std::string& key, const ManifestEntry& entry, std::int64_t walkRank,
                                EntryState state, std::optional<NotFrozenReason> reason,
                                const std::optional<std::string>& storedSHA256) {
    db_->execute(itemUpsertSQL,
                 {SQLiteValue(key), SQLiteValue(entry.source.provider), SQLiteValue(entry.locator),
                  SQLiteValue(entry.entryId), SQLiteValue(walkRank), SQLiteValue(text(state)),
                  reason ? SQLiteValue(text(*reason)) : SQLiteValue(), SQLiteValue::textOrNull(entry.sha256),
                  SQLiteValue::intOrNull(entry.size), SQLiteValue(static_cast<std::int64_t>(wholeStore(entry.locator))),
                  SQLiteValue(static_cast<std::int64_t>(refusedAsAbsent(entry)))});
    if (state == EntryState::verified)
        db_->execute(itemHeldSQL,
                     {SQLiteValue::textOrNull(storedSHA256), SQLiteValue(walkRank), SQLiteValue(key), SQLiteValue(walkRank)});
}

void CollectorStore::noteLedgerRowsUnread(std::int64_t rows) {
    if (rows <= 0) return;
    const std::string name = std::string(MetaKeys::counterPrefix) + MetaKeys::ledgerRowsUnreadCounter;
    writeMeta(name, std::to_string(parseInteger(readMeta(name).value_or("0")).value_or(0) + rows));
}

void CollectorStore::applyWalkToLedger(const std::string& walkID) {
    const std::int64_t rank = walkRank(walkID);
    Statement rows = db_->prepare(
        "SELECT item_key, state, reason, sha256, entry_json FROM entries\n"
        "WHERE walk_id = ? AND item_key IS NOT NULL ORDER BY seq");
    rows.bind({SQLiteValue(walkID)});
    std::int64_t unread = 0;
    for (;;) {
        const int step = sqlite3_step(rows.stmt());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw SQLiteError(step);
        sqlite3_stmt* row = rows.stmt();
        const auto textAt = [row](int column) { return columnText(row, column); };
        const auto key = textAt(0);
        const auto stateText = textAt(1);
        const auto reasonText = textAt(2);
        const auto sha = textAt(3);
        const auto entry = decodeStored(sqlite3_column_text(row, 4), sqlite3_column_bytes(row, 4));
        if (!key || !entry || !stateText) {
            ++unread;
            continue;
        }
        const EntryState state = entryStateFromText(*stateText).value_or(EntryState::hashed);
        recordItem(*key, *entry, rank, state, reasonText ? notFrozenReasonFromText(*reasonText) : std::nullopt, sha);
    }
    noteLedgerRowsUnread(unread);
}

void CollectorStore::fillItemLedger() {
    // Every row of every walk, oldest walk first: the latest listing of an
    // item wins, and each verified row says what the firm holds of it. Rows
    // of a walk not completed get their key only: they join at its end.
    Statement rows = db_->prepare(
        "SELECT e.entry_id, w.rowid, e.state, e.reason, e.sha256, e.content_ref, e.entry_json,\n"
        "  w.completed_at IS NOT NULL\n"
        "FROM entries e JOIN walks w ON w.walk_id = e.walk_id ORDER BY w.rowid, e.seq");
    std::int64_t unread = 0;
    for (;;) {
        const int step = sqlite3_step(rows.stmt());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw SQLiteError(step);
        sqlite3_stmt* row = rows.stmt();
        const auto textAt = [row](int column) { return columnText(row, column); };
        const auto entryID = textAt(0);
        const std::int64_t rank = sqlite3_column_int64(row, 1);
        const auto stateText = textAt(2);
        const auto reasonText = textAt(3);
        const auto sha = textAt(4);
        const auto contentRef = textAt(5);
        const auto entry = decodeStored(sqlite3_column_text(row, 6), sqlite3_column_bytes(row, 6));
        if (!entryID || !entry || !stateText) {
            ++unread;
            continue;
        }
        const EntryState state = entryStateFromText(*stateText).value_or(EntryState::hashed);
        const std::optional<NotFrozenReason> reason =
            reasonText ? notFrozenReasonFromText(*reasonText) : std::optional<NotFrozenReason>();
        // An export read whole kept its file as its content.
        const bool exportFile = contentRef && !contentRef->starts_with(exportLocatorPrefix);
        const std::string key = itemKey(*entry, exportFile ? contentRef : std::nullopt);
        db_->execute("UPDATE entries SET item_key = ? WHERE entry_id = ?", {SQLiteValue(key), SQLiteValue(*entryID)});
        if (sqlite3_column_int(row, 7) == 0) continue;
        recordItem(key, *entry, rank, state, reason, sha);
    }
    // Never left out silently: counted in the queue, and told to whoever opened it.
    ledgerRowsUnread_ = unread;
    noteLedgerRowsUnread(unread);
}

std::vector<CollectorStore::LatestItems> CollectorStore::latestItems() {
    std::lock_guard guard(lock_);
    const std::string sql = std::string("SELECT ") + standingSQL +
                            " AS standing,\n"
                            "       CASE WHEN state = 'not_frozen' THEN reason END AS why,\n"
                            "       CASE WHEN whole_store <> 0 THEN locator END AS whole,\n"
                            "       COUNT(*), COALESCE(SUM(size), 0), absent\n"
                            "FROM items WHERE absent <> ? GROUP BY standing, why, whole, absent\n"
                            "ORDER BY standing, why, whole, absent";
    std::vector<LatestItems> items;
    for (const auto& row : db_->query(sql, {SQLiteValue(noLongerHere)})) {
        if (row.size() < 6 || !row[0].ifText()) continue;
        const auto state = entryStateFromText(*row[0].ifText());
        if (!state) continue;
        LatestItems item;
        item.state = *state;
        if (const auto* reason = row[1].ifText()) item.reason = notFrozenReasonFromText(*reason);
        if (const auto* whole = row[2].ifText()) item.wholeStore = *whole;
        item.count = row[3].int64Value().value_or(0);
        item.bytes = row[4].int64Value().value_or(0);
        item.notFound = row[5].int64Value().value_or(0) == listedNotFound;
        items.push_back(std::move(item));
    }
    return items;
}

std::map<Tier, CollectorStore::TierBacklog> CollectorStore::waitingItemsByTier() {
    Lock held(lock_);
    return waitingItemsByTierLocked(held);
}

std::map<Tier, CollectorStore::TierBacklog> CollectorStore::waitingItemsByTierLocked(const Lock& held) {
    checkHeld(held);
    // The same items, standing and filter as latestItems, so that the tiers
    // and the waiting items in all never disagree.
    const std::string sql = std::string("SELECT (SELECT tier FROM entries WHERE entry_id = items.entry_id),\n"
                                        "       COUNT(*), COALESCE(SUM(size), 0)\n"
                                        "FROM items WHERE absent <> ? AND ") +
                            standingSQL + " IN ('hashed', 'declared', 'uploaded')\nGROUP BY 1";
    std::map<Tier, TierBacklog> waiting{{Tier::T1, {}}, {Tier::T2, {}}, {Tier::T3, {}}};
    for (const auto& row : db_->query(sql, {SQLiteValue(noLongerHere)})) {
        if (row.size() < 3) continue;
        const auto* tierText = row[0].ifText();
        const Tier tier = (tierText ? tierFromText(*tierText) : std::nullopt).value_or(Tier::T3);
        TierBacklog& counts = waiting[tier];
        counts.count += row[1].int64Value().value_or(0);
        counts.bytes += row[2].int64Value().value_or(0);
    }
    return waiting;
}

std::int64_t CollectorStore::heldItemsNoLongerHere() {
    std::lock_guard guard(lock_);
    const auto rows = db_->query("SELECT COUNT(*) FROM items WHERE absent = ? AND held_sha256 IS NOT NULL",
                                 {SQLiteValue(noLongerHere)});
    return rows.empty() || rows[0].empty() ? 0 : rows[0][0].int64Value().value_or(0);
}

CollectorStore::HeldBackItems CollectorStore::itemsHeldBack(NotFrozenReason reason, std::size_t namedAtMost) {
    std::lock_guard guard(lock_);
    HeldBackItems held;
    const std::string why(text(reason));
    const auto counted = db_->query("SELECT COUNT(*) FROM items WHERE state = 'not_frozen' AND reason = ? AND "
                                    "whole_store = 0 AND absent <> ?",
                                    {SQLiteValue(why), SQLiteValue(noLongerHere)});
    if (!counted.empty() && !counted[0].empty()) held.count = counted[0][0].int64Value().value_or(0);
    if (held.count == 0 || namedAtMost == 0) return held;
    for (const auto& row : db_->query("SELECT locator FROM items WHERE state = 'not_frozen' AND reason = ? AND "
                                      "whole_store = 0 AND absent <> ? ORDER BY walk_rank DESC, locator LIMIT ?",
                                      {SQLiteValue(why), SQLiteValue(noLongerHere),
                                       SQLiteValue(static_cast<std::int64_t>(namedAtMost))}))
        if (!row.empty())
            if (const auto* locator = row[0].ifText()) held.names.push_back(*locator);
    return held;
}

void CollectorStore::insertUnlisted(const std::string& walkID, const std::string& sourceName,
                                    const std::vector<UnlistedItems>& unlisted) {
    for (const UnlistedItems& items : unlisted)
        db_->execute("INSERT OR IGNORE INTO unlisted_items(walk_id, source, provider, prefix) VALUES(?, ?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(sourceName), SQLiteValue(items.provider),
                      SQLiteValue(items.prefix)});
}

void CollectorStore::noteUnlisted(const std::string& walkID, const std::string& sourceName,
                                  const std::vector<UnlistedItems>& unlisted) {
    Lock held(lock_);
    grouped(held, [&] {
        sourcesDone(walkID);  // the walk exists
        insertUnlisted(walkID, sourceName, unlisted);
    });
}

void CollectorStore::writeWalkReach(const std::string& walkID, const WalkReach& reach) {
    db_->execute("DELETE FROM walk_reach WHERE walk_id = ?", {SQLiteValue(walkID)});
    const auto add = [&](const char* part, const std::string& value) {
        db_->execute("INSERT INTO walk_reach(walk_id, part, value) VALUES(?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(std::string(part)), SQLiteValue(value)});
    };
    // The mark says the reach was recorded, even one with no folders.
    add("walk", "");
    for (const std::string& root : reach.roots) add("root", root);
    for (const std::string& exclude : reach.excludes) add("exclude", exclude);
    if (reach.dateStart) add("start", *reach.dateStart);
    if (reach.dateEnd) add("end", *reach.dateEnd);
}

bool CollectorStore::holdsItemsUnder(const UnlistedItems& items) {
    std::lock_guard guard(lock_);
    // An item's key is its provider, a line feed and its locator: the prefix's
    // keys are one range of the key's index, up to the prefix's last byte raised.
    const std::string from = items.provider + "\n" + items.prefix;
    std::string to = from;
    while (!to.empty() && static_cast<unsigned char>(to.back()) == 0xff) to.pop_back();
    std::vector<SQLiteValue> bounds{SQLiteValue(from), SQLiteValue(noLongerHere)};
    std::string sql = "SELECT 1 FROM items WHERE item_key >= ?1 AND absent <> ?2";
    if (!to.empty()) {
        to.back() = static_cast<char>(static_cast<unsigned char>(to.back()) + 1);
        bounds.emplace_back(to);
        sql += " AND item_key < ?3";
    }
    return !db_->query(sql + " LIMIT 1", bounds).empty();
}

std::optional<WalkReach> CollectorStore::walkReach(const std::string& walkID) {
    std::lock_guard guard(lock_);
    return readWalkReach(walkID);
}

std::optional<WalkReach> CollectorStore::readWalkReach(const std::string& walkID) {
    std::optional<WalkReach> reach;
    for (const auto& row : db_->query("SELECT part, value FROM walk_reach WHERE walk_id = ? ORDER BY rowid",
                                      {SQLiteValue(walkID)})) {
        if (row.size() < 2 || !row[0].ifText() || !row[1].ifText()) continue;
        const std::string& part = *row[0].ifText();
        const std::string& value = *row[1].ifText();
        if (part == "walk") {
            if (!reach) reach.emplace();
            continue;
        }
        WalkReach& r = reach ? *reach : reach.emplace();
        if (part == "root")
            r.roots.push_back(value);
        else if (part == "exclude")
            r.excludes.push_back(value);
        else if (part == "start")
            r.dateStart = value;
        else if (part == "end")
            r.dateEnd = value;
    }
    return reach;
}

std::int64_t CollectorStore::forgetItemsNotListedBy(const std::string& walkID) {
    Lock held(lock_);
    const std::int64_t rank = walkRank(walkID);
    if (rank == 0) return 0;
    // What this walk refused or did not find (a folder, a store, a whole
    // kind): it says nothing of the items under it, which stay as they were.
    std::map<std::string, std::set<std::string>> refused;  // provider -> locators
    for (const auto& row : db_->query("SELECT provider, locator FROM items WHERE walk_rank = ? AND "
                                      "state = 'not_frozen' AND reason = 'refused'",
                                      {SQLiteValue(rank)}))
        if (row.size() == 2 && row[0].ifText() && row[1].ifText()) refused[*row[0].ifText()].insert(*row[1].ifText());
    // And what its sources said they could not list, whatever their refusals' locators look like.
    std::map<std::string, std::vector<std::string>> unlisted;  // provider -> locator prefixes
    for (const auto& row : db_->query("SELECT DISTINCT provider, prefix FROM unlisted_items WHERE walk_id = ?",
                                      {SQLiteValue(walkID)}))
        if (row.size() == 2 && row[0].ifText() && row[1].ifText())
            unlisted[*row[0].ifText()].push_back(*row[1].ifText());
    const auto under = [&](const std::string& provider, const std::string& locator) {
        if (const auto said = unlisted.find(provider); said != unlisted.end())
            for (const std::string& prefix : said->second)
                if (locator.starts_with(prefix)) return true;
        const auto found = refused.find(provider);
        if (found == refused.end()) return false;
        const std::set<std::string>& roots = found->second;
        // The whole store of the kind ("contacts:"), then every folder above it.
        if (const std::size_t colon = locator.find(':');
            colon != std::string::npos && colon < locator.find('/') && roots.contains(locator.substr(0, colon + 1)))
            return true;
        for (std::size_t slash = locator.find('/', 1); slash != std::string::npos; slash = locator.find('/', slash + 1))
            if (roots.contains(locator.substr(0, slash))) return true;
        return false;
    };
    // What this walk and each earlier one could list.
    const std::optional<WalkReach> reach = readWalkReach(walkID);
    std::map<std::int64_t, std::optional<WalkReach>> earlierReach;
    const auto reachOf = [&](std::int64_t itemRank) -> const std::optional<WalkReach>& {
        auto found = earlierReach.find(itemRank);
        if (found != earlierReach.end()) return found->second;
        std::optional<WalkReach> read;
        const auto rows = db_->query("SELECT walk_id FROM walks WHERE rowid = ?", {SQLiteValue(itemRank)});
        if (!rows.empty() && !rows[0].empty() && rows[0][0].ifText()) read = readWalkReach(*rows[0][0].ifText());
        return earlierReach.emplace(itemRank, std::move(read)).first->second;
    };
    // Only of the kinds the walk listed: a run that left a kind out says
    // nothing of its items.
    struct Leaving {
        std::string key;
        bool firmHolds = false;  // some content of it
        bool outOfReach = false;
    };
    std::vector<Leaving> leaving;
    for (const auto& row :
         db_->query("SELECT item_key, provider, locator, held_sha256 IS NOT NULL, walk_rank FROM items\n"
                    "WHERE walk_rank < ?1 AND absent <> ?2\n"
                    "  AND provider IN (SELECT DISTINCT provider FROM items WHERE walk_rank = ?1)",
                    {SQLiteValue(rank), SQLiteValue(noLongerHere)})) {
        if (row.size() < 5 || !row[0].ifText() || !row[1].ifText() || !row[2].ifText()) continue;
        const std::string& provider = *row[1].ifText();
        const std::string& locator = *row[2].ifText();
        if (under(provider, locator)) continue;
        const bool outOfReach =
            reach && !reach->couldList(provider, locator, reachOf(row[4].int64Value().value_or(0)));
        leaving.push_back({*row[0].ifText(), row[3].int64Value().value_or(0) != 0, outOfReach});
    }
    Transaction transaction(*this, held, Durability::grouped);
    // Those the firm holds stay known as no longer here; the rest go, as do
    // items out of this walk's reach, which are not said gone.
    for (const Leaving& item : leaving) {
        if (item.firmHolds && !item.outOfReach)
            db_->execute("UPDATE items SET absent = ? WHERE item_key = ?",
                         {SQLiteValue(noLongerHere), SQLiteValue(item.key)});
        else
            db_->execute("DELETE FROM items WHERE item_key = ?", {SQLiteValue(item.key)});
    }
    // What older completed walks could not list or reach is needed no more.
    db_->execute("DELETE FROM unlisted_items WHERE walk_id <> ?1 AND walk_id IN "
                 "(SELECT walk_id FROM walks WHERE completed_at IS NOT NULL)",
                 {SQLiteValue(walkID)});
    db_->execute("DELETE FROM walk_reach WHERE walk_id <> ?1 AND walk_id IN "
                 "(SELECT walk_id FROM walks WHERE completed_at IS NOT NULL AND rowid NOT IN "
                 "(SELECT DISTINCT walk_rank FROM items))",
                 {SQLiteValue(walkID)});
    transaction.commit();
    return static_cast<std::int64_t>(leaving.size());
}

CollectorStore::ReadSnapshot::ReadSnapshot(CollectorStore& store) : store_(store) {
    std::lock_guard guard(store_.lock_);
    store_.db_->exec("BEGIN DEFERRED");
    try {
        // The first read fixes what every later one sees.
        store_.db_->query("SELECT COUNT(*) FROM walks");
    } catch (...) {
        sqlite3_exec(store_.db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

CollectorStore::ReadSnapshot::~ReadSnapshot() {
    std::lock_guard guard(store_.lock_);
    if (sqlite3* handle = store_.db_->handle()) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace orvo
