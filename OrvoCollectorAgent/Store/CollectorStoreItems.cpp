// The ledger of this computer's items: each item once, with where it stands
// with the firm. A walk's rows join it when the walk completes (a walk cut
// short counts none of its items, never a part), and it follows their state
// changes, so that reading it costs one pass over one row per item.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/StoreRows.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

// The provider of the files walk, whose locators are paths.
constexpr std::string_view fileProvider = "fs";

// The provider whose locators carry an id minted anew at every pass.
constexpr std::string_view whatsAppExportProvider = "whatsapp_export";
constexpr std::string_view exportLocatorPrefix = "export:";

// A listing says the item was seen: whatever an earlier pass said of it goes.
const char* const itemUpsertSQL =
    "INSERT INTO items(item_key, provider, locator, entry_id, walk_rank, state, reason, sha256, size, whole_store,"
    " absent, place, unseen)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)\n"
    "ON CONFLICT(item_key) DO UPDATE SET provider = excluded.provider, locator = excluded.locator,\n"
    "  entry_id = excluded.entry_id, walk_rank = excluded.walk_rank, state = excluded.state,\n"
    "  reason = excluded.reason, sha256 = excluded.sha256, size = excluded.size,\n"
    "  whole_store = excluded.whole_store, absent = excluded.absent, place = excluded.place, unseen = NULL,\n"
    "  unseen_where = NULL\n"
    "WHERE excluded.walk_rank >= items.walk_rank";

const char* const itemHeldSQL =
    "UPDATE items SET held_sha256 = ?, held_rank = ? WHERE item_key = ? AND COALESCE(held_rank, -1) <= ?";

// How an item is not here, in the `absent` column: listed as not found (a
// folder the scope names that is missing). An earlier release also marked
// items it took for gone (2); those read as not found by the last walk.
constexpr std::int64_t listedNotFound = 1;
constexpr std::int64_t saidGoneBefore = 2;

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

