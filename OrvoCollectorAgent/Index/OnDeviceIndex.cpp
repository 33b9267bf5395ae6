#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "OrvoCollectorAgent/Store/PrivateFiles.h"
#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// A checkpoint once the log holds 8,192 pages (32 MiB) instead of SQLite's
// 1,000: a load writes a flush of about 1,000 items per transaction, and at
// 1,000 pages nearly every commit checkpointed, each with two `fdatasync`s and
// the same FTS5 pages written to the file again and again. The log file keeps
// its largest size after a checkpoint, so it is capped at that size.
constexpr const char* settingsSQL =
    "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA wal_autocheckpoint = 8192; PRAGMA journal_size_limit = 33554432;";

// FTS5 merges the segments of a level once this many are there (its default
// 4). A load writes a segment per transaction; merging them in larger groups
// rewrites each term's lists fewer times: about a sixth less CPU for a load,
// the same hits and about the same search time. Kept in the file's FTS5
// settings, so an index made before takes it at its next opening.
constexpr int ftsAutomerge = 8;

constexpr const char* schemaSQL = R"SQL(
CREATE TABLE IF NOT EXISTS items (
  item_id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  entry_id TEXT,
  kind TEXT NOT NULL,
  provider TEXT NOT NULL,
  locator_n TEXT,
  title TEXT,
  primary_time TEXT,
  size INTEGER,
  sha256 TEXT
);
CREATE TABLE IF NOT EXISTS parties (
  item_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  address TEXT,
  domain TEXT,
  name TEXT
);
CREATE INDEX IF NOT EXISTS parties_item ON parties(item_id);
CREATE INDEX IF NOT EXISTS parties_address ON parties(role, address);
CREATE INDEX IF NOT EXISTS items_time ON items(primary_time);
CREATE VIRTUAL TABLE IF NOT EXISTS body USING fts5(text, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
)SQL";

// Makes the folder (0700) and an empty 0600 file before SQLite opens it, so
// the database and its -wal and -shm companions are private from their first byte.
const std::string& prepared(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty()) PrivateFiles::makeFolders(folder);
    PrivateFiles::prepareDatabaseFile(path);
    PrivateFiles::restrictDatabaseFiles(path);
    return path;
}

std::string folded(std::string_view text) { return PathNormalizer::foldText(text, true); }

std::string firstScalars(const std::string& text, std::size_t count) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < count) {
        UTF8::next(text, i);
        ++n;
    }
    return text.substr(0, i);
}

std::optional<std::string> textCell(const SQLiteValue& v) {
    if (const std::string* s = v.ifText()) return *s;
    return std::nullopt;
}

// One use of a prepared statement of the write path: values are bound without
// copies (they outlive the use), and the statement is reset and its bindings
// cleared afterwards, so it neither keeps a read open nor points at freed text.
class Use {
public:
    explicit Use(Statement& statement) noexcept : stmt_(statement.stmt()) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& text(int position, std::string_view v) {
        return check(sqlite3_bind_text64(stmt_, position, v.data() ? v.data() : "", v.size(), SQLITE_STATIC,
                                         SQLITE_UTF8));
    }
    Use& text(int position, const std::string& v) { return text(position, std::string_view(v)); }
    Use& text(int position, const std::optional<std::string>& v) { return v ? text(position, *v) : null(position); }
    Use& integer(int position, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, position, v)); }
    Use& integer(int position, const std::optional<std::int64_t>& v) {
        return v ? integer(position, *v) : null(position);
    }
    Use& null(int position) { return check(sqlite3_bind_null(stmt_, position)); }

    // Steps until done, dropping rows.
    void run() {
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) throw SQLiteError(rc);
    }
    // Steps once: true for a row, false when done.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw SQLiteError(rc);
        return false;
    }
    int type(int column) const noexcept { return sqlite3_column_type(stmt_, column); }
    std::int64_t integerCell(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }
    double realCell(int column) const noexcept { return sqlite3_column_double(stmt_, column); }
    // A text cell as the database layer reads it (invalid UTF-8 replaced).
    std::optional<std::string> textCell(int column) const {
        if (type(column) != SQLITE_TEXT) return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (!p) return std::nullopt;
        const int n = sqlite3_column_bytes(stmt_, column);
        return UTF8::lossy(std::string_view(p, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    // The first cell of the first row when it is an integer.
    std::optional<std::int64_t> firstInteger() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) throw SQLiteError(rc);
        if (sqlite3_column_count(stmt_) < 1 || sqlite3_column_type(stmt_, 0) != SQLITE_INTEGER) return std::nullopt;
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, 0));
    }

