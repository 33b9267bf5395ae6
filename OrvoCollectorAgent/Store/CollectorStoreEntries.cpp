// Entry states and the transfer queue of the queue store.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/StoreRows.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

using StoreRows::joinList;
using StoreRows::splitList;
using StoreRows::textOr;

// The column order is the one decodeQueueRow reads by index, 0 to 10; the trailing newline lets a
// FROM clause be appended.
const char* const queueColumns =
    "SELECT entry_id, walk_id, tier, size, sha256, state, reason, manifest_id, ordinal, transport_mismatches, "
    "content_ref\n";

// Twelve placeholders, bound by insertEntries in this column order.
const char* const insertEntrySQL =
    "INSERT INTO entries(entry_id, walk_id, seq, tier, size, sha256, state, reason, content_ref, entry_json, "
    "updated_at, item_key)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The text of a text cell, moved out of the row.
std::optional<std::string> takeText(SQLiteValue& cell) {
    if (auto* s = cell.ifText()) return std::move(*s);
    return std::nullopt;
}

// Text reads back as UTF-8 (invalid bytes become U+FFFD), which would name
// another file: the raw path of a name that is not UTF-8 goes in as a blob.
SQLiteValue contentRefCell(const std::optional<std::string>& ref) {
    // Valid UTF-8, including an empty string, is stored as text; none is stored as NULL.
    if (ref && !UTF8::isValid(*ref)) return SQLiteValue::blob(Bytes(ref->begin(), ref->end()));
    return SQLiteValue::textOrNull(ref);
}

CollectorStore::QueueItem decodeQueueRow(SQLiteRow&& row) {
    CollectorStore::QueueItem item;
    // A row with fewer than 11 cells gives a default item.
    if (row.size() < 11) return item;
    item.entryID = takeText(row[0]).value_or(std::string());
    item.walkID = takeText(row[1]).value_or(std::string());
    // A missing or unknown tier reads as T3, and below, a missing or unknown state reads as
    // hashed.
    item.tier = row[2].ifText() ? tierFromText(*row[2].ifText()).value_or(Tier::T3) : Tier::T3;
    item.size = row[3].int64Value();
    item.sha256 = takeText(row[4]);
    item.state = row[5].ifText() ? entryStateFromText(*row[5].ifText()).value_or(EntryState::hashed)
                                 : EntryState::hashed;
    item.reason = row[6].ifText() ? notFrozenReasonFromText(*row[6].ifText()) : std::nullopt;
    item.manifestID = takeText(row[7]);
    item.ordinal = row[8].int64Value();
    // A NULL counter reads as 0.
    item.transportMismatches = row[9].int64Value().value_or(0);
    // A raw path whose bytes are not UTF-8 is kept as a blob, byte for byte.
    if (const Bytes* raw = row[10].ifBlob())
        item.contentRef = std::string(raw->begin(), raw->end());
    else
        item.contentRef = takeText(row[10]);
    return item;
}

// The first state of a newly walked entry.
std::pair<EntryState, std::optional<NotFrozenReason>> initialState(const ManifestEntry& entry) {
    // removed is checked before any flag. After that, the first matching flag in this order wins,
    // so an entry that is both unstable and oversize gets unstable.
    if (entry.observation == "removed") return {EntryState::notFrozen, NotFrozenReason::notTransferable};
    static constexpr std::pair<EntryFlag, NotFrozenReason> order[] = {
        {EntryFlag::dataless, NotFrozenReason::dataless}, {EntryFlag::refused, NotFrozenReason::refused},
        {EntryFlag::unstable, NotFrozenReason::unstable}, {EntryFlag::oversize, NotFrozenReason::oversize},
        {EntryFlag::symlink, NotFrozenReason::symlink},
    };
    for (const auto& [flag, reason] : order)
        if (entry.hasFlag(flag)) return {EntryState::notFrozen, reason};
    return {EntryState::hashed, std::nullopt};
}

