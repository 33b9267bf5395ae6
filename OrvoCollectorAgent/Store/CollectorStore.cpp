#include "OrvoCollectorAgent/Store/CollectorStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "OrvoCollectorAgent/Store/PrivateFiles.h"

namespace orvo {

const char* const CollectorStore::schemaSQL =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS walks (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  command_id TEXT,\n"
    "  started_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  sources_done TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  walk_id TEXT NOT NULL REFERENCES walks(walk_id),\n"
    "  seq INTEGER NOT NULL,\n"
    "  tier TEXT NOT NULL,\n"
    "  size INTEGER,\n"
    "  sha256 TEXT,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT,\n"
    "  manifest_id TEXT,\n"
    "  ordinal INTEGER,\n"
    "  transport_mismatches INTEGER NOT NULL DEFAULT 0,\n"
    "  content_ref TEXT,\n"
    "  entry_json TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  item_key TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS entries_state ON entries(state, tier);\n"
    "CREATE INDEX IF NOT EXISTS entries_walk ON entries(walk_id, seq);\n"
    "CREATE TABLE IF NOT EXISTS command_acks (\n"
    "  command_id TEXT PRIMARY KEY,\n"
    "  result TEXT NOT NULL,\n"
    "  detail TEXT,\n"
    "  sent INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS walk_parts (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  part INTEGER NOT NULL,\n"
    "  of_parts INTEGER NOT NULL,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  command_id TEXT,\n"
    "  PRIMARY KEY (walk_id, part)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS walk_freezes (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  requested_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS pending_actions (\n"
    "  command_id TEXT PRIMARY KEY,\n"
    "  type TEXT NOT NULL,\n"
    "  params TEXT,\n"
    "  received_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS pending_parts (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  part INTEGER NOT NULL,\n"
    "  of_parts INTEGER NOT NULL,\n"
    "  sequence INTEGER NOT NULL,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  signed_text TEXT NOT NULL,\n"
    "  command_id TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS pending_freezes (\n"
    "  walk_id TEXT PRIMARY KEY,\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  signed_text TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS upload_sessions (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  manifest_id TEXT NOT NULL,\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  session TEXT NOT NULL,\n"
    "  tus_location TEXT,\n"
    "  parts_sent TEXT NOT NULL DEFAULT '[]',\n"
    "  completion_key TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS pruned_entries (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  tier TEXT NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (walk_id, tier, state, reason)\n"
    ");\n"
    // The items of this computer, each once: the entry of the latest walk
    // that listed it (its state copied as it changes) and the content the
    // firm last verified of it; `unseen` the reason the last walk recorded
    // for not listing it, `unseen_where` the folder, store or list it could
    // not read. Kept when walks' rows are pruned.
    "CREATE TABLE IF NOT EXISTS items (\n"
    "  item_key TEXT PRIMARY KEY,\n"
    "  provider TEXT NOT NULL,\n"
    "  locator TEXT NOT NULL,\n"
    "  entry_id TEXT NOT NULL,\n"
    "  walk_rank INTEGER NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  reason TEXT,\n"
    "  sha256 TEXT,\n"
    "  size INTEGER,\n"
    "  whole_store INTEGER NOT NULL DEFAULT 0,\n"
    "  absent INTEGER NOT NULL DEFAULT 0,\n"
    "  held_sha256 TEXT,\n"
    "  held_rank INTEGER,\n"
    "  place TEXT,\n"
    "  unseen TEXT,\n"
    "  unseen_where TEXT\n"
    ");\n"
    // The place (store, folder or list) that held each entry's item, and
    // the places each walk's sources read whole: where an earlier release's
    // offset-located message is taken over by content listed anew.
    "CREATE TABLE IF NOT EXISTS entry_places (\n"
    "  entry_id TEXT PRIMARY KEY,\n"
    "  place TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS places_read_whole (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  place TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, place)\n"
    ");\n"
    // Items met in a place read whole that the walk left out (a window):
    // not seen there, never gone.
    "CREATE TABLE IF NOT EXISTS items_seen_not_listed (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  locator TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, provider, locator)\n"
    ");\n"
    // What a walk's sources could not list (a refused or missing store,
    // folder or list), by item locator prefix, and what each walk could
    // list at all: kept to say why an item was not seen, never as proof.
    "CREATE TABLE IF NOT EXISTS unlisted_items (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  prefix TEXT NOT NULL,\n"
    "  PRIMARY KEY (walk_id, source, provider, prefix)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS walk_reach (\n"
    "  walk_id TEXT NOT NULL,\n"
    "  part TEXT NOT NULL,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS walk_reach_walk ON walk_reach(walk_id);\n"
    // Counts of every entry ever walked: the rows still kept and those pruned.
    "CREATE VIEW IF NOT EXISTS entry_tally AS\n"
    "  SELECT tier, state, reason, COUNT(*) AS n FROM entries GROUP BY tier, state, reason\n"
    "  UNION ALL SELECT tier, state, NULLIF(reason, ''), n FROM pruned_entries;\n";

std::optional<std::int64_t> CollectorStore::parseInteger(std::string_view text) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate toward the negative side, which holds one more value.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == min) return std::nullopt;
    return -value;
}