private:
    Use& check(int rc) {
        if (rc != SQLITE_OK) throw SQLiteError(rc);
        return *this;
    }
    sqlite3_stmt* stmt_;
};

}  // namespace

struct OnDeviceIndex::Prepared {
    explicit Prepared(SQLiteDatabase& db)
        : findItem(db.prepare("SELECT item_id FROM items WHERE key = ?")),
          deleteBody(db.prepare("DELETE FROM body WHERE rowid = ?")),
          deleteParties(db.prepare("DELETE FROM parties WHERE item_id = ?")),
          deleteItem(db.prepare("DELETE FROM items WHERE item_id = ?")),
          insertItem(db.prepare(
              "INSERT INTO items (key, entry_id, kind, provider, locator_n, title, primary_time, size, sha256) "
              "VALUES (?,?,?,?,?,?,?,?,?)")),
          insertBody(db.prepare("INSERT INTO body (rowid, text) VALUES (?, ?)")),
          insertParty(db.prepare("INSERT INTO parties (item_id, role, address, domain, name) VALUES (?,?,?,?,?)")),
          writeFresh(db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('fresh_as_of', ?)")),
          countMatches(db.prepare("SELECT count(*) FROM body WHERE body MATCH ?")),
          rankMatches(
              db.prepare("SELECT rowid, bm25(body) AS score FROM body WHERE body MATCH ? ORDER BY score LIMIT ?")),
          rankAllMatches(db.prepare("SELECT rowid, bm25(body) AS score FROM body WHERE body MATCH ? ORDER BY score")),
          readItem(db.prepare("SELECT key, entry_id, kind, provider, primary_time, size, sha256 FROM items "
                              "WHERE item_id = ?")) {}

    Statement findItem, deleteBody, deleteParties, deleteItem, insertItem, insertBody, insertParty, writeFresh;
    Statement countMatches, rankMatches, rankAllMatches, readItem;
};

const std::set<std::string, std::less<>>& OnDeviceIndex::pathProviders() {
    static const std::set<std::string, std::less<>> s{"fs", "ntfs", "apple_mail", "outlook_mac", "pst"};
    return s;
}

OnDeviceIndex::OnDeviceIndex(const std::string& path, std::optional<std::string> home, CollectorLog log)
    : db_(prepared(path), false), home_(std::move(home)), log_(std::move(log)) {
    db_.exec(settingsSQL);
    db_.exec(schemaSQL);
    useMergeSetting();
    PrivateFiles::restrictDatabaseFiles(path);
}

OnDeviceIndex::~OnDeviceIndex() = default;

void OnDeviceIndex::useMergeSetting() noexcept {
    // Written only when the file does not hold it yet; a file another writer
    // holds keeps its setting until a later opening.
    try {
        const auto rows = db_.query("SELECT v FROM body_config WHERE k = 'automerge'");
        if (!rows.empty() && !rows.front().empty())
            if (const std::int64_t* v = rows.front().front().ifInt(); v && *v == ftsAutomerge) return;
        db_.execute("INSERT INTO body(body, rank) VALUES ('automerge', ?)", {SQLiteValue(std::int64_t{ftsAutomerge})});
    } catch (...) {
        logCaught(log_, "index.merge_setting_failed");
    }
}

OnDeviceIndex::Prepared& OnDeviceIndex::statements() {
    if (!prepared_) prepared_ = std::make_unique<Prepared>(db_);
    return *prepared_;
}

// ---- workers ----

void OnDeviceIndex::transaction(const std::function<void()>& operation) {
    db_.exec("BEGIN IMMEDIATE");
    try {
        operation();
    } catch (...) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            logCaught(log_, "index.rollback_failed");
        }
        throw;
    }
    try {
        db_.exec("COMMIT");
    } catch (...) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            logCaught(log_, "index.rollback_failed");
        }
        throw;
    }
}