// Sorting makes the same set of names always give the same SQL text.
std::string quotedList(const std::vector<std::string_view>& names) {
    std::vector<std::string> quoted;
    for (auto n : names) quoted.push_back("'" + std::string(n) + "'");
    std::sort(quoted.begin(), quoted.end());
    return joinList(quoted);
}

// Raises a decimal counter text by one; a value that is not a number counts
// as 0, and the largest value stays where it is rather than wrapping.
std::string raised(const std::optional<std::string>& value) {
    // None, or "abc", gives "1"; "41" gives "42"; the int64 maximum stays the maximum.
    std::int64_t n = value ? CollectorStore::parseInteger(*value).value_or(0) : 0;
    if (n < std::numeric_limits<std::int64_t>::max()) ++n;
    return std::to_string(n);
}

}  // namespace

// Parameters in the order the move statement binds them, with the entry ID last. The reason cell
// is NULL unless the target is notFrozen, which defaults to notTransferable.
std::vector<SQLiteValue> CollectorStore::transitionParameters(const std::string& entryID, EntryState to,
                                                              std::optional<NotFrozenReason> reason,
                                                              const std::optional<std::string>& manifestID,
                                                              std::optional<std::int64_t> ordinal,
                                                              const std::string& at) {
    SQLiteValue reasonCell;
    if (to == EntryState::notFrozen) reasonCell = SQLiteValue(text(reason.value_or(NotFrozenReason::notTransferable)));
    return {SQLiteValue(text(to)), reasonCell,         SQLiteValue::textOrNull(manifestID),
            SQLiteValue::intOrNull(ordinal), SQLiteValue(at), SQLiteValue(entryID)};
}

void CollectorStore::recordSource(const std::string& walkID, const std::string& sourceName,
                                  const SourceOutput& output, const std::string& updatedAt) {
    Lock held(lock_);
    // A whole source output is recorded in one grouped step; piecemeal recording uses beginSource,
    // appendSourceEntries and finishSource instead.
    grouped(held, [&] { recordSourceBody(walkID, sourceName, output, updatedAt); });
}

// Returns true when the source still has to be recorded. Its unfinished rows and side-table rows
// are then removed, and the number of dropped entries goes to dropped if given. A source already
// done changes nothing and reports 0.
bool CollectorStore::beginSource(const std::string& walkID, const std::string& sourceName, std::int64_t* dropped) {
    Lock held(lock_);
    bool toDo = false;
    std::int64_t gone = 0;
    grouped(held, [&] {
        const std::vector<std::string> done = sourcesDone(walkID);
        toDo = std::find(done.begin(), done.end(), sourceName) == done.end();
        if (toDo) {
            gone = dropUnfinishedRows(walkID);
            for (const char* table : {"unlisted_items", "places_read_whole", "items_seen_not_listed"})
                db_->execute(std::string("DELETE FROM ") + table + " WHERE walk_id = ? AND source = ?",
                             {SQLiteValue(walkID), SQLiteValue(sourceName)});
        }
    });
    if (dropped) *dropped = gone;
    return toDo;
}

void CollectorStore::appendSourceEntries(const std::string& walkID, const std::vector<ManifestEntry>& entries,
                                         const std::map<std::string, std::string>& contentRefs,
                                         const std::string& updatedAt,
                                         const std::map<std::string, std::string>& places) {
    Lock held(lock_);
    grouped(held, [&] {
        // Called only for its check: a missing walk throws unknownEntry before anything is
        // inserted.
        sourcesDone(walkID);  // the walk exists
        insertEntries(walkID, entries, contentRefs, updatedAt);
        insertPlaces(places);
    });
}

void CollectorStore::finishSource(const std::string& walkID, const std::string& sourceName) {
    Lock held(lock_);
    grouped(held, [&] {
        std::vector<std::string> done = sourcesDone(walkID);
        // Finishing a source twice still lists it only once.
        if (std::find(done.begin(), done.end(), sourceName) == done.end())
            markSourceDone(walkID, std::move(done), sourceName);
    });
}