// Items the release before mbox messages were keyed by their content listed
// (it located an mbox message by its offset in the file) that this walk
// lists again under their own keys: an item last listed by a walk of that
// release (the walks before the first this release began), not
// listed by this walk, whose content (held by the firm, or last listed) this
// walk listed in that same folder under another locator. Its content stays
// where it was; the listing under the new locator stands for it. Only
// those: an item this release listed is never taken for another, whatever
// its locator looks like.
std::set<std::string> listedAnewUnderOtherLocators(SQLiteDatabase& db, std::int64_t rank) {
    std::set<std::string> superseded;
    std::int64_t through = 0;
    for (const auto& row : db.query("SELECT value FROM meta WHERE key = ?", {SQLiteValue(MetaKeys::offsetKeyedThroughWalk)}))
        if (!row.empty() && row[0].ifText())
            through = CollectorStore::parseInteger(*row[0].ifText()).value_or(0);
    if (through <= 0) return superseded;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> listed;  // (provider, digest) -> locators
    for (const auto& row : db.query("SELECT provider, sha256, locator FROM items WHERE walk_rank = ? AND sha256 IS NOT NULL",
                                    {SQLiteValue(rank)}))
        if (row.size() == 3 && row[0].ifText() && row[1].ifText() && row[2].ifText())
            listed[{*row[0].ifText(), *row[1].ifText()}].push_back(*row[2].ifText());
    if (listed.empty()) return superseded;
    for (const auto& row : db.query("SELECT item_key, provider, locator, held_sha256, sha256 FROM items\n"
                                    "WHERE walk_rank < ?1 AND walk_rank <= ?2 AND provider = ?3\n"
                                    "  AND substr(locator, 1, 5) = 'mail:'",
                                    {SQLiteValue(rank), SQLiteValue(through), SQLiteValue(std::string("apple_mail"))})) {
        if (row.size() < 5 || !row[0].ifText() || !row[1].ifText() || !row[2].ifText()) continue;
        const std::string& locator = *row[2].ifText();
        // That release's last name of a locator was the offset: what comes
        // before it is the mbox file.
        const std::string file = locator.substr(0, locator.rfind('/') + 1);
        for (const std::size_t column : {std::size_t{3}, std::size_t{4}}) {
            const auto* digest = row[column].ifText();
            if (!digest) continue;
            const auto found = listed.find({*row[1].ifText(), *digest});
            if (found == listed.end()) continue;
            for (const std::string& now : found->second)
                if (now != locator && now.starts_with(file)) superseded.insert(*row[0].ifText());
        }
    }
    return superseded;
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
                                const std::optional<std::string>& storedSHA256, const std::optional<std::string>& place) {
    db_->execute(itemUpsertSQL,
                 {SQLiteValue(key), SQLiteValue(entry.source.provider), SQLiteValue(entry.locator),
                  SQLiteValue(entry.entryId), SQLiteValue(walkRank), SQLiteValue(text(state)),
                  reason ? SQLiteValue(text(*reason)) : SQLiteValue(), SQLiteValue::textOrNull(entry.sha256),
                  SQLiteValue::intOrNull(entry.size), SQLiteValue(static_cast<std::int64_t>(wholeStore(entry.locator))),
                  SQLiteValue(static_cast<std::int64_t>(refusedAsAbsent(entry))), SQLiteValue::textOrNull(place)});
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
        "SELECT e.item_key, e.state, e.reason, e.sha256, e.entry_json, p.place FROM entries e\n"
        "LEFT JOIN entry_places p ON p.entry_id = e.entry_id\n"
        "WHERE e.walk_id = ? AND e.item_key IS NOT NULL ORDER BY e.seq");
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
        recordItem(*key, *entry, rank, state, reasonText ? notFrozenReasonFromText(*reasonText) : std::nullopt, sha,
                   textAt(5));
    }
    // The items keep their places; the entries need them no more.
    db_->execute("DELETE FROM entry_places WHERE entry_id IN (SELECT entry_id FROM entries WHERE walk_id = ?)",
                 {SQLiteValue(walkID)});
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
                            "FROM items WHERE unseen IS NULL GROUP BY standing, why, whole, absent\n"
                            "ORDER BY standing, why, whole, absent";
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
                                        "FROM items WHERE unseen IS NULL AND ") +
                            standingSQL + " IN ('hashed', 'declared', 'uploaded')\nGROUP BY 1";
    std::map<Tier, TierBacklog> waiting{{Tier::T1, {}}, {Tier::T2, {}}, {Tier::T3, {}}};
    for (const auto& row : db_->query(sql)) {
        if (row.size() < 3) continue;
        const auto* tierText = row[0].ifText();
        const Tier tier = (tierText ? tierFromText(*tierText) : std::nullopt).value_or(Tier::T3);
        TierBacklog& counts = waiting[tier];
        counts.count += row[1].int64Value().value_or(0);
        counts.bytes += row[2].int64Value().value_or(0);
    }
    return waiting;
}

std::string_view CollectorStore::notSeenText(NotSeenReason reason) {
    switch (reason) {
        case NotSeenReason::unreadable: return "unreadable";
        case NotSeenReason::outsideScope: return "outside_scope";
        case NotSeenReason::notFound: return "not_found";
    }
    return "not_found";
}

std::optional<CollectorStore::NotSeenReason> CollectorStore::notSeenReasonFromText(std::string_view text) {
    for (const NotSeenReason reason : {NotSeenReason::unreadable, NotSeenReason::outsideScope, NotSeenReason::notFound})
        if (notSeenText(reason) == text) return reason;
    // What an earlier release wrote: an item still in place was outside the scope.
    if (text == "still_there") return NotSeenReason::outsideScope;
    return std::nullopt;
}

CollectorStore::NotSeenItems CollectorStore::itemsNotSeenByLastPass() {
    std::lock_guard guard(lock_);
    NotSeenItems items;
    // Only what the firm holds: an item neither listed nor held is nothing to count.
    for (const auto& row : db_->query("SELECT unseen, COUNT(*) FROM items WHERE unseen IS NOT NULL AND\n"
                                      "  held_sha256 IS NOT NULL GROUP BY unseen")) {
        if (row.size() < 2) continue;
        const std::int64_t n = row[1].int64Value().value_or(0);
        items.count += n;
        const auto* why = row[0].ifText();
        items.reasons[(why ? notSeenReasonFromText(*why) : std::nullopt).value_or(NotSeenReason::notFound)] += n;
    }
    for (const auto& row : db_->query("SELECT DISTINCT unseen_where FROM items WHERE unseen = ? AND\n"
                                      "  held_sha256 IS NOT NULL AND unseen_where IS NOT NULL ORDER BY 1 LIMIT ?",
                                      {SQLiteValue(std::string(notSeenText(NotSeenReason::unreadable))),
                                       SQLiteValue(static_cast<std::int64_t>(unreadablePlacesNamedAtMost))}))
        if (!row.empty())
            if (const auto* place = row[0].ifText()) items.unreadablePlaces.push_back(*place);
    return items;
}