void OnDeviceIndex::upsertInTransaction(const Item& item, Clock::time_point now) {
    transaction([&] { insertItem(item, now); });
}

void OnDeviceIndex::insertItem(const Item& item, Clock::time_point now) {
    writeItem(item);
    writeFresh(now);
}

void OnDeviceIndex::writeFresh(Clock::time_point now) {
    Use(statements().writeFresh).text(1, RFC3339::string(now)).run();
}

void OnDeviceIndex::writeItem(const Item& item) {
    deleteItem(item.key);
    Prepared& p = statements();
    std::optional<std::string> locatorN;
    if (pathProviders().contains(item.provider)) locatorN = normalizedLocator(item.locator);
    const std::string kind = folded(item.kind), provider = folded(item.provider);
    Use(p.insertItem)
        .text(1, item.key)
        .text(2, item.entryID)
        .text(3, kind)
        .text(4, provider)
        .text(5, locatorN)
        .text(6, item.title)
        .text(7, item.primaryTime)
        .integer(8, item.size)
        .text(9, item.sha256)
        .run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_.handle());
    Use(p.insertBody).integer(1, id).text(2, item.text).run();
    const auto addParties = [&](std::string_view role, const std::vector<Party>& parties) {
        for (const Party& party : parties) {
            std::optional<std::string> address, domain, name;
            if (party.address) address = folded(*party.address);
            if (address)
                if (const std::size_t at = address->rfind('@'); at != std::string::npos) domain = address->substr(at + 1);
            if (party.name) name = folded(*party.name);
            Use(p.insertParty).integer(1, id).text(2, role).text(3, address).text(4, domain).text(5, name).run();
        }
    };
    addParties("from", item.from);
    addParties("to", item.to);
}

void OnDeviceIndex::deleteItem(const std::string& key) {
    Prepared& p = statements();
    std::optional<std::int64_t> id;
    {
        Use find(p.findItem);
        id = find.text(1, key).firstInteger();
    }
    if (!id) return;
    Use(p.deleteBody).integer(1, *id).run();
    Use(p.deleteParties).integer(1, *id).run();
    Use(p.deleteItem).integer(1, *id).run();
}

void OnDeviceIndex::applyChange(const Batch::Change& change) {
    if (change.item) insertItem(*change.item, change.now);
    else deleteItem(change.key);
}

std::int64_t OnDeviceIndex::writeChanges(const std::vector<Batch::Change>& changes) noexcept {
    if (changes.empty()) return 0;
    try {
        statements();
        db_.exec("BEGIN IMMEDIATE");
    } catch (...) {
        // Busy past the timeout, or no statements: every change would fail alike.
        logCaught(log_, "index.write_failed",
                  {{"changes", CollectorLogValue::count(static_cast<std::int64_t>(changes.size()))}});
        return 0;
    }
    // All in one transaction first. No savepoint per change: FTS5 writes its
    // pending terms out as a new segment at every savepoint, which would cost
    // as much as a transaction per change.
    try {
        std::int64_t written = 0;
        const Batch::Change* last = nullptr;  // the last item's time is the one that stays
        for (const Batch::Change& change : changes) {
            if (change.item) {
                writeItem(*change.item);
                last = &change;
                ++written;
            } else {
                deleteItem(change.key);
            }
        }
        // The freshness row once, as the last of the items would have left it.
        if (last) writeFresh(last->now);
        db_.exec("COMMIT");
        return written;
    } catch (...) {
        logCaught(log_, "index.batch_failed",
                  {{"changes", CollectorLogValue::count(static_cast<std::int64_t>(changes.size()))}});
    }
    // A change failed (or the commit did): undo them all and write each in a
    // transaction of its own, so that only the failing one is lost.
    try {
        if (db_.handle() && !sqlite3_get_autocommit(db_.handle())) db_.exec("ROLLBACK");
    } catch (...) {
        logCaught(log_, "index.rollback_failed");
    }
    std::int64_t written = 0;
    for (const Batch::Change& change : changes) {
        try {
            transaction([&] { applyChange(change); });
            if (change.item) ++written;
        } catch (...) {
            // Only this change is lost.
            logCaught(log_, "index.change_failed");
        }
    }
    return written;
}

