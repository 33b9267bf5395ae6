#include "ORVO_Collector/PermissionRow.h"

#include <gtest/gtest.h>

namespace orvo::test {
namespace {

TEST(PermissionRowTest, CatalogueHasFiveRowsInOrderWithTheirTexts) {
    // A probe map without "photos" and with an id the catalogue does not know.
    const auto rows = PermissionRow::catalogue(
        {{"full_disk", PermissionStatus::granted}, {"calendar", PermissionStatus::denied}, {"camera", PermissionStatus::granted}});
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> titles{
        {"full_disk", "Full Disk Access"}, {"photos", "Photos"}, {"contacts", "Contacts"},
        {"calendar", "Calendars"},         {"automation", "Notes (Automation)"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, titles[i].first);
        EXPECT_EQ(rows[i].title, titles[i].second);
        ASSERT_TRUE(rows[i].settingsURL);
        EXPECT_TRUE(rows[i].settingsURL->starts_with("x-apple.systempreferences:com.apple.preference.security?Privacy_"));
    }
    EXPECT_EQ(rows[0].status, PermissionStatus::granted);
    EXPECT_EQ(rows[1].status, PermissionStatus::notDetermined);
    EXPECT_EQ(rows[3].status, PermissionStatus::denied);
    EXPECT_EQ(rows[0].why, "Needed to copy your Messages and Mail. Files in your folders do not need it.");
    EXPECT_EQ(rows[4].why, "Only if the firm's scope names your notes.");
    EXPECT_EQ(*rows[0].settingsURL, "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

}  // namespace
}  // namespace orvo::test