// A walk that is not there throws unknownEntry.
std::vector<std::string> CollectorStore::sourcesDone(const std::string& walkID) {
    const auto walkRows = db_->query("SELECT sources_done FROM walks WHERE walk_id = ?", {SQLiteValue(walkID)});
    if (walkRows.empty()) throw CollectorStoreError::unknownEntry();
    return splitList(walkRows[0].empty() ? std::string() : textOr(walkRows[0][0]));
}

std::string CollectorStore::recordedMarkKey(const std::string& walkID) { return MetaKeys::walkRecordedSeqPrefix + walkID; }

namespace {

// -1 when the walk has no entries, so its first entry gets seq 0.
std::int64_t highestSeq(SQLiteDatabase& db, const std::string& walkID) {
    const auto rows = db.query("SELECT COALESCE(MAX(seq), -1) FROM entries WHERE walk_id = ?", {SQLiteValue(walkID)});
    if (rows.empty() || rows[0].empty()) return -1;
    return rows[0][0].int64Value().value_or(-1);
}

}  // namespace

// The first call only stores the current highest seq as the mark and drops nothing. Later calls
// delete rows above the mark: with mark 9 and seqs 0 to 14, rows 10 to 14 go, and 5 is returned.
std::int64_t CollectorStore::dropUnfinishedRows(const std::string& walkID) {
    // Without a mark nothing was ever recorded piecemeal in this walk: every
    // row there belongs to a finished source. The mark is set before the
    // first piece goes in.
    const auto mark = readMeta(recordedMarkKey(walkID));
    const auto seq = mark ? parseInteger(*mark) : std::nullopt;
    if (!seq) {
        writeMeta(recordedMarkKey(walkID), std::to_string(highestSeq(*db_, walkID)));
        return 0;
    }
    // entry_places are removed first, while the subquery can still find their entries.
    db_->execute("DELETE FROM entry_places WHERE entry_id IN (SELECT entry_id FROM entries WHERE walk_id = ? AND seq > ?)",
                 {SQLiteValue(walkID), SQLiteValue(*seq)});
    db_->execute("DELETE FROM entries WHERE walk_id = ? AND seq > ?", {SQLiteValue(walkID), SQLiteValue(*seq)});
    // Counts only the rows of the entries delete, the statement just run.
    return sqlite3_changes(db_->handle());
}

void CollectorStore::markSourceDone(const std::string& walkID, std::vector<std::string> done,
                                    const std::string& sourceName) {
    done.push_back(sourceName);
    db_->execute("UPDATE walks SET sources_done = ? WHERE walk_id = ?", {SQLiteValue(joinList(done)), SQLiteValue(walkID)});
    // After a finished source the mark moves to the highest seq, so its rows survive the next
    // beginSource; this happens only when piecemeal recording has set a mark.
    if (readMeta(recordedMarkKey(walkID))) writeMeta(recordedMarkKey(walkID), std::to_string(highestSeq(*db_, walkID)));
}

void CollectorStore::recordSourceBody(const std::string& walkID, const std::string& sourceName,
                                      const SourceOutput& output, const std::string& updatedAt) {
    // A source already done returns unchanged, so recording it again is harmless.
    std::vector<std::string> done = sourcesDone(walkID);
    for (const auto& name : done)
        if (name == sourceName) return;
    // Rows left by an interrupted piecemeal recording are dropped before this output goes in.
    if (readMeta(recordedMarkKey(walkID))) dropUnfinishedRows(walkID);
    insertEntries(walkID, output.entries, output.contentRefs, updatedAt);
    insertPlaces(output.places);
    for (const char* table : {"unlisted_items", "places_read_whole", "items_seen_not_listed"})
        db_->execute(std::string("DELETE FROM ") + table + " WHERE walk_id = ? AND source = ?",
                     {SQLiteValue(walkID), SQLiteValue(sourceName)});
    insertUnlisted(walkID, sourceName, output.unlisted);
    insertReadWhole(walkID, sourceName, output.readWhole, output.seenNotListed);
    markSourceDone(walkID, std::move(done), sourceName);
}