void OnDeviceIndex::Batch::remove(std::string key) {
    pending_.push_back(Change{std::move(key), std::nullopt, {}});
    if (pending_.size() >= maxChanges) flush();
}

void OnDeviceIndex::Batch::upsert(Item item, Clock::time_point now) {
    const std::size_t bytes = item.text.size();
    pending_.push_back(Change{{}, std::move(item), now});
    pendingBytes_ += bytes;
    if (pending_.size() >= maxChanges || pendingBytes_ >= maxTextBytes) flush();
}

void OnDeviceIndex::Batch::flush() noexcept {
    if (pending_.empty()) return;
    try {
        std::lock_guard guard(index_.lock_);
        written_ += index_.writeChanges(pending_);
    } catch (...) {
        logCaught(index_.log_, "index.write_failed",
                  {{"changes", CollectorLogValue::count(static_cast<std::int64_t>(pending_.size()))}});
    }
    pending_.clear();
    pendingBytes_ = 0;
}

std::int64_t OnDeviceIndex::readCount() noexcept {
    try {
        const auto rows = db_.query("SELECT count(*) FROM items");
        if (!rows.empty() && !rows.front().empty())
            if (const std::int64_t* n = rows.front().front().ifInt()) return *n;
    } catch (...) {
        logCaught(log_, "index.count_failed");
    }
    return 0;
}

std::optional<std::string> OnDeviceIndex::readFreshAsOf() noexcept {
    try {
        const auto rows = db_.query("SELECT value FROM meta WHERE key = 'fresh_as_of'");
        if (!rows.empty() && !rows.front().empty()) return textCell(rows.front().front());
    } catch (...) {
        logCaught(log_, "index.fresh_unreadable");
    }
    return std::nullopt;
}

OnDeviceIndex::Result OnDeviceIndex::runQuery(const std::string& statement, const std::string& countStatement,
                                              const std::vector<SQLiteValue>& bindings, bool previews) {
    const auto countRows = db_.query(countStatement, bindings);
    if (countRows.empty() || countRows.front().empty() || !countRows.front().front().ifInt()) return Result{};
    const std::int64_t total = *countRows.front().front().ifInt();
    Result result;
    const auto rows = db_.query(statement, bindings);
    result.hits.reserve(rows.size());
    std::int64_t i = 0;
    for (const SQLiteRow& row : rows) {
        if (row.size() < 10) continue;
        Hit hit;
        hit.hitRef = "h" + std::to_string(++i);
        hit.key = textCell(row[0]).value_or("");
        hit.entryID = textCell(row[1]);
        hit.kind = textCell(row[2]).value_or("");
        hit.provider = textCell(row[3]).value_or("");
        if (previews) hit.title = textCell(row[4]);
        hit.primaryTime = textCell(row[5]);
        if (const std::int64_t* n = row[6].ifInt()) hit.size = *n;
        hit.sha256 = textCell(row[7]);
        if (const double* d = row[8].ifDouble()) {
            hit.score = *d;
        } else if (const std::int64_t* n = row[8].ifInt()) {
            hit.score = static_cast<double>(*n);
        }
        if (previews)
            if (const std::string* s = row[9].ifText()) hit.snippet = firstScalars(*s, 240);
        result.hits.push_back(std::move(hit));
    }
    result.freshAsOf = readFreshAsOf();
    result.totalHits = total;
    result.truncated = static_cast<std::int64_t>(result.hits.size()) < total;
    return result;
}

