// A walk's kept rows as the ledger of items reads them when the walk
// completes: whatever text a row holds (a damaged or hostile queue), the
// completion succeeds, and the row is either one item or counted as a row
// that could not be read. What the walk could reach and could not list, the
// place that held the item, the places read whole, the path of a place (as
// text or as bytes) and why an item was not seen, whatever their text, let
// the ledger go on.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Store/CollectorStore.h"

namespace {

struct Queue {
    std::filesystem::path folder;
    std::unique_ptr<orvo::CollectorStore> store;
    sqlite3* raw = nullptr;
    std::int64_t walks = 0;

    Queue() {
        // In memory where the system has it: every completion waits for the disk.
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-ledger-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        store = std::make_unique<orvo::CollectorStore>((folder / "queue.sqlite").string());
        if (sqlite3_open((folder / "queue.sqlite").c_str(), &raw) != SQLITE_OK) std::abort();
        sqlite3_busy_timeout(raw, 5000);
    }
    ~Queue() {
        sqlite3_close(raw);
        store->close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Queue queue;
    const std::string walk = "w" + std::to_string(++queue.walks);
    queue.store->beginWalk(walk, "full", std::nullopt, "t");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(queue.raw,
                           "INSERT INTO entries(entry_id, walk_id, seq, tier, state, entry_json, updated_at, item_key) "
                           "VALUES(?1, ?1, 1, 'T1', 'hashed', ?2, 't', ?1)",
                           -1, &insert, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(insert, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_finalize(insert);
    // The same text as the place that held the item.
    if (sqlite3_prepare_v2(queue.raw, "INSERT INTO entry_places(entry_id, place) VALUES(?1, ?2)", -1, &insert,
                           nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(insert, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_finalize(insert);

    const std::int64_t unreadBefore = queue.store->ledgerRowsUnread();
    queue.store->completeWalk(walk, "t");
    const bool counted = queue.store->ledgerRowsUnread() == unreadBefore + 1;
    sqlite3_stmt* item = nullptr;
    if (sqlite3_prepare_v2(queue.raw, "SELECT COUNT(*) FROM items WHERE item_key = ?1", -1, &item, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(item, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(item) != SQLITE_ROW) std::abort();
    const bool listed = sqlite3_column_int64(item, 0) == 1;
    sqlite3_finalize(item);
    if (counted == listed) std::abort();

    // The same text as what the walk could reach and could not list: the
    // ledger lets go of items or keeps them, and never fails for it.
    sqlite3_stmt* said = nullptr;
    if (sqlite3_prepare_v2(queue.raw,
                           "INSERT INTO walk_reach(walk_id, part, value) VALUES(?1, 'walk', ''), (?1, 'root', ?2),"
                           " (?1, 'exclude', ?2), (?1, 'start', ?2), (?1, 'end', ?2), (?1, 'kind', ?2), (?1, ?2, ?2);"
                           "",
                           -1, &said, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(said, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    if (sqlite3_prepare_v2(queue.raw,
                           "INSERT OR IGNORE INTO unlisted_items(walk_id, source, provider, prefix) VALUES(?1, 's', ?2, ?2)",
                           -1, &said, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(said, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    // And as a place read whole, an item met there but not listed, and as
    // the reason an earlier item was not seen.
    if (sqlite3_prepare_v2(queue.raw,
                           "INSERT OR IGNORE INTO places_read_whole(walk_id, source, place) VALUES(?1, 's', ?2);", -1,
                           &said, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(said, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    if (sqlite3_prepare_v2(queue.raw,
                           "INSERT OR IGNORE INTO items_seen_not_listed(walk_id, source, provider, locator)"
                           " VALUES(?1, 's', ?2, ?2);",
                           -1, &said, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, walk.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(said, 2, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    if (sqlite3_prepare_v2(queue.raw,
                           "UPDATE items SET unseen_where = CASE WHEN rowid % 2 = 0 THEN ?1 ELSE CAST(?1 AS BLOB) END;",
                           -1, &said, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    if (sqlite3_prepare_v2(queue.raw, "UPDATE items SET unseen = ?1 WHERE item_key <> ?2", -1, &said, nullptr) !=
        SQLITE_OK)
        std::abort();
    sqlite3_bind_text(said, 1, reinterpret_cast<const char*>(data), static_cast<int>(size), SQLITE_TRANSIENT);
    sqlite3_bind_text(said, 2, walk.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(said) != SQLITE_DONE) std::abort();
    sqlite3_finalize(said);
    queue.store->walkReach(walk);
    queue.store->itemsNotSeenByLastPass();
    queue.store->forgetItemsNotListedBy(walk);
    queue.store->itemsNotSeenByLastPass();
    queue.store->latestItems();
    return 0;
}
