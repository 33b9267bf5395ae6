/*
 * Builds store test entries and drives the sqlite3 command-line tool to read and write the `meta`
 * table from outside the store. Also reads mode bits and forks a child that holds a database write
 * lock. MoveHolder's constructor and letGo form a two-pipe handshake. The child reports 'h' or 'f'
 * once its transaction is open, then blocks until it gets a byte before committing.
 */
#include "tests/support/StoreTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace orvo::test {

ManifestEntry storeEntry(const std::string& id, const EntrySpec& spec) {
    // With no locator set, id "a1" gives "/home/u/Documents/a1".
    const std::string locator = spec.locator_.value_or("/home/u/Documents/" + id);
    return ManifestEntry({.entryId = id,
                          .observation = spec.observation_,
                          .source = {"file", "fs"},
                          .locator = locator,
                          .size = spec.size_,
                          .sha256 = spec.sha256_,
                          .mime = std::string("text/plain"),
                          .tier = spec.tier_,
                          .flags = spec.flags_});
}

std::string sqliteTool(const std::filesystem::path& db, const std::string& sql) {
    const auto result = runProcess({"sqlite3", "-batch", db.string()}, sql);
    EXPECT_EQ(result.exitCode, 0) << "sqlite3 failed: " << result.err << "\nSQL: " << sql;
    return result.out;
}

namespace {

// Makes an SQL string literal by doubling single quotes, so O'Neil becomes 'O''Neil'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::optional<std::string> metaRow(const std::filesystem::path& db, const std::string& key) {
    // Marked, so that an empty value is told from a missing row.
    const std::string out = sqliteTool(db, "SELECT 'v:' || value FROM meta WHERE key = " + quoted(key) + ";");
    // A value "abc" prints "v:abc\n" (6 bytes), and substr(2, 3) gives "abc". An empty value
    // prints "v:\n" and gives "". A missing row prints nothing and gives nullopt.
    if (out.size() < 3 || out.compare(0, 2, "v:") != 0) return std::nullopt;
    return out.substr(2, out.size() - 3);  // less the mark and the line's end
}

void setMetaRow(const std::filesystem::path& db, const std::string& key, const std::optional<std::string>& value) {
    // With a value the row is upserted. With nullopt the row is deleted.
    sqliteTool(db, value ? "INSERT OR REPLACE INTO meta(key, value) VALUES(" + quoted(key) + ", " + quoted(*value) + ");"
                         : "DELETE FROM meta WHERE key = " + quoted(key) + ";");
}

int modeOf(const std::filesystem::path& p) {
    struct stat st {};
    // lstat reports the link itself, and the 07777 mask keeps the setuid, setgid and sticky bits.
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

MoveHolder::MoveHolder(const std::filesystem::path& path) {
    int held[2], release[2];
    // `held` carries the child's status to the parent, and `release` carries the parent's go-ahead
    // to the child.
    if (::pipe(held) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        sqlite3* db = nullptr;
        // The insert commits on its own in autocommit mode. BEGIN IMMEDIATE then takes the write
        // lock, which stays held until COMMIT.
        const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, "INSERT OR REPLACE INTO meta VALUES('schema_move', '1'); BEGIN IMMEDIATE",
                                     nullptr, nullptr, nullptr) == SQLITE_OK;
        char byte = ok ? 'h' : 'f';
        // If the release pipe closes without a byte, read returns 0 and the child exits with 2
        // without committing.
        if (::write(held[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(2);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::_exit(ok ? 0 : 1);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // The constructor blocks here until the child reports, so the lock is in place before the test
    // goes on.
    holding_ = ::read(held[0], &byte, 1) == 1 && byte == 'h';
    ::close(held[0]);
}

void MoveHolder::letGo() {
    // release_ is -1 after the first call, so the destructor does nothing after an explicit letGo.
    if (release_ < 0) return;
    const char byte = 'r';
    // Waiting on the child after the release byte ensures the commit and close have finished
    // before letGo returns.
    [[maybe_unused]] const ssize_t n = ::write(release_, &byte, 1);
    ::close(release_);
    release_ = -1;
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace orvo::test