// The statement of `matchQuery` for an expression alone joins every match to
// its item before ranking; here the ranking runs on the FTS5 table alone and
// only the items that can make the cut are read: every match up to the
// limit-th score and all that tie with it, then ordered as the statement
// orders them (score, newer primary time, smaller id). Same rows, same order.
// Every body row has its item: both are written and removed in one transaction.
OnDeviceIndex::Result OnDeviceIndex::runMatch(const std::string& match, std::int64_t limit) {
    Prepared& p = statements();
    std::int64_t total = 0;
    {
        Use count(p.countMatches);
        count.text(1, match);
        if (!count.step() || count.type(0) != SQLITE_INTEGER) return Result{};
        total = count.integerCell(0);
    }
    struct Candidate {
        std::int64_t id;
        double score;
        Hit hit;
        SQLiteValue time;  // primary_time as stored, for the order
    };
    std::vector<Candidate> candidates;
    const auto wanted = static_cast<std::size_t>(limit);
    // Reads ranked rows until one scores beyond the wanted-th item; true when
    // it got there or ran out of matches, false when the row limit ran out first.
    const auto gather = [&](Statement& statement, std::optional<std::int64_t> rowLimit) {
        candidates.clear();
        Use rank(statement);
        rank.text(1, match);
        if (rowLimit) rank.integer(2, *rowLimit);
        std::int64_t rows = 0;
        while (rank.step()) {
            ++rows;
            const std::int64_t id = rank.integerCell(0);
            const double score = rank.type(1) == SQLITE_INTEGER ? static_cast<double>(rank.integerCell(1))
                                                                 : rank.realCell(1);
            if (candidates.size() >= wanted && score > candidates[wanted - 1].score) return true;
            Use item(p.readItem);
            item.integer(1, id);
            if (!item.step()) continue;
            Candidate c{id, score, {}, {}};
            c.hit.key = item.textCell(0).value_or("");
            c.hit.entryID = item.textCell(1);
            c.hit.kind = item.textCell(2).value_or("");
            c.hit.provider = item.textCell(3).value_or("");
            switch (item.type(4)) {
                case SQLITE_TEXT:
                    c.hit.primaryTime = item.textCell(4);
                    c.time = SQLiteValue(*c.hit.primaryTime);
                    break;
                case SQLITE_INTEGER:
                    c.time = SQLiteValue(item.integerCell(4));
                    break;
                case SQLITE_FLOAT:
                    c.time = SQLiteValue(item.realCell(4));
                    break;
                case SQLITE_BLOB:
                    c.time = SQLiteValue(Bytes{});  // blobs sort after every text; none is ever written
                    break;
                default:
                    break;
            }
            if (item.type(5) == SQLITE_INTEGER) c.hit.size = item.integerCell(5);
            c.hit.sha256 = item.textCell(6);
            c.hit.score = score;
            candidates.push_back(std::move(c));
        }
        return !rowLimit || rows < *rowLimit;
    };
    // One row past the limit tells whether the next scores worse; a tie across
    // it (rare: identical documents) reads every match.
    if (!gather(p.rankMatches, limit + 1)) gather(p.rankAllMatches, std::nullopt);
    // SQLite's order of values: null, numbers, text (bytewise), blobs.
    const auto timeRank = [](const SQLiteValue& v) {
        switch (v.kind()) {
            case SQLiteValue::Kind::Null: return 0;
            case SQLiteValue::Kind::Int:
            case SQLiteValue::Kind::Double: return 1;
            case SQLiteValue::Kind::Text: return 2;
            case SQLiteValue::Kind::Blob: return 3;
        }
        return 0;
    };
    const auto number = [](const SQLiteValue& v) { return v.ifInt() ? static_cast<double>(*v.ifInt()) : *v.ifDouble(); };
    // True when a's time comes first in descending order.
    const auto newer = [&](const SQLiteValue& a, const SQLiteValue& b) -> std::optional<bool> {
        const int ra = timeRank(a), rb = timeRank(b);
        if (ra != rb) return ra > rb;
        if (ra == 1 && number(a) != number(b)) return number(a) > number(b);
        if (ra == 2 && *a.ifText() != *b.ifText()) return *a.ifText() > *b.ifText();
        return std::nullopt;
    };
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score < b.score;
        if (const auto first = newer(a.time, b.time)) return *first;
        return a.id < b.id;
    });
    if (candidates.size() > static_cast<std::size_t>(limit)) candidates.resize(static_cast<std::size_t>(limit));
    Result result;
    result.hits.reserve(candidates.size());
    std::int64_t i = 0;
    for (Candidate& c : candidates) {
        c.hit.hitRef = "h" + std::to_string(++i);
        result.hits.push_back(std::move(c.hit));
    }
    result.freshAsOf = readFreshAsOf();
    result.totalHits = total;
    result.truncated = static_cast<std::int64_t>(result.hits.size()) < total;
    return result;
}

