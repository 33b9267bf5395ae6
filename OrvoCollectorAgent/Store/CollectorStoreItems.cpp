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
    "  whole_store = excluded.whole_store, absent = excluded.absent, place = excluded.place, unseen = NULL\n"
    "WHERE excluded.walk_rank >= items.walk_rank";

const char* const itemHeldSQL =
    "UPDATE items SET held_sha256 = ?, held_rank = ? WHERE item_key = ? AND COALESCE(held_rank, -1) <= ?";

// How an item is not here, in the `absent` column: listed as not found (a
// folder the scope names that is missing), or proven no longer where it was
// collected from while the firm holds some content of it (kept so that
// status can say what the firm holds of such items).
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
                                    "WHERE walk_rank < ?1 AND walk_rank <= ?2 AND absent <> ?3 AND provider = ?4\n"
                                    "  AND substr(locator, 1, 5) = 'mail:'",
                                    {SQLiteValue(rank), SQLiteValue(through), SQLiteValue(noLongerHere),
                                     SQLiteValue(std::string("apple_mail"))})) {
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

std::string_view CollectorStore::notSeenText(NotSeenReason reason) {
    switch (reason) {
        case NotSeenReason::unreadable: return "unreadable";
        case NotSeenReason::stillThere: return "still_there";
        case NotSeenReason::unreachable: return "unreachable";
        case NotSeenReason::placeNotRead: return "place_not_read";
        case NotSeenReason::placeUnknown: return "place_unknown";
    }
    return "place_unknown";
}

std::optional<CollectorStore::NotSeenReason> CollectorStore::notSeenReasonFromText(std::string_view text) {
    for (const NotSeenReason reason : {NotSeenReason::unreadable, NotSeenReason::stillThere, NotSeenReason::unreachable,
                                       NotSeenReason::placeNotRead, NotSeenReason::placeUnknown})
        if (notSeenText(reason) == text) return reason;
    return std::nullopt;
}

CollectorStore::NotSeenItems CollectorStore::itemsNotSeenByLastPass() {
    std::lock_guard guard(lock_);
    NotSeenItems items;
    for (const auto& row : db_->query("SELECT unseen, COUNT(*) FROM items WHERE unseen IS NOT NULL AND absent <> ?\n"
                                      "GROUP BY unseen",
                                      {SQLiteValue(noLongerHere)})) {
        if (row.size() < 2) continue;
        const std::int64_t n = row[1].int64Value().value_or(0);
        items.count += n;
        const auto* why = row[0].ifText();
        items.reasons[(why ? notSeenReasonFromText(*why) : std::nullopt).value_or(NotSeenReason::placeUnknown)] += n;
    }
    return items;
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

void CollectorStore::insertReadWhole(const std::string& walkID, const std::string& sourceName,
                                     const std::vector<std::string>& places, const std::vector<SeenItem>& seenNotListed,
                                     const std::map<std::string, std::string>& placePaths) {
    // A place is where its source last found it.
    for (const auto& [place, path] : placePaths)
        db_->execute("INSERT INTO place_paths(place, path) VALUES(?, ?)\n"
                     "ON CONFLICT(place) DO UPDATE SET path = excluded.path",
                     {SQLiteValue(place), SQLiteValue(path)});
    for (const std::string& place : places)
        db_->execute("INSERT OR IGNORE INTO places_read_whole(walk_id, source, place) VALUES(?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(sourceName), SQLiteValue(place)});
    for (const SeenItem& item : seenNotListed)
        db_->execute("INSERT OR IGNORE INTO items_seen_not_listed(walk_id, source, provider, locator) VALUES(?, ?, ?, ?)",
                     {SQLiteValue(walkID), SQLiteValue(sourceName), SQLiteValue(item.provider),
                      SQLiteValue(item.locator)});
}

void CollectorStore::noteReadWhole(const std::string& walkID, const std::string& sourceName,
                                   const std::vector<std::string>& places, const std::vector<SeenItem>& seenNotListed,
                                   const std::map<std::string, std::string>& placePaths) {
    Lock held(lock_);
    grouped(held, [&] {
        sourcesDone(walkID);  // the walk exists
        insertReadWhole(walkID, sourceName, places, seenNotListed, placePaths);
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
    // An item of an earlier release has no place recorded: never proven gone but by its path.
    for (const char* column : {"place", "unseen"})
        if (!columns.contains(column)) db_->exec(std::string("ALTER TABLE items ADD COLUMN ") + column + " TEXT");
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
        else if (part == "kinds" && !r.kinds)
            r.kinds.emplace();
        else if (part == "kind")
            (r.kinds ? *r.kinds : r.kinds.emplace()).push_back(value);
    }
    return reach;
}

std::int64_t CollectorStore::forgetItemsNotListedBy(const std::string& walkID, const PathLook& look) {
    struct Unlisted {
        std::string key;
        std::string provider;
        std::string locator;
        std::optional<std::string> place;
        std::int64_t rank = 0;   // of the walk that listed it last
        bool firmHolds = false;  // some content of it
        bool placeNote = false;  // a refusal or a place not found, with no content of its own
    };
    std::int64_t rank = 0;
    std::set<std::string> readWhole;
    std::set<std::pair<std::string, std::string>> seenThere;  // provider, locator: met in a place read whole
    std::map<std::string, std::vector<std::string>> unreadable;  // provider -> locator prefixes
    std::set<std::pair<std::string, std::string>> refused;       // provider, locator
    std::set<std::string> walked;                                // providers the walk listed
    std::map<std::string, std::string> placePaths;               // of the places not read whole
    std::vector<Unlisted> unlisted;
    std::set<std::int64_t> walksOfThisRelease;  // ranks of walks whose reach is recorded
    std::optional<std::vector<std::string>> kinds;  // the providers this walk's scope asked for
    {
        std::lock_guard guard(lock_);
        rank = walkRank(walkID);
        // A walk cut short proves nothing.
        if (rank == 0 || db_->query("SELECT 1 FROM walks WHERE walk_id = ? AND completed_at IS NOT NULL",
                                    {SQLiteValue(walkID)})
                             .empty())
            return 0;
        for (const auto& row : db_->query("SELECT DISTINCT place FROM places_read_whole WHERE walk_id = ?",
                                          {SQLiteValue(walkID)}))
            if (!row.empty() && row[0].ifText()) readWhole.insert(*row[0].ifText());
        for (const auto& row : db_->query("SELECT DISTINCT provider, locator FROM items_seen_not_listed WHERE walk_id = ?",
                                          {SQLiteValue(walkID)}))
            if (row.size() == 2 && row[0].ifText() && row[1].ifText())
                seenThere.emplace(*row[0].ifText(), *row[1].ifText());
        for (const auto& row : db_->query("SELECT DISTINCT provider, prefix FROM unlisted_items WHERE walk_id = ?",
                                          {SQLiteValue(walkID)}))
            if (row.size() == 2 && row[0].ifText() && row[1].ifText())
                unreadable[*row[0].ifText()].push_back(*row[1].ifText());
        for (const auto& row : db_->query("SELECT provider, locator FROM items WHERE walk_rank = ? AND "
                                          "state = 'not_frozen' AND reason = 'refused'",
                                          {SQLiteValue(rank)}))
            if (row.size() == 2 && row[0].ifText() && row[1].ifText())
                refused.emplace(*row[0].ifText(), *row[1].ifText());
        for (const auto& row : db_->query("SELECT DISTINCT provider FROM items WHERE walk_rank = ?", {SQLiteValue(rank)}))
            if (!row.empty() && row[0].ifText()) walked.insert(*row[0].ifText());
        if (const auto reach = readWalkReach(walkID)) kinds = reach->kinds;
        for (const auto& row : db_->query("SELECT DISTINCT w.rowid FROM walks w JOIN walk_reach r ON r.walk_id = w.walk_id"))
            if (!row.empty())
                if (const auto walk = row[0].int64Value()) walksOfThisRelease.insert(*walk);
        for (const auto& row : db_->query(
                 "SELECT item_key, provider, locator, place, held_sha256 IS NOT NULL,\n"
                 "  absent = ?2 OR whole_store <> 0 OR (state = 'not_frozen' AND reason = 'refused' AND sha256 IS NULL),\n"
                 "  walk_rank\n"
                 "FROM items WHERE walk_rank < ?1 AND absent <> ?3",
                 {SQLiteValue(rank), SQLiteValue(listedNotFound), SQLiteValue(noLongerHere)})) {
            if (row.size() < 7 || !row[0].ifText() || !row[1].ifText() || !row[2].ifText()) continue;
            unlisted.push_back({*row[0].ifText(), *row[1].ifText(), *row[2].ifText(), row[3].textValue(),
                                row[6].int64Value().value_or(0), row[4].int64Value().value_or(0) != 0,
                                row[5].int64Value().value_or(0) != 0});
        }
        // A row whose place is not text, or whose path is not a full path,
        // names no path: its items stay as they are.
        for (const auto& row : db_->query("SELECT place, path FROM place_paths WHERE place IN\n"
                                          "  (SELECT place FROM items WHERE walk_rank < ?1 AND absent <> ?2)",
                                          {SQLiteValue(rank), SQLiteValue(noLongerHere)}))
            if (row.size() == 2 && row[0].ifText() && row[1].ifText() && row[1].ifText()->starts_with('/') &&
                !readWhole.contains(*row[0].ifText()))
                placePaths.emplace(*row[0].ifText(), *row[1].ifText());
    }
    // Whether its source said it could not read the store, folder or list of the item.
    const auto saidUnreadable = [&](const Unlisted& item) {
        if (const auto said = unreadable.find(item.provider); said != unreadable.end())
            for (const std::string& prefix : said->second)
                if (item.locator.starts_with(prefix)) return true;
        if (refused.contains({item.provider, item.locator.substr(0, item.locator.find(':') + 1)})) return true;
        for (std::size_t slash = item.locator.find('/', 1); slash != std::string::npos;
             slash = item.locator.find('/', slash + 1))
            if (refused.contains({item.provider, item.locator.substr(0, slash)})) return true;
        return false;
    };
    std::set<std::string> listedAnew;
    {
        std::lock_guard guard(lock_);
        listedAnew = listedAnewUnderOtherLocators(*db_, rank);
    }
    // Each item's own place answers, outside the store's lock: a look
    // touches the disk. A place's path is looked at once, however many
    // items it held.
    std::map<std::string, PathAnswer> placeAnswers;
    const auto placeGone = [&](const std::optional<std::string>& place) {
        if (!place || !look) return false;
        const auto path = placePaths.find(*place);
        if (path == placePaths.end()) return false;
        auto answer = placeAnswers.find(*place);
        if (answer == placeAnswers.end()) answer = placeAnswers.emplace(*place, look(path->second)).first;
        return answer->second == PathAnswer::gone;
    };
    enum class Fate { gone, note, kept, notSeen, superseded };
    std::vector<std::pair<Fate, NotSeenReason>> fates;
    fates.reserve(unlisted.size());
    for (const Unlisted& item : unlisted) {
        if (item.placeNote && !item.firmHolds) {
            // Said of a place, not of content: it stands until a walk of its kind lists that kind anew.
            fates.emplace_back(walked.contains(item.provider) ? Fate::note : Fate::kept, NotSeenReason::placeUnknown);
        } else if (item.provider == fileProvider) {
            const PathAnswer answer = look ? look(FileName::decodeLocator(item.locator)) : PathAnswer::unreadable;
            if (answer == PathAnswer::gone)
                fates.emplace_back(Fate::gone, NotSeenReason::placeUnknown);
            else
                fates.emplace_back(Fate::notSeen, answer == PathAnswer::there ? NotSeenReason::stillThere
                                                  : saidUnreadable(item)     ? NotSeenReason::unreadable
                                                                             : NotSeenReason::unreachable);
        } else if (item.place && readWhole.contains(*item.place)) {
            // Met there but left out (a window): still where it was.
            fates.emplace_back(seenThere.contains({item.provider, item.locator}) ? Fate::notSeen : Fate::gone,
                               NotSeenReason::stillThere);
        } else if (placeGone(item.place)) {
            // Its place deleted whole: nothing there holds it any more.
            fates.emplace_back(Fate::gone, NotSeenReason::placeUnknown);
        } else if (kinds && std::find(kinds->begin(), kinds->end(), item.provider) == kinds->end()) {
            // A kind the scope no longer asks for: left where it is, unread.
            fates.emplace_back(Fate::notSeen, NotSeenReason::stillThere);
        } else {
            // Only an earlier release, which recorded no reach, left an item's place unknown.
            fates.emplace_back(Fate::notSeen, saidUnreadable(item)                       ? NotSeenReason::unreadable
                                              : item.place || walksOfThisRelease.contains(item.rank)
                                                  ? NotSeenReason::placeNotRead
                                                  : NotSeenReason::placeUnknown);
        }
    }
    // Listed under another locator in its own place: neither gone nor unseen.
    for (std::size_t i = 0; i < unlisted.size(); ++i)
        if (listedAnew.contains(unlisted[i].key)) fates[i].first = Fate::superseded;
    Lock held(lock_);
    Transaction transaction(*this, held, Durability::grouped);
    // Listed again meanwhile (a walk of a folder): the listing stands.
    const SQLiteValue before(rank);
    for (std::size_t i = 0; i < unlisted.size(); ++i) {
        const Unlisted& item = unlisted[i];
        const auto [fate, why] = fates[i];
        if (fate == Fate::kept) continue;
        if (fate == Fate::gone && item.firmHolds)
            db_->execute("UPDATE items SET absent = ?, unseen = NULL WHERE item_key = ? AND walk_rank < ?",
                         {SQLiteValue(noLongerHere), SQLiteValue(item.key), before});
        else if (fate != Fate::notSeen)
            db_->execute("DELETE FROM items WHERE item_key = ? AND walk_rank < ?", {SQLiteValue(item.key), before});
        else
            db_->execute("UPDATE items SET unseen = ? WHERE item_key = ? AND walk_rank < ?",
                         {SQLiteValue(std::string(notSeenText(why))), SQLiteValue(item.key), before});
    }
    // What older completed walks read whole, could not list or reach is needed no more.
    for (const char* table : {"unlisted_items", "places_read_whole", "items_seen_not_listed"})
        db_->execute(std::string("DELETE FROM ") + table +
                         " WHERE walk_id <> ?1 AND walk_id IN (SELECT walk_id FROM walks WHERE completed_at IS NOT NULL)",
                     {SQLiteValue(walkID)});
    // A place's path is kept while an item or an entry still names the place.
    db_->execute("DELETE FROM place_paths WHERE place NOT IN\n"
                 "  (SELECT place FROM items WHERE place IS NOT NULL AND absent <> ?1)\n"
                 "  AND place NOT IN (SELECT place FROM entry_places)",
                 {SQLiteValue(noLongerHere)});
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