void CollectorStore::insertEntries(const std::string& walkID, const std::vector<ManifestEntry>& entries,
                                   const std::map<std::string, std::string>& contentRefs,
                                   const std::string& updatedAt) {
    // New rows continue the walk's numbering: with base 4 and three entries they get 5, 6 and 7.
    // The overflow check throws before any row is written.
    const std::int64_t base = highestSeq(*db_, walkID);
    // A hostile file could hold a sequence number at the top of the range;
    // numbering past it would wrap.
    if (entries.size() > 0 &&
        base > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(entries.size()))
        throw SQLiteError(SQLITE_FULL);

    // One prepared statement for the whole batch, rebound per entry.
    Statement insert = db_->prepare(insertEntrySQL);
    std::int64_t seq = base;
    for (const auto& entry : entries) {
        ++seq;
        const auto [state, reason] = initialState(entry);
        std::optional<std::string> contentRef;
        // A ref given in contentRefs overrides the entry's locator, and an empty ref is stored as
        // NULL.
        const auto given = contentRefs.find(entry.entryId);
        if (given != contentRefs.end())
            contentRef = given->second;
        else
            contentRef = entry.locator;
        if (contentRef && contentRef->empty()) contentRef.reset();
        // The item key gets only a given ref, never the locator fallback.
        std::string key = itemKey(entry, given != contentRefs.end() ? std::optional(given->second) : std::nullopt);
        std::string json = JCS::encodeCanonical(entry);
        // Reset and cleared bindings, so nothing bound for the previous entry carries over.
        sqlite3_reset(insert.stmt());
        sqlite3_clear_bindings(insert.stmt());
        insert.bind({SQLiteValue(entry.entryId), SQLiteValue(walkID), SQLiteValue(seq), SQLiteValue(text(entry.tier)),
                     SQLiteValue::intOrNull(entry.size), SQLiteValue::textOrNull(entry.sha256),
                     SQLiteValue(text(state)), reason ? SQLiteValue(text(*reason)) : SQLiteValue(),
                     contentRefCell(contentRef), SQLiteValue(std::move(json)), SQLiteValue(updatedAt),
                     SQLiteValue(key)});
        SQLiteDatabase::run(insert);
        // The ledger takes the row when its walk completes (applyWalkToLedger).
    }
}

std::optional<CollectorStore::QueueItem> CollectorStore::readQueueItem(const std::string& entryID) {
    auto rows = db_->query(std::string(queueColumns) + "FROM entries WHERE entry_id = ?", {SQLiteValue(entryID)});
    if (rows.empty()) return std::nullopt;
    return decodeQueueRow(std::move(rows[0]));
}

CollectorStore::QueueItem CollectorStore::queueItemFromRow(SQLiteRow&& row) { return decodeQueueRow(std::move(row)); }

// Returns refs only of entries that are verified or not_frozen and have a ref. 1200 IDs run as
// three queries of 500, 500 and 200, with the lock taken per batch, and unknown IDs add nothing.
std::vector<std::string> CollectorStore::finalContentRefs(const std::vector<std::string>& entryIDs) {
    // Up to this many ids go to one statement, as one JSON array.
    constexpr std::size_t batch = 500;
    std::vector<std::string> refs;
    for (std::size_t first = 0; first < entryIDs.size(); first += batch) {
        JSONArray ids;
        for (std::size_t i = first; i < std::min(entryIDs.size(), first + batch); ++i) ids.push_back(JSONValue(entryIDs[i]));
        const std::string list = JCS::canonicalString(JSONValue(std::move(ids)));
        std::lock_guard guard(lock_);
        for (auto& row : db_->query("SELECT content_ref FROM entries WHERE entry_id IN (SELECT value FROM json_each(?))\n"
                                    "  AND content_ref IS NOT NULL AND state IN ('verified', 'not_frozen')",
                                    {SQLiteValue(list)})) {
            if (row.empty()) continue;
            // A raw path whose bytes are not UTF-8 is kept as a blob, byte for byte.
            if (const Bytes* raw = row[0].ifBlob())
                refs.emplace_back(raw->begin(), raw->end());
            else if (auto text = takeText(row[0]))
                refs.push_back(std::move(*text));
        }
    }
    return refs;
}