// ---- locked ----

OnDeviceIndex::Result OnDeviceIndex::search(std::string_view text, std::int64_t limit, bool previews) {
    if (limit < 1 || limit > maxHits) throw FTSGrammar::Refusal("limit", 0);
    return search(FTSGrammar::parse(text), limit, previews);
}

OnDeviceIndex::Result OnDeviceIndex::search(const FTSGrammar::Query& query, std::int64_t limit, bool previews) {
    if (query.expression && query.filters.empty() && !previews) {
        const std::string match = FTSGrammar::compile(*query.expression);
        std::lock_guard guard(lock_);
        return runMatch(match, std::clamp<std::int64_t>(limit, 1, maxHits));
    }
    const Statements s = matchQuery(query, limit, previews);
    std::lock_guard guard(lock_);
    return runQuery(s.statement, s.countStatement, s.bindings, previews);
}

std::int64_t OnDeviceIndex::count() {
    std::lock_guard guard(lock_);
    return readCount();
}

std::optional<std::string> OnDeviceIndex::freshAsOf() {
    std::lock_guard guard(lock_);
    return readFreshAsOf();
}

void OnDeviceIndex::upsert(const Item& item, Clock::time_point now) {
    std::lock_guard guard(lock_);
    upsertInTransaction(item, now);
}

void OnDeviceIndex::remove(const std::string& key) {
    std::lock_guard guard(lock_);
    transaction([&] { deleteItem(key); });
}

std::int64_t OnDeviceIndex::retain(const KeepTest& keep) {
    std::lock_guard guard(lock_);
    const auto rows = db_.query("SELECT key, kind, provider FROM items");
    std::int64_t removed = 0;
    transaction([&] {
        for (const SQLiteRow& row : rows) {
            if (row.size() < 3) continue;
            const std::string *key = row[0].ifText(), *kind = row[1].ifText(), *provider = row[2].ifText();
            if (!key || !kind || !provider) continue;
            if (!keep(*key, *kind, *provider)) {
                deleteItem(*key);
                ++removed;
            }
        }
    });
    return removed;
}

// ---- pure ----

std::optional<std::string> OnDeviceIndex::expandHome(std::string_view path) const {
    std::string p(path);
    if (home_ && (p == "~" || p.starts_with("~/"))) p = *home_ + p.substr(1);
    if (!p.starts_with("/")) return std::nullopt;
    return p;
}

