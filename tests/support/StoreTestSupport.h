#pragma once
// Helpers for the tests of the queue store: walked entries and the sqlite3
// command-line tool as an independent reader and writer of database files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::test {

struct EntrySpec {
    std::string observation = "present";
    std::string locator;  // empty: "/home/u/Documents/<id>"
    std::optional<std::int64_t> size = 10;
    std::optional<std::string> sha256 = std::string(64, 'a');
    Tier tier = Tier::T1;
    std::vector<EntryFlag> flags;
};

// A file entry with the given id.
ManifestEntry storeEntry(const std::string& id, const EntrySpec& spec = {});

// Runs the sqlite3 tool on the database with the SQL as its input and returns
// its output ("-batch", list mode). Fails the current test when the tool fails.
std::string sqliteTool(const std::filesystem::path& db, const std::string& sql);

// Mode bits (07777) of a path, not following a final link; -1 when missing.
int modeOf(const std::filesystem::path& p);

}  // namespace orvo::test