CollectorStore::HeldBackItems CollectorStore::itemsHeldBack(NotFrozenReason reason, std::size_t namedAtMost) {
    std::lock_guard guard(lock_);
    HeldBackItems held;
    const std::string why(text(reason));
    const auto counted = db_->query("SELECT COUNT(*) FROM items WHERE state = 'not_frozen' AND reason = ? AND "
                                    "whole_store = 0 AND unseen IS NULL",
                                    {SQLiteValue(why)});
    if (!counted.empty() && !counted[0].empty()) held.count = counted[0][0].int64Value().value_or(0);
    if (held.count == 0 || namedAtMost == 0) return held;
    for (const auto& row : db_->query("SELECT locator FROM items WHERE state = 'not_frozen' AND reason = ? AND "
                                      "whole_store = 0 AND unseen IS NULL ORDER BY walk_rank DESC, locator LIMIT ?",
                                      {SQLiteValue(why), SQLiteValue(static_cast<std::int64_t>(namedAtMost))}))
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

void CollectorStore::insertReadWhole(const std::string& walkID, const std::string& sourceName,
                                     const std::vector<std::string>& places, const std::vector<SeenItem>& seenNotListed) {
    for (const std::string& place : places)
        db_->execute("INSERT OR IGNORE INTO places_read_whole(walk_id, source, place) VALUES(?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(sourceName), SQLiteValue(place)});
    for (const SeenItem& item : seenNotListed)
        db_->execute("INSERT OR IGNORE INTO items_seen_not_listed(walk_id, source, provider, locator) VALUES(?, ?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(sourceName), SQLiteValue(item.provider),
                      SQLiteValue(item.locator)});
}

void CollectorStore::noteReadWhole(const std::string& walkID, const std::string& sourceName,
                                   const std::vector<std::string>& places, const std::vector<SeenItem>& seenNotListed) {
    Lock held(lock_);
    grouped(held, [&] {
        sourcesDone(walkID);  // the walk exists
        insertReadWhole(walkID, sourceName, places, seenNotListed);
    });
}

void CollectorStore::insertPlaces(const std::map<std::string, std::string>& places) {
    for (const auto& [entryID, place] : places)
        db_->execute("INSERT OR REPLACE INTO entry_places(entry_id, place) VALUES(?, ?)",
                     {SQLiteValue(entryID), SQLiteValue(place)});
}

void CollectorStore::addItemColumns() {
    std::set<std::string> columns;
    for (const auto& row : db_->query("SELECT name FROM pragma_table_info('items')"))
        if (!row.empty())
            if (const auto* name = row[0].ifText()) columns.insert(*name);
    // An item of an earlier release has no place recorded.
    for (const char* column : {"place", "unseen"})
        if (!columns.contains(column)) db_->exec(std::string("ALTER TABLE items ADD COLUMN ") + column + " TEXT");
    if (!columns.contains("unseen_where")) {
        db_->exec("ALTER TABLE items ADD COLUMN unseen_where TEXT");
        // The paths an earlier release kept of places are never looked at.
        db_->exec("DROP TABLE IF EXISTS place_paths");
        // What an earlier release took for gone is only what its last walk did not find.
        db_->execute("UPDATE items SET absent = 0, unseen = ? WHERE absent = ?",
                     {SQLiteValue(std::string(notSeenText(NotSeenReason::notFound))), SQLiteValue(saidGoneBefore)});
    }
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
    // The mark says the kinds were recorded, even none.
    if (reach.kinds) {
        add("kinds", "");
        for (const std::string& kind : *reach.kinds) add("kind", kind);
    }
}

bool CollectorStore::holdsItemsUnder(const UnlistedItems& items) {
    std::lock_guard guard(lock_);
    // An item's key is its provider, a line feed and its locator: the prefix's
    // keys are one range of the key's index, up to the prefix's last byte raised.
    const std::string from = items.provider + "\n" + items.prefix;
    std::string to = from;
    while (!to.empty() && static_cast<unsigned char>(to.back()) == 0xff) to.pop_back();
    std::vector<SQLiteValue> bounds{SQLiteValue(from)};
    std::string sql = "SELECT 1 FROM items WHERE item_key >= ?1";
    if (!to.empty()) {
        to.back() = static_cast<char>(static_cast<unsigned char>(to.back()) + 1);
        bounds.emplace_back(to);
        sql += " AND item_key < ?2";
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
        else if (part == "kinds" && !r.kinds)
            r.kinds.emplace();
        else if (part == "kind")
            (r.kinds ? *r.kinds : r.kinds.emplace()).push_back(value);
    }
    return reach;
}

std::int64_t CollectorStore::forgetItemsNotListedBy(const std::string& walkID) {
    struct Unlisted {
        std::string key;
        std::string provider;
        std::string locator;
        std::int64_t rank = 0;   // of the walk that listed it last
        bool firmHolds = false;  // some content of it
        bool placeNote = false;  // a refusal or a place not found, with no content of its own
    };
    std::int64_t rank = 0;
    std::set<std::pair<std::string, std::string>> seenThere;  // provider, locator: met but left out
    std::map<std::string, std::vector<std::string>> unreadable;  // provider -> locator prefixes
    // Provider, locator -> whether it was not found (else refused to this account).
    std::map<std::pair<std::string, std::string>, bool> refused;
    std::set<std::string> walked;  // providers the walk listed
    std::vector<Unlisted> unlisted;
    std::optional<WalkReach> reach;                      // this walk's
    std::map<std::int64_t, std::optional<WalkReach>> earlierReach;  // by the rank of the walk that listed an item
    std::set<std::string> listedAnew;
    Lock held(lock_);
    rank = walkRank(walkID);
    // A walk cut short says nothing of what it did not list.
    if (rank == 0 ||
        db_->query("SELECT 1 FROM walks WHERE walk_id = ? AND completed_at IS NOT NULL", {SQLiteValue(walkID)}).empty())
        return 0;
    for (const auto& row : db_->query("SELECT DISTINCT provider, locator FROM items_seen_not_listed WHERE walk_id = ?",
                                      {SQLiteValue(walkID)}))
        if (row.size() == 2 && row[0].ifText() && row[1].ifText()) seenThere.emplace(*row[0].ifText(), *row[1].ifText());
    for (const auto& row : db_->query("SELECT DISTINCT provider, prefix FROM unlisted_items WHERE walk_id = ?",
                                      {SQLiteValue(walkID)}))
        if (row.size() == 2 && row[0].ifText() && row[1].ifText())
            unreadable[*row[0].ifText()].push_back(*row[1].ifText());
    for (const auto& row : db_->query("SELECT provider, locator, absent = ? FROM items WHERE walk_rank = ? AND "
                                      "state = 'not_frozen' AND reason = 'refused'",
                                      {SQLiteValue(listedNotFound), SQLiteValue(rank)}))
        if (row.size() == 3 && row[0].ifText() && row[1].ifText())
            refused.emplace(std::pair(*row[0].ifText(), *row[1].ifText()), row[2].int64Value().value_or(0) != 0);
    for (const auto& row : db_->query("SELECT DISTINCT provider FROM items WHERE walk_rank = ?", {SQLiteValue(rank)}))
        if (!row.empty() && row[0].ifText()) walked.insert(*row[0].ifText());
    reach = readWalkReach(walkID);
    for (const auto& row : db_->query(
             "SELECT item_key, provider, locator, held_sha256 IS NOT NULL,\n"
             "  absent = ?2 OR whole_store <> 0 OR (state = 'not_frozen' AND reason = 'refused' AND sha256 IS NULL),\n"
             "  walk_rank\n"
             "FROM items WHERE walk_rank < ?1",
             {SQLiteValue(rank), SQLiteValue(listedNotFound)})) {
        if (row.size() < 6 || !row[0].ifText() || !row[1].ifText() || !row[2].ifText()) continue;
        unlisted.push_back({*row[0].ifText(), *row[1].ifText(), *row[2].ifText(), row[5].int64Value().value_or(0),
                            row[3].int64Value().value_or(0) != 0, row[4].int64Value().value_or(0) != 0});
    }
    listedAnew = listedAnewUnderOtherLocators(*db_, rank);
    // The store, folder or list this walk recorded that held the item: its
    // locator and whether it was not found (else it could not be read).
    const auto recordedPlace = [&](const Unlisted& item) -> std::optional<std::pair<std::string, bool>> {
        if (const auto said = unreadable.find(item.provider); said != unreadable.end())
            for (const std::string& prefix : said->second)
                if (item.locator.starts_with(prefix)) return std::pair(prefix, false);
        std::vector<std::string> holders{item.locator.substr(0, item.locator.find(':') + 1)};
        for (std::size_t slash = item.locator.find('/', 1); slash != std::string::npos;
             slash = item.locator.find('/', slash + 1))
            holders.push_back(item.locator.substr(0, slash));
        for (const std::string& holder : holders)
            if (const auto found = refused.find({item.provider, holder}); found != refused.end())
                return std::pair(holder, found->second);
        return std::nullopt;
    };
    // Outside what this walk could list by its own record: a kind it did
    // not ask for, a folder or exclude that leaves the item out, or an item
    // its source met and left out (a date window).
    const auto outsideReach = [&](const Unlisted& item) {
        if (seenThere.contains({item.provider, item.locator})) return true;
        if (!reach) return false;
        if (reach->kinds && std::find(reach->kinds->begin(), reach->kinds->end(), item.provider) == reach->kinds->end())
            return true;
        if (item.provider != fileProvider) return false;
        auto earlier = earlierReach.find(item.rank);
        if (earlier == earlierReach.end()) {
            std::optional<WalkReach> its;
            for (const auto& row : db_->query("SELECT walk_id FROM walks WHERE rowid = ?", {SQLiteValue(item.rank)}))
                if (!row.empty() && row[0].ifText()) its = readWalkReach(*row[0].ifText());
            earlier = earlierReach.emplace(item.rank, std::move(its)).first;
        }
        return !reach->couldList(item.provider, FileName::decodeLocator(item.locator), earlier->second);
    };
    Transaction transaction(*this, held, Durability::grouped);
    const SQLiteValue before(rank);
    for (const Unlisted& item : unlisted) {
        if (item.placeNote && !item.firmHolds) {
            // Said of a place, not of content: it stands until a walk of its kind lists that kind anew.
            if (walked.contains(item.provider))
                db_->execute("DELETE FROM items WHERE item_key = ? AND walk_rank < ?", {SQLiteValue(item.key), before});
            continue;
        }
        if (listedAnew.contains(item.key)) {
            // An earlier release's locator of an item this walk listed under its own.
            db_->execute("DELETE FROM items WHERE item_key = ? AND walk_rank < ?", {SQLiteValue(item.key), before});
            continue;
        }
        NotSeenReason why = NotSeenReason::notFound;
        std::optional<std::string> where;
        if (const auto holder = recordedPlace(item); holder && !holder->second) {
            why = NotSeenReason::unreadable;
            // A folder is named by its path.
            where = item.provider == fileProvider ? FileName::decodeLocator(holder->first) : holder->first;
        } else if (!holder && outsideReach(item)) {
            why = NotSeenReason::outsideScope;
        }
        db_->execute("UPDATE items SET unseen = ?, unseen_where = ? WHERE item_key = ? AND walk_rank < ?",
                     {SQLiteValue(std::string(notSeenText(why))), SQLiteValue::textOrNull(where),
                      SQLiteValue(item.key), before});
    }
    // What older completed walks read whole, could not list or met is needed no more.
    for (const char* table : {"unlisted_items", "places_read_whole", "items_seen_not_listed"})
        db_->execute(std::string("DELETE FROM ") + table +
                         " WHERE walk_id <> ?1 AND walk_id IN (SELECT walk_id FROM walks WHERE completed_at IS NOT NULL)",
                     {SQLiteValue(walkID)});
    db_->execute("DELETE FROM walk_reach WHERE walk_id <> ?1 AND walk_id IN "
                 "(SELECT walk_id FROM walks WHERE completed_at IS NOT NULL AND rowid NOT IN "
                 "(SELECT DISTINCT walk_rank FROM items))",
                 {SQLiteValue(walkID)});
    transaction.commit();
    return static_cast<std::int64_t>(unlisted.size());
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