std::optional<std::string> OnDeviceIndex::normalizedLocator(std::string_view locator) const {
    const std::optional<std::string> p = expandHome(locator);
    if (!p) return std::nullopt;
    try {
        return PathNormalizer::normalizeFileSystemPath(*p, true);
    } catch (const PathNormalizer::Rejection&) {
        return std::nullopt;
    }
}

OnDeviceIndex::Statements OnDeviceIndex::matchQuery(const FTSGrammar::Query& query, std::int64_t limit,
                                                    bool previews) const {
    std::vector<std::string> conditions;
    std::vector<SQLiteValue> bindings;
    if (query.expression) {
        conditions.push_back("body MATCH ?");
        bindings.emplace_back(FTSGrammar::compile(*query.expression));
    }
    for (const FTSGrammar::Filter& filter : query.filters) {
        const std::string& v = filter.value;
        const std::string lowered = folded(v);
        if (filter.field == "kind") {
            conditions.push_back("i.kind = ?");
            bindings.emplace_back(lowered);
        } else if (filter.field == "provider") {
            conditions.push_back("i.provider = ?");
            bindings.emplace_back(lowered);
        } else if (filter.field == "from" || filter.field == "to") {
            const std::string head = "EXISTS (SELECT 1 FROM parties p WHERE p.item_id = i.item_id AND p.role = ? AND ";
            bindings.emplace_back(filter.field);
            if (lowered.starts_with("@")) {
                conditions.push_back(head + "p.domain = ?)");
                bindings.emplace_back(lowered.substr(1));
            } else if (lowered.find('@') != std::string::npos) {
                conditions.push_back(head + "p.address = ?)");
                bindings.emplace_back(lowered);
            } else {
                conditions.push_back(head + "substr(p.name, 1, length(?)) = ?)");
                bindings.emplace_back(lowered);
                bindings.emplace_back(lowered);
            }
        } else if (filter.field == "path") {
            std::optional<std::string> p;
            if (const std::optional<std::string> expanded = expandHome(v)) {
                try {
                    p = PathNormalizer::normalizeFileSystemPath(*expanded, true);
                } catch (const PathNormalizer::Rejection&) {
                }
            }
            if (!p || p->size() < 2) {
                conditions.push_back("0");
                continue;
            }
            if (p->ends_with("/")) p->pop_back();
            conditions.push_back("(i.locator_n = ? OR substr(i.locator_n, 1, length(?)) = ?)");
            bindings.emplace_back(*p);
            bindings.emplace_back(*p + "/");
            bindings.emplace_back(*p + "/");
        } else if (filter.field == "after") {
            // By the date part: a time with a fraction at midnight is on its own day.
            conditions.push_back("i.primary_time >= ?");
            bindings.emplace_back(v + "T");
        } else if (filter.field == "before") {
            conditions.push_back("i.primary_time < ?");
            bindings.emplace_back(v + "T");
        } else {
            conditions.push_back("0");
        }
    }
    std::string where;
    for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "") + conditions[i];
    if (where.empty()) where = "1";

    const bool expression = query.expression.has_value();
    const std::string score = expression ? "bm25(body)" : "NULL";
    const std::string snippet = !previews    ? "NULL"
                                : expression ? "snippet(body, 0, '', '', '...', 24)"
                                             : "substr(body.text, 1, 240)";
    const std::string source =
        expression ? "body JOIN items i ON i.item_id = body.rowid" : "items i JOIN body ON body.rowid = i.item_id";
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, maxHits);
    Statements s;
    s.statement = "SELECT i.key, i.entry_id, i.kind, i.provider, i.title, i.primary_time, i.size, i.sha256, " + score +
                  " AS score, " + snippet + " FROM " + source + " WHERE " + where +
                  " ORDER BY score IS NULL, score, i.primary_time DESC, i.item_id LIMIT " + std::to_string(clamped);
    s.countStatement = "SELECT count(*) FROM " + source + " WHERE " + where;
    s.bindings = std::move(bindings);
    return s;
}

}  // namespace orvo
