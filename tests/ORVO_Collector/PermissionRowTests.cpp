#include "ORVO_Collector/PermissionRow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

TEST(PermissionRowTest, OnlyRowsThatApplyOnThisComputerWithNothingOfAnotherSystem) {
    // A probe map as on Linux: only file access applies; photos missing; an unknown id.
    const auto rows = PermissionRow::catalogue({{"full_disk", PermissionStatus::granted},
                                                {"contacts", PermissionStatus::notApplicable},
                                                {"calendar", PermissionStatus::notApplicable},
                                                {"automation", PermissionStatus::notApplicable},
                                                {"camera", PermissionStatus::granted}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "full_disk");
    EXPECT_EQ(rows[0].title, "Reading your files");
    EXPECT_EQ(rows[0].status, PermissionStatus::granted);
    EXPECT_EQ(rows[1].id, "photos");
    EXPECT_EQ(rows[1].status, PermissionStatus::notDetermined);
    for (const PermissionRow& row : rows) {
        EXPECT_EQ(row.settingsURL, std::nullopt);
        for (const char* word : {"System Settings", "Full Disk Access", "x-apple", "Automation", "Mac"}) {
            EXPECT_EQ(row.title.find(word), std::string::npos) << row.title;
            EXPECT_EQ(row.why.find(word), std::string::npos) << row.why;
        }
    }
}

TEST(PermissionRowTest, AScopeFolderSaysWhetherThisAccountCanReadIt) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "open");
    std::filesystem::create_directories(dir.path() / "closed");
    ::chmod((dir.path() / "closed").c_str(), 0);
    const PermissionRow open = PermissionRow::folder("~/open", (dir.path() / "open").string());
    EXPECT_EQ(open.status, PermissionStatus::granted);
    EXPECT_EQ(open.title, "~/open");
    EXPECT_EQ(open.settingsURL, std::nullopt);
    // A folder that is not there, or has a file on the way to it, is not
    // found: nothing to allow, no folder to open, nobody to ask.
    writeFile(dir.path() / "file", "x");
    for (const char* gone : {"gone", "file/below"}) {
        SCOPED_TRACE(gone);
        const PermissionRow missing = PermissionRow::folder("~/gone", (dir.path() / gone).string());
        EXPECT_TRUE(missing.notFound);
        EXPECT_EQ(missing.status, PermissionStatus::notApplicable);
        EXPECT_EQ(missing.why,
                  "Not found on this computer, so there is nothing in it to collect; the firm is told it was not found.");
        EXPECT_EQ(missing.settingsURL, std::nullopt);
    }
    EXPECT_FALSE(open.notFound);
    if (::geteuid() != 0) {
        const PermissionRow closed = PermissionRow::folder("~/closed", (dir.path() / "closed").string());
        EXPECT_EQ(closed.status, PermissionStatus::denied);
        EXPECT_FALSE(closed.notFound);
        EXPECT_EQ(closed.why, "Your account cannot read this folder, so nothing in it is collected.");
        // Its parent opens in the file manager, where the custodian can look.
        EXPECT_EQ(closed.settingsURL, dir.path().string());
    }
    ::chmod((dir.path() / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace orvo::test