CollectorStore::CollectorStore(std::string path, std::function<void()> moving) : path_(std::move(path)) {
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    PrivateFiles::makeFolders(folder);
    PrivateFiles::prepareDatabaseFile(path_);
    PrivateFiles::restrictDatabaseFiles(path_);  // before SQLite holds locks on them
    auto db = std::make_shared<SQLiteDatabase>(path_, false);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA secure_delete = ON");
    db->exec("PRAGMA synchronous = FULL");
    db_ = db;
    // The tables an earlier schema lacks are made here: a move under way in
    // another process is waited for, as in migrate.
    bool said = false;
    untilMoved(
        [&] {
            db_->exec(schemaSQL);
            addItemColumns();
        },
        moving, said);
    const auto parsed = parseInteger(readMeta(MetaKeys::schemaVersion).value_or("0"));
    if (parsed && *parsed > schemaVersion) throw CollectorStoreError::schemaTooNew(*parsed);
    if (!parsed || *parsed < schemaVersion) migrate(moving, said);
    ::chmod(path_.c_str(), 0600);  // by path: a descriptor's close would drop SQLite's locks
}

CollectorStore::~CollectorStore() = default;

void CollectorStore::untilMoved(const std::function<void()>& write, const std::function<void()>& moving, bool& said) {
    for (;;) {
        try {
            write();
            return;
        } catch (const SQLiteError& error) {
            // Busy beyond the busy wait: only a move is waited for longer.
            if (error.code() != SQLITE_BUSY || !readMeta(MetaKeys::schemaMove)) throw;
            if (!said && moving) moving();
            said = true;
        }
    }
}

void CollectorStore::close() noexcept {
    std::lock_guard guard(lock_);
    if (db_) db_->close();
}

CollectorStore::Transaction::Transaction(CollectorStore& store, const Lock& held, Durability durability)
    : store_(store), durability_(durability) {
    store_.checkHeld(held);
    // The level cannot change inside a transaction: a grouped one begins at
    // synchronous = NORMAL, and the connection goes back to FULL before the
    // next write or transaction of another kind (not after each grouped
    // commit: the transfer makes several per item, with only reads between).
    // BEGIN and COMMIT run as kept statements: parsing them again each time
    // cost more than their work.
    try {
        if (durability_ == Durability::grouped)
            store_.db_->beginGrouped(beginSQL);
        else
            store_.db_->execute(beginSQL);
    } catch (...) {
        finish(nullptr);
        throw;
    }
    open_ = true;
}

CollectorStore::Transaction::~Transaction() {
    if (open_) finish("ROLLBACK");
}

void CollectorStore::Transaction::finish(const char* sql) noexcept {
    open_ = false;
    sqlite3* handle = store_.db_->handle();
    if (!handle) return;
    if (sql) sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
}

void CollectorStore::Transaction::commit() {
    if (!open_) throw SQLiteError(SQLITE_MISUSE);
    try {
        store_.db_->execute(commitSQL);
    } catch (const SQLiteError&) {
        finish("ROLLBACK");
        throw;
    }
    finish(nullptr);
}

void CollectorStore::grouped(const Lock& held, const std::function<void()>& body) {
    Transaction transaction(*this, held, Durability::grouped);
    body();
    transaction.commit();
}

void CollectorStore::checkHeld(const Lock& held) const {
    if (held.mutex() != &lock_ || !held.owns_lock())
        throw std::logic_error("a locked store worker was called without holding this store's lock");
}

std::optional<std::string> CollectorStore::readMeta(const std::string& key) {
    const auto rows = db_->query(metaSelectSQL, {SQLiteValue(key)});
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0].textValue();
}

void CollectorStore::writeMeta(const std::string& key, const std::optional<std::string>& value) {
    if (value)
        db_->execute(metaUpsertSQL, {SQLiteValue(key), SQLiteValue(*value)});
    else
        db_->execute(metaDeleteSQL, {SQLiteValue(key)});
}

std::optional<std::string> CollectorStore::metaValue(const std::string& key) {
    std::lock_guard guard(lock_);
    return readMeta(key);
}

void CollectorStore::setMeta(const std::string& key, const std::optional<std::string>& value) {
    std::lock_guard guard(lock_);
    writeMeta(key, value);
}

std::int64_t CollectorStore::counter(const std::string& name) {
    std::optional<std::string> value;
    {
        std::lock_guard guard(lock_);
        value = readMeta(MetaKeys::counterPrefix + name);
    }
    if (!value) return 0;
    return parseInteger(*value).value_or(0);
}

std::optional<std::string> CollectorStore::metaValueLocked(const Lock& held, const std::string& key) {
    checkHeld(held);
    return readMeta(key);
}

void CollectorStore::setMetaLocked(const Lock& held, const std::string& key, const std::optional<std::string>& value) {
    checkHeld(held);
    writeMeta(key, value);
}

}  // namespace orvo