std::optional<CollectorStore::QueueItem> CollectorStore::queueItem(const std::string& entryID) {
    // queueItemLocked is the variant for a caller that already holds the lock, checked by
    // checkHeld.
    std::lock_guard guard(lock_);
    return readQueueItem(entryID);
}

std::optional<CollectorStore::QueueItem> CollectorStore::queueItemLocked(const Lock& held, const std::string& entryID) {
    checkHeld(held);
    return readQueueItem(entryID);
}

namespace {

// The move's statement text for a target and an optional starting state (the
// last slot: any state the move may start from), or empty when no state may
// make the move. The states the move may start from are named in the
// statement itself: one text (and one kept statement) per target and
// starting state. A stored state that is none of the names reads as hashed.
// Made once: every move of the transfer would otherwise build it again.
const std::string& moveText(EntryState to, std::optional<EntryState> from) {
    // A table indexed by target and starting state, with an extra last column for any start; each
    // cell is the transition statement plus a state condition, or empty when no state may make
    // that move.
    constexpr std::size_t n = allEntryStates.size();
    using Texts = std::array<std::array<std::string, n + 1>, n>;
    // Built on the first call only; C++ runs this static's initializer once even under concurrent
    // calls.
    static const Texts texts = [] {
        Texts made;
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t f = 0; f <= n; ++f) {
                std::vector<std::string_view> starts, others;
                for (EntryState s : allEntryStates)
                    ((canTransition(s, allEntryStates[t]) && (f == n || s == allEntryStates[f])) ? starts : others)
                        .push_back(text(s));
                if (starts.empty()) continue;
                // When hashed may start the move, the condition excludes the other states instead
                // of listing the allowed ones, so an unknown stored state, which reads as hashed,
                // moves too.
                const bool fromHashed = std::find(starts.begin(), starts.end(), text(EntryState::hashed)) != starts.end();
                made[t][f] = std::string(CollectorStore::transitionSQL) +
                             (fromHashed ? " AND state NOT IN (" + quotedList(others) + ")"
                                         : " AND state IN (" + quotedList(starts) + ")");
            }
        return made;
    }();
    const auto index = [](EntryState state) {
        return static_cast<std::size_t>(std::find(allEntryStates.begin(), allEntryStates.end(), state) -
                                        allEntryStates.begin());
    };
    // No from selects the last column, any allowed start.
    return texts[index(to)][from ? index(*from) : n];
}

}  // namespace

bool CollectorStore::moveEntry(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                               const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                               const std::string& at, std::optional<EntryState> from) {
    const std::string& sql = moveText(to, from);
    // An empty statement means the move is never allowed, so nothing runs.
    if (sql.empty()) return false;
    db_->execute(sql, transitionParameters(entryID, to, reason, manifestID, ordinal, at));
    // False also when the row's state is not one the statement allows, or when no row has that ID.
    return sqlite3_changes(db_->handle()) > 0;
}

void CollectorStore::writeTransition(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                                     const std::optional<std::string>& manifestID,
                                     std::optional<std::int64_t> ordinal, const std::string& at) {
    // Any allowed start is tried first; only on failure is the row read, to tell an unknown entry
    // from a wrong state.
    if (moveEntry(entryID, to, reason, manifestID, ordinal, at, std::nullopt)) return;
    // Not moved: the row says why.
    const auto item = readQueueItem(entryID);
    if (!item) throw CollectorStoreError::unknownEntry();
    throw CollectorStoreError::invalidTransition(std::string(text(item->state)), std::string(text(to)));
}

void CollectorStore::transition(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                                const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                                const std::string& at) {
    Lock held(lock_);
    // Like transitionLocked, but takes the lock itself and groups the write.
    grouped(held, [&] { writeTransition(entryID, to, reason, manifestID, ordinal, at); });
}

