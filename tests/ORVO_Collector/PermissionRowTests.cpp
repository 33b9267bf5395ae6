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
    const PermissionRow missing = PermissionRow::folder("~/gone", (dir.path() / "gone").string());
    EXPECT_EQ(missing.status, PermissionStatus::denied);
    EXPECT_EQ(missing.why, "Your account cannot read this folder, so nothing in it is collected.");
    // Its parent opens in the file manager, where the custodian can look.
    EXPECT_EQ(missing.settingsURL, dir.path().string());
    if (::geteuid() != 0) {
        EXPECT_EQ(PermissionRow::folder("~/closed", (dir.path() / "closed").string()).status, PermissionStatus::denied);
    }
    ::chmod((dir.path() / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace orvo::test
