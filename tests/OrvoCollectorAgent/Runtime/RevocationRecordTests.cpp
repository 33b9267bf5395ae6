#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

TEST(RevocationRecord, TheFirstDateLearnedForADeviceIsKept) {
    test::TempDir folder;
    const std::string state = (folder.path() / "state").string();
    EXPECT_EQ(RevocationRecord::load(state), std::nullopt);
    RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}.save(state);  // makes the folder, private
    RevocationRecord{"dev-1", "2026-03-05T00:00:00Z"}.save(state);  // the same revocation, learned again
    EXPECT_EQ(RevocationRecord::load(state), (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}));
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(state + "/revocation.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A later device of this computer, revoked in its turn.
    RevocationRecord{"dev-2", "2026-06-01T00:00:00Z"}.save(state);
    EXPECT_EQ(RevocationRecord::load(state), (RevocationRecord{"dev-2", "2026-06-01T00:00:00Z"}));
}

TEST(RevocationRecord, ARecordThatDoesNotReadOrIsNotPrivateIsNone) {
    test::TempDir folder;
    const std::string state = folder.path().string();
    const std::string recordFile = state + "/revocation.json";
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"not JSON", "revoked"},
        {"no date", R"({"device_id":"dev-1"})"},
        {"a number for a date", R"({"device_id":"dev-1","revoked_at":5})"},
        {"a list", "[]"},
    };
    for (const auto& c : cases) {
        test::writeFile(recordFile, c.text);
        fs::permissions(recordFile, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(RevocationRecord::load(state), std::nullopt) << c.name;
    }
    test::writeFile(recordFile, R"({"device_id":"dev-1","revoked_at":"2026-03-04T05:06:07Z"})");
    fs::permissions(recordFile, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(RevocationRecord::load(state).has_value());
    fs::permissions(recordFile, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(RevocationRecord::load(state), std::nullopt);
    fs::remove(recordFile);
    fs::create_symlink(folder.path() / "elsewhere.json", recordFile);
    test::writeFile(folder.path() / "elsewhere.json", R"({"device_id":"dev-1","revoked_at":"2026-03-04T05:06:07Z"})");
    EXPECT_EQ(RevocationRecord::load(state), std::nullopt);
}

TEST(RevocationRecord, ItConcernsTheDeviceEnrolledNowOrNone) {
    const RevocationRecord known{"dev-1", "2026-03-04T05:06:07Z"};
    const RevocationRecord unknown{"", "2026-03-04T05:06:07Z"};
    EXPECT_TRUE(known.concerns(std::nullopt));
    EXPECT_TRUE(known.concerns("dev-1"));
    EXPECT_FALSE(known.concerns("dev-2"));
    EXPECT_TRUE(unknown.concerns(std::nullopt));
    EXPECT_FALSE(unknown.concerns("dev-2"));
}

// What the wipe left is written into the record that is there (its first
// date kept) and read back; a step that is not text is left out, the others
// stay; nothing is written without a record.
TEST(RevocationRecord, WhatTheWipeLeftIsKeptWithTheRecord) {
    test::TempDir folder;
    const std::string state = (folder.path() / "state").string();
    RevocationRecord::recordLeft(state, {"credential"}, "keyring");
    EXPECT_EQ(RevocationRecord::load(state), std::nullopt);
    RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}.save(state);
    RevocationRecord::recordLeft(state, {"credential", "private_key"}, "keyring");
    EXPECT_EQ(RevocationRecord::load(state),
              (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z", {"credential", "private_key"}, "keyring"}));
    // With the folder's mark that keys the keyring items still owed.
    RevocationRecord::recordLeft(state, {"credential", "private_key"}, "keyring", "mark-1");
    EXPECT_EQ(RevocationRecord::load(state),
              (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z", {"credential", "private_key"}, "keyring", "mark-1"}));
    // Learned again: the record and what is left stay.
    RevocationRecord{"dev-1", "2026-03-05T00:00:00Z"}.save(state);
    EXPECT_EQ(RevocationRecord::load(state)->left, (std::vector<std::string>{"credential", "private_key"}));
    RevocationRecord::recordLeft(state, {}, "keyring");
    EXPECT_EQ(RevocationRecord::load(state), (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}));

    test::writeFile(state + "/revocation.json",
                    R"({"device_id":"dev-1","left":["credential",5,"private_key"],"revoked_at":"2026-03-04T05:06:07Z"})");
    fs::permissions(state + "/revocation.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    EXPECT_EQ(RevocationRecord::load(state)->left, (std::vector<std::string>{"credential", "private_key"}));
}

// The mark of the items a wipe owes is written once: the first candidate
// stands, a process with none to give never drops it, and it goes only with
// the last item owed.
TEST(RevocationRecord, TheMarkOfTheItemsOwedIsWrittenOnceAndKept) {
    test::TempDir folder;
    const std::string state = (folder.path() / "state").string();
    EXPECT_EQ(RevocationRecord::markOwedItems(state, "mark-1"), std::nullopt);
    RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}.save(state);
    // Nothing owed: nothing to mark.
    EXPECT_EQ(RevocationRecord::markOwedItems(state, "mark-1"), (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}));
    EXPECT_EQ(RevocationRecord::load(state)->folderMark, std::nullopt);
    RevocationRecord::recordLeft(state, {"credential"}, "keyring");
    const RevocationRecord marked{"dev-1", "2026-03-04T05:06:07Z", {"credential"}, "keyring", "mark-1"};
    EXPECT_EQ(RevocationRecord::markOwedItems(state, "mark-1"), marked);
    EXPECT_EQ(RevocationRecord::markOwedItems(state, "mark-2"), marked);
    RevocationRecord::recordLeft(state, {"credential"}, "keyring");
    EXPECT_EQ(RevocationRecord::load(state), marked);
    RevocationRecord::recordLeft(state, {}, "keyring");
    EXPECT_EQ(RevocationRecord::load(state), (RevocationRecord{"dev-1", "2026-03-04T05:06:07Z"}));
}

}  // namespace
}  // namespace orvo
