#include "orvo_collect/FixtureModes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::collect {
namespace {

ManifestEntry entry(const std::string& kind, const std::string& provider) {
    return ManifestEntry({.entryId = "id",
                          .observation = "present",
                          .source = {kind, provider},
                          .locator = "locator",
                          .tier = Tier::T1});
}

// The dry run counts entries per source kind, by the provider they carry: the
// walker's "file" entries are files, a mailbox's cache and messages are mail.
TEST(FixtureModes, TheDryRunLineCountsPerSourceKindInNameOrder) {
    struct Row {
        std::vector<ManifestEntry> entries;
        const char* line;
    };
    const std::vector<Row> rows{
        {{}, "Walked 0 items (nothing sent): "},
        {std::vector<ManifestEntry>(12, entry("file", "fs")), "Walked 12 items (nothing sent): files 12"},
        {{entry("mail", "apple_mail"), entry("file", "fs"), entry("cache", "apple_mail"), entry("mail", "apple_mail"),
          entry("file", "fs")},
         "Walked 5 items (nothing sent): files 2, mail 3"},
        // A provider that no source kind has counts under the entry's own kind.
        {{entry("thing", "elsewhere"), entry("file", "fs")}, "Walked 2 items (nothing sent): files 1, thing 1"},
    };
    for (const Row& r : rows) EXPECT_EQ(dryRunLine(r.entries), r.line);
}

}  // namespace
}  // namespace orvo::collect
