#pragma once
// Helpers for the tests of the queue store: walked entries and the sqlite3
// command-line tool as an independent reader and writer of database files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::test {

// The parts of a test entry that tests vary, set in a chain:
// EntrySpec().tier(Tier::T2).flags({EntryFlag::refused}).
struct EntrySpec {
    std::string observation_ = "present";
    std::optional<std::string> locator_;  // none: "/home/u/Documents/<id>"
    std::optional<std::int64_t> size_ = 10;
    std::optional<std::string> sha256_ = std::string(64, 'a');
    Tier tier_ = Tier::T1;
    std::vector<EntryFlag> flags_;

    EntrySpec& observation(std::string v) { observation_ = std::move(v); return *this; }
    EntrySpec& locator(std::string v) { locator_ = std::move(v); return *this; }
    EntrySpec& size(std::optional<std::int64_t> v) { size_ = v; return *this; }
    EntrySpec& sha256(std::optional<std::string> v) { sha256_ = std::move(v); return *this; }
    EntrySpec& tier(Tier v) { tier_ = v; return *this; }
    EntrySpec& flags(std::vector<EntryFlag> v) { flags_ = std::move(v); return *this; }
};

// The SQLite result code the call fails with; -1 when it does not fail.
inline int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SQLiteError& e) {
        return e.code();
    }
    return -1;
}

// A file entry with the given id.
ManifestEntry storeEntry(const std::string& id, const EntrySpec& spec = {});

// Runs the sqlite3 tool on the database with the SQL as its input and returns
// its output ("-batch", list mode). Fails the current test when the tool fails.
std::string sqliteTool(const std::filesystem::path& db, const std::string& sql);

// A row of the store's `meta` table read or written as another program does
// (through the sqlite3 tool): for tests that lay down a value of an earlier
// version, or a damaged one, and check the exact text the store leaves. A
// value of none deletes the row.
std::optional<std::string> metaRow(const std::filesystem::path& db, const std::string& key);
void setMetaRow(const std::filesystem::path& db, const std::string& key, const std::optional<std::string>& value);

// Mode bits (07777) of a path, not following a final link; -1 when missing.
int modeOf(const std::filesystem::path& p);

}  // namespace orvo::test

namespace orvo {

// The tests' one door to the store's raw `meta` table and connection, which
// are private to the store: for laying down a value of an earlier version or
// a damaged one, reading a row's exact text, or counting rows. Everything
// else goes through the store's typed methods.
struct StoreTestAccess {
    using Lock = CollectorStore::Lock;
    static std::optional<std::string> metaValue(CollectorStore& store, const std::string& key) {
        return store.metaValue(key);
    }
    static void setMeta(CollectorStore& store, const std::string& key, const std::optional<std::string>& value) {
        store.setMeta(key, value);
    }
    static std::optional<std::string> metaValueLocked(CollectorStore& store, const Lock& held, const std::string& key) {
        return store.metaValueLocked(held, key);
    }
    static void setMetaLocked(CollectorStore& store, const Lock& held, const std::string& key,
                              const std::optional<std::string>& value) {
        store.setMetaLocked(held, key, value);
    }
    static SQLiteDatabase& db(CollectorStore& store) { return store.db(); }
    static const std::shared_ptr<SQLiteDatabase>& database(CollectorStore& store) { return store.database(); }
};

}  // namespace orvo

namespace orvo::test {

// A child process that holds the queue at `path` as a move to the current
// schema in another process does (its mark committed, the file's write lock
// taken) until told to let go.
class MoveHolder {
public:
    explicit MoveHolder(const std::filesystem::path& path);
    ~MoveHolder() { letGo(); }
    MoveHolder(const MoveHolder&) = delete;
    MoveHolder& operator=(const MoveHolder&) = delete;
    bool holding() const { return holding_; }
    void letGo();

private:
    int pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

}  // namespace orvo::test
