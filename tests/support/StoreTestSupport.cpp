#include "tests/support/StoreTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TestSupport.h"

namespace orvo::test {

ManifestEntry storeEntry(const std::string& id, const EntrySpec& spec) {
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

int modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace orvo::test
