/*
 * Checks the program's small helpers against fixed inputs: whether a path lies within a home
 * folder, how version numbers and os-release text become an OS name, how source kinds map to names
 * and provider names, how name counts are sorted and phrased, and where the running program lives.
 */
#include "Platform/Linux/LinuxOSRelease.h"
#include "orvo_collect/ProgramSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace orvo::collect {
namespace {

TEST(ProgramSupport, IsInsideHome) {
    struct Row {
        const char* path;
        const char* home;
        bool inside;
    };
    // Containment is by whole path components: "/Users/ab" is not inside "/Users/a". A trailing
    // slash on the path still counts, but a trailing slash on the home does not match the bare
    // path. A relative path is outside even "/".
    for (const Row& r : std::vector<Row>{
             {"/Users/a", "/Users/a", true},
             {"/Users/a/Documents", "/Users/a", true},
             {"/Users/ab", "/Users/a", false},
             {"/Users", "/Users/a", false},
             {"/", "/", true},
             {"/anything/below", "/", true},
             {"relative", "/", false},
             {"/Users/a/", "/Users/a", true},
             {"/Users/a", "/Users/a/", false},
         }) {
        EXPECT_EQ(isInsideHome(r.path, r.home), r.inside) << r.path << " in " << r.home;
    }
}

TEST(ProgramSupport, OsVersion) {
    // A zero third number is dropped, as in (15,1,0) giving "15.1", while a zero minor is kept, as
    // in "6.0".
    EXPECT_EQ(osVersion(15, 1, 0), "15.1");
    EXPECT_EQ(osVersion(15, 1, 2), "15.1.2");
    EXPECT_EQ(osVersion(6, 0, 0), "6.0");
    // This machine's: what its os-release calls it.
    EXPECT_FALSE(linuxOSVersion().empty());
    // PRETTY_NAME is found among other lines. Double or single quotes around it are stripped, and
    // an unquoted value runs to the newline. An empty value gives nullopt.
    EXPECT_EQ(osReleasePrettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME='Fedora Linux 40'"), "Fedora Linux 40");
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=Arch\n"), "Arch");
    EXPECT_EQ(osReleasePrettyName("NAME=x\nPRETTY_NAME=\"\"\n"), std::nullopt);
}

TEST(ProgramSupport, NamesCountsAndOrder) {
    const std::vector<CollectorSourceKind> kinds{CollectorSourceKind::whatsapp, CollectorSourceKind::files,
                                                 CollectorSourceKind::mail};
    EXPECT_EQ(kindNames(kinds), (std::vector<std::string>{"whatsapp", "files", "mail"}));
    EXPECT_EQ(providerNames(kinds), (std::vector<std::string>{"whatsapp_export", "fs", "apple_mail"}));
    // The order is by byte value, so uppercase "Zed" comes before the lowercase names. Each phrase
    // is the name, a space and the count, and zero counts are kept.
    const auto sorted = sortedByName({{"mail", 3}, {"files", 12}, {"Zed", 1}, {"calendar", 0}});
    EXPECT_EQ(countPhrases(sorted), (std::vector<std::string>{"Zed 1", "calendar 0", "files 12", "mail 3"}));
    EXPECT_TRUE(countPhrases({}).empty());
}

TEST(ProgramSupport, BundlePathIsThisProgram) {
    // Compared after canonical resolution, so the path must name the same file the kernel reports
    // for the running test binary.
    EXPECT_EQ(std::filesystem::path(bundlePath()), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace orvo::collect
