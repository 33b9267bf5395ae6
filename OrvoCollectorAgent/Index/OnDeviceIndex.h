#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Live/FTSGrammar.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

class IndexFeeder;

// The full-text index of what the collector walked, in its own SQLite file
// ("index.sqlite") with FTS5: one metadata row per item, its body text in an
// FTS5 table, and its senders and recipients. Live searches are parsed by the
// query grammar, their filters become SQL conditions with bound values and
// their expression one bound MATCH operand: no query text is ever spliced
// into SQL.
//
// `lock` serialises every use of the connection (opened in no-mutex mode).
// Operations documented as locked take it themselves; the workers expect the
// caller to hold it. It is not re-entrant.
class OnDeviceIndex {
public:
    static constexpr std::int64_t maxHits = 200;
    static constexpr const char* fileName = "index.sqlite";

    struct Party {
        std::optional<std::string> address;
        std::optional<std::string> name;
        friend bool operator==(const Party&, const Party&) = default;
    };

    struct Item {
        std::string key;
        std::optional<std::string> entryID;
        std::string kind;
        std::string provider;
        std::string locator;
        std::optional<std::string> title;
        std::optional<std::string> primaryTime;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha256;
        std::vector<Party> from;
        std::vector<Party> to;
        std::string text;
        friend bool operator==(const Item&, const Item&) = default;
    };

    struct Hit {
        std::string hitRef;
        std::string key;
        std::optional<std::string> entryID;
        std::string kind;
        std::string provider;
        std::optional<std::string> title;
        std::optional<std::string> primaryTime;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha256;
        std::optional<double> score;
        std::optional<std::string> snippet;
        friend bool operator==(const Hit&, const Hit&) = default;
    };

    struct Result {
        std::int64_t totalHits = 0;
        bool truncated = false;
        std::vector<Hit> hits;  // best first
        std::optional<std::string> freshAsOf;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // The statement, its count statement and the bindings both share.
    struct Statements {
        std::string statement;
        std::string countStatement;
        std::vector<SQLiteValue> bindings;
    };

    using KeepTest = std::function<bool(const std::string& key, const std::string& kind, const std::string& provider)>;
    using Clock = std::chrono::system_clock;

    // The providers whose locators are file paths.
    static const std::set<std::string, std::less<>>& pathProviders();

    // Opens or creates the index; the file and its companions are 0600 from
    // their first byte, its folder 0700. Throws FileSystemError (or
    // std::filesystem::filesystem_error) for the folder, SQLiteError for the
    // connection, the settings or the schema. `log` hears of the writes and
    // reads that fail and are carried on from.
    OnDeviceIndex(const std::string& path, std::optional<std::string> home, CollectorLog log = {});
    ~OnDeviceIndex();
    OnDeviceIndex(const OnDeviceIndex&) = delete;
    OnDeviceIndex& operator=(const OnDeviceIndex&) = delete;

    std::mutex& lock() noexcept { return lock_; }
    SQLiteDatabase& db() noexcept { return db_; }
    const std::optional<std::string>& home() const noexcept { return home_; }
    const CollectorLog& log() const noexcept { return log_; }

    // ---- locked ----
    // Throws FTSGrammar::Refusal ("limit" for a limit outside 1..200, checked
    // first; the grammar's reasons) or SQLiteError.
    Result search(std::string_view text, std::int64_t limit, bool previews);
    // An already parsed query: neither parsed again nor limit-checked (the SQL clamps it).
    Result search(const FTSGrammar::Query& query, std::int64_t limit, bool previews);
    std::int64_t count();
    std::optional<std::string> freshAsOf();
    void upsert(const Item& item, Clock::time_point now);
    void remove(const std::string& key);
    // Keeps the items the test accepts, removes the rest; returns how many went.
    std::int64_t retain(const KeepTest& keep);
    // Applies a batch of walked entries: removals leave, the others are built
    // by the feeder (without the lock) and written through a `Batch`, so one
    // entry that fails is undone alone and the others are written. Returns the
    // number of items written. Never throws. The caller must not hold the lock.
    std::int64_t ingest(const std::vector<ManifestEntry>& entries,
                        const std::map<std::string, std::string>& contentRefs, const IndexFeeder& feeder) noexcept;
    class Batch;
    // The same into a batch the caller keeps across several calls (and
    // flushes), so that many small calls share its transactions. Returns the
    // number of items handed to the batch.
    std::int64_t ingest(const std::vector<ManifestEntry>& entries,
                        const std::map<std::string, std::string>& contentRefs, const IndexFeeder& feeder,
                        Batch& batch) noexcept;

    // Changes buffered in order and written together in one transaction per
    // flush. When a change fails, the flush is undone and its changes are
    // written again one transaction each, so the failing one is lost alone
    // (an item it would have replaced stays as it was) and the others are
    // kept. It flushes by itself once `maxChanges` changes or `maxTextBytes`
    // of text are waiting, which bounds both its memory and how long a search
    // waits for the lock. The caller must not hold the lock.
    class Batch {
    public:
        static constexpr std::size_t maxChanges = 1024;
        static constexpr std::size_t maxTextBytes = std::size_t{4} << 20;

        explicit Batch(OnDeviceIndex& index) noexcept : index_(index) {}
        ~Batch() { flush(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        void remove(std::string key);
        void upsert(Item item, Clock::time_point now);
        // Writes what is waiting. Failures are dropped change by change.
        void flush() noexcept;
        // Items written so far (removals are not counted).
        std::int64_t written() const noexcept { return written_; }

    private:
        friend class OnDeviceIndex;
        struct Change {
            std::string key;  // a removal when there is no item
            std::optional<Item> item;
            Clock::time_point now;
        };
        OnDeviceIndex& index_;
        std::vector<Change> pending_;
        std::size_t pendingBytes_ = 0;
        std::int64_t written_ = 0;
    };

    // ---- the caller holds the lock ----
    void transaction(const std::function<void()>& operation);
    void upsertInTransaction(const Item& item, Clock::time_point now);
    void insertItem(const Item& item, Clock::time_point now);  // inside a transaction
    void deleteItem(const std::string& key);                   // inside a transaction
    std::int64_t readCount() noexcept;
    std::optional<std::string> readFreshAsOf() noexcept;
    Result runQuery(const std::string& statement, const std::string& countStatement,
                    const std::vector<SQLiteValue>& bindings, bool previews);
    // A search of a MATCH text alone, without previews: the same result as
    // runQuery of matchQuery's statements, with item rows read only for the hits.
    Result runMatch(const std::string& match, std::int64_t limit);

    // ---- pure ----
    Statements matchQuery(const FTSGrammar::Query& query, std::int64_t limit, bool previews) const;
    std::optional<std::string> normalizedLocator(std::string_view locator) const;

private:
    struct Prepared;
    std::optional<std::string> expandHome(std::string_view path) const;
    // FTS5's merge setting for loads, written into the file once.
    void useMergeSetting() noexcept;
    Prepared& statements();
    // Writes the changes in one transaction (the caller holds the lock) and
    // returns the number of items written.
    std::int64_t writeChanges(const std::vector<Batch::Change>& changes) noexcept;
    void applyChange(const Batch::Change& change);
    // insertItem in two halves: the item's rows, and the freshness row, which
    // a transaction of many items writes once.
    void writeItem(const Item& item);
    void writeFresh(Clock::time_point now);

    std::mutex lock_;
    SQLiteDatabase db_;
    std::optional<std::string> home_;
    CollectorLog log_;
    // The statements of writes and plain searches, prepared once; finalized
    // before the connection closes.
    std::unique_ptr<Prepared> prepared_;
};

}  // namespace orvo