void CollectorStore::transitionLocked(const Lock& held, const std::string& entryID, EntryState to,
                                      std::optional<NotFrozenReason> reason,
                                      const std::optional<std::string>& manifestID,
                                      std::optional<std::int64_t> ordinal, const std::string& at) {
    checkHeld(held);
    writeTransition(entryID, to, reason, manifestID, ordinal, at);
}

bool CollectorStore::moveLocked(const Lock& held, const std::string& entryID, EntryState to,
                                std::optional<NotFrozenReason> reason, const std::optional<std::string>& manifestID,
                                std::optional<std::int64_t> ordinal, const std::string& at,
                                std::optional<EntryState> from) {
    checkHeld(held);
    return moveEntry(entryID, to, reason, manifestID, ordinal, at, from);
}

std::int64_t CollectorStore::noteTransportMismatch(const std::string& entryID) {
    Lock held(lock_);
    std::int64_t count = 0;
    grouped(held, [&] { count = noteTransportMismatchLocked(held, entryID); });
    return count;
}

std::int64_t CollectorStore::noteTransportMismatchLocked(const Lock& held, const std::string& entryID) {
    checkHeld(held);
    db_->execute("UPDATE entries SET transport_mismatches = transport_mismatches + 1 WHERE entry_id = ?",
                 {SQLiteValue(entryID)});
    // The count is read back after the increment. A missing entry gives 0, but the store-wide
    // counter below is still raised.
    const auto item = readQueueItem(entryID);
    const std::int64_t count = item ? item->transportMismatches : 0;
    const std::string key = std::string(MetaKeys::counterPrefix) + MetaKeys::transportMismatchCounter;
    writeMeta(key, raised(readMeta(key)));
    return count;
}

std::vector<CollectorStore::QueueItem> CollectorStore::queue(const std::set<Tier>& tiers,
                                                             const std::set<EntryState>& states, std::int64_t limit) {
    // An empty tier or state set returns nothing without a query.
    if (tiers.empty() || states.empty()) return {};
    std::vector<std::string_view> tierNames, stateNames;
    for (Tier t : tiers) tierNames.push_back(text(t));
    for (EntryState s : states) stateNames.push_back(text(s));
    // Names come from the enum texts and are placed inline; rows come out in walk order, then seq,
    // with the limit bound as a parameter.
    const std::string sql = std::string(queueColumns) + "FROM entries WHERE tier IN (" + quotedList(tierNames) +
                            ") AND state IN (" + quotedList(stateNames) + ")\nORDER BY walk_id, seq LIMIT ?";
    std::lock_guard guard(lock_);
    auto rows = db_->query(sql, {SQLiteValue(limit)});
    std::vector<QueueItem> items;
    items.reserve(rows.size());
    for (auto& row : rows) items.push_back(decodeQueueRow(std::move(row)));
    return items;
}

std::vector<std::string> CollectorStore::contentRefsInUse() {
    std::lock_guard guard(lock_);
    std::vector<std::string> refs;
    // Refs still needed: declared or uploaded entries in any walk, and hashed entries only in
    // walks that are still open.
    for (const auto& row : db_->query("SELECT content_ref FROM entries\n"
                                      "WHERE content_ref IS NOT NULL AND (state IN ('declared', 'uploaded')\n"
                                      "  OR (state = 'hashed' AND walk_id IN (SELECT walk_id FROM walks WHERE "
                                      "completed_at IS NULL)))"))
        if (!row.empty())
            if (const auto* s = row[0].ifText()) refs.push_back(*s);
    return refs;
}

std::map<Tier, CollectorStore::TierBacklog> CollectorStore::tierBacklog() {
    Lock held(lock_);
    return tierBacklogLocked(held);
}

