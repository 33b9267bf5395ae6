/*
 * Tests the fixture dry run: `dryRunLine` formats one count line per source kind, and
 * `runCollector` with `--fixture --dry-run` walks a fixture root into a queue under that root and
 * prints that line. Without `--fixture`, the same flag is refused.
 */
#include "orvo_collect/FixtureModes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/CollectorProgram.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

// Every field but the source is fixed, so the rows below differ only in kind and provider.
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
    // Worked row three: the two fs "file" entries give "files 2" and the three apple_mail entries
    // give "mail 3", 5 in all, with names in alphabetical order. With no entries the line still
    // ends in ": " and nothing follows it.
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

TEST(FixtureModes, TheDryRunWalksTheFixtureIntoItsOwnQueueAndPrintsOneLine) {
    test::TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    // Music/d.txt is written too, yet the expected count is 3, so the walk is pinned to Documents,
    // Desktop and Downloads.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"Documents/a.txt", "a"}, {"Desktop/b.txt", "b"}, {"Downloads/c.txt", "c"}, {"Music/d.txt", "d"}}) {
        std::filesystem::create_directories((root / name).parent_path());
        test::writeFile(root / name, text);
    }
    std::istringstream in;
    std::ostringstream out, err;
    const int code = runCollector({"orvo-collect", "--fixture", "--root", root.string(), "--dry-run"}, in, out, err,
                                  CollectorEnvironment{.platform = makeLinuxPlatform()});
    EXPECT_EQ(code, 0) << err.str();
    // Counted per source kind: the walker's entries are files.
    EXPECT_EQ(out.str(), "Walked 3 items (nothing sent): files 3\n");
    // The queue is created under the fixture root itself, not under a user home.
    EXPECT_TRUE(std::filesystem::exists(root / ".local/share/quintar-collector/queue.sqlite"));

    // The three folders exist but are empty, which gives zero items and an empty list after the
    // colon.
    test::TempDir empty;
    for (const char* folder : {"Documents", "Desktop", "Downloads"})
        std::filesystem::create_directories(empty.path() / folder);
    std::ostringstream out2, err2;
    EXPECT_EQ(runCollector({"orvo-collect", "--fixture", "--root", std::filesystem::canonical(empty.path()).string(),
                            "--dry-run"},
                           in, out2, err2, CollectorEnvironment{.platform = makeLinuxPlatform()}),
              0)
        << err2.str();
    EXPECT_EQ(out2.str(), "Walked 0 items (nothing sent): \n");

    // Without `--fixture`, `--dry-run` is a usage error even with a home and platform set: exit
    // code 2 and one message on err.
    std::ostringstream out3, err3;
    CollectorEnvironment environment;
    environment.userHome = root.string();
    environment.platform = makeLinuxPlatform();
    EXPECT_EQ(runCollector({"orvo-collect", "--root", root.string(), "--dry-run"}, in, out3, err3, environment), 2);
    EXPECT_EQ(err3.str(), "orvo-collect: --dry-run needs --fixture\n");
}

}  // namespace
}  // namespace orvo::collect