std::map<Tier, CollectorStore::TierBacklog> CollectorStore::tierBacklogLocked(const Lock& held) {
    checkHeld(held);
    // All three tiers are present, at zero when they have no rows; unknown tier text is skipped.
    std::map<Tier, TierBacklog> backlog{{Tier::T1, {}}, {Tier::T2, {}}, {Tier::T3, {}}};
    for (const auto& row : db_->query("SELECT tier, COUNT(*), COALESCE(SUM(size), 0) FROM entries\n"
                                      "WHERE state IN ('hashed', 'declared', 'uploaded') GROUP BY tier")) {
        if (row.size() < 3 || !row[0].ifText()) continue;
        const auto tier = tierFromText(*row[0].ifText());
        if (!tier) continue;
        backlog[*tier] = {row[1].int64Value().value_or(0), row[2].int64Value().value_or(0)};
    }
    return backlog;
}

std::map<Tier, CollectorStore::TierBacklog> CollectorStore::completedWalksBacklog() {
    std::lock_guard guard(lock_);
    std::map<Tier, TierBacklog> backlog{{Tier::T1, {}}, {Tier::T2, {}}, {Tier::T3, {}}};
    // The same count as tierBacklogLocked, limited to walks that have completed.
    for (const auto& row : db_->query("SELECT tier, COUNT(*), COALESCE(SUM(size), 0) FROM entries\n"
                                      "WHERE state IN ('hashed', 'declared', 'uploaded')\n"
                                      "  AND walk_id IN (SELECT walk_id FROM walks WHERE completed_at IS NOT NULL)\n"
                                      "GROUP BY tier")) {
        if (row.size() < 3 || !row[0].ifText()) continue;
        const auto tier = tierFromText(*row[0].ifText());
        if (!tier) continue;
        backlog[*tier] = {row[1].int64Value().value_or(0), row[2].int64Value().value_or(0)};
    }
    return backlog;
}

std::map<std::string, std::int64_t> CollectorStore::stateCounts() {
    std::lock_guard guard(lock_);
    std::map<std::string, std::int64_t> counts;
    for (const auto& row : db_->query("SELECT state, reason, SUM(n) FROM entry_tally GROUP BY state, reason")) {
        if (row.size() < 3) continue;
        std::string key = textOr(row[0]);
        if (const auto* reason = row[1].ifText()) key += "/" + *reason;
        // The key is the state alone, or "state/reason" such as "not_frozen/transfer_failed"; +=
        // adds the tally groups that map to the same key.
        counts[key] += row[2].int64Value().value_or(0);
    }
    return counts;
}

void CollectorStore::TierStatus::add(EntryState state, std::int64_t n) {
    // verified counts as collected, notFrozen as not frozen, and every other state as queued.
    switch (state) {
        case EntryState::verified: collected += n; break;
        case EntryState::notFrozen: notFrozen += n; break;
        default: queued += n; break;
    }
}

std::map<Tier, CollectorStore::TierStatus> CollectorStore::tierStatus() {
    std::lock_guard guard(lock_);
    std::map<Tier, TierStatus> status{{Tier::T1, {}}, {Tier::T2, {}}, {Tier::T3, {}}};
    // Read from entry_tally rather than entries; rows with an unknown tier or state are skipped.
    for (const auto& row : db_->query("SELECT tier, state, SUM(n) FROM entry_tally GROUP BY tier, state")) {
        if (row.size() < 3 || !row[0].ifText() || !row[1].ifText()) continue;
        const auto tier = tierFromText(*row[0].ifText());
        const auto state = entryStateFromText(*row[1].ifText());
        if (!tier || !state) continue;
        const std::int64_t n = row[2].int64Value().value_or(0);
        status[*tier].add(*state, n);
    }
    return status;
}

std::int64_t CollectorStore::entryCount() {
    Lock held(lock_);
    return entryCountLocked(held);
}

std::int64_t CollectorStore::entryCountLocked(const Lock& held) {
    checkHeld(held);
    const auto rows = db_->query("SELECT COALESCE(SUM(n), 0) FROM entry_tally");
    // An empty tally counts 0.
    if (rows.empty() || rows[0].empty()) return 0;
    return rows[0][0].int64Value().value_or(0);
}

}  // namespace orvo
