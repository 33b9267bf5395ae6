/*
 * Tests the staging helpers. decimalText rounds a number to a count of places and prints it.
 * timestampAttributes prints, as UTC text, only the times a FileInfo holds. DerivedObject::write
 * creates private folders and a private file, and replaces an earlier file of the same name whole.
 */
#include "OrvoCollectorAgent/Sources/SourceStaging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

TEST(DecimalText, Table) {
    struct Row {
        double value;
        int places;
        const char* text;
    };
    // Trailing zeros are dropped (10.50 at 4 places gives 10.5). A result that rounds to zero
    // loses its sign (-0.0001 gives 0). NaN and infinity give 0. The exact tie 0.125 at two places
    // gives 0.12. 1e21 prints every digit, with no exponent.
    const Row rows[] = {
        {2.0, 2, "2"},       {1.25, 3, "1.25"},   {-0.0001, 2, "0"},  {100, 0, "100"},
        {std::nan(""), 2, "0"}, {std::numeric_limits<double>::infinity(), 1, "0"}, {-1.5, 1, "-1.5"},
        {0.125, 2, "0.12"},  {-0.0, 3, "0"},      {1e21, 0, "1000000000000000000000"}, {10.50, 4, "10.5"},
    };
    for (const Row& row : rows) EXPECT_EQ(decimalText(row.value, row.places), row.text) << row.value;
}

TEST(TimestampAttributes, OnlyTheTimesTheFileHas) {
    FileInfo info;
    info.mtime = FileTime{1700000000, 120000000};
    info.ctime = FileTime{1700000001, 0};
    // 120000000 nanoseconds print as .12 because trailing zeros go, and a whole second prints no
    // fraction. Birthtime is absent because it was never set.
    EXPECT_EQ(timestampAttributes(info), (std::map<std::string, std::string>{{"ctime", "2023-11-14T22:13:21Z"},
                                                                             {"mtime", "2023-11-14T22:13:20.12Z"}}));
    // One nanosecond keeps all nine digits, and a time of zero still counts as present.
    info.birthtime = FileTime{0, 1};
    EXPECT_EQ(timestampAttributes(info).at("birthtime"), "1970-01-01T00:00:00.000000001Z");
}

TEST(DerivedObjectWrite, PrivateFileInAPrivateFolderReplacedWhole) {
    test::TempDir dir;
    const std::string folder = (dir / "staging" / "messages" / "derived").string();
    const Bytes first{'{', '}'};
    const std::string path = DerivedObject::write(first, folder, "entry-1", "json");
    EXPECT_EQ(path, folder + "/entry-1.json");
    EXPECT_EQ(test::readFile(path), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The parent folder created on the way is private too, not only the last one.
    ASSERT_EQ(::stat((dir / "staging").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    DerivedObject::write(Bytes{'[', ']'}, folder, "entry-1", "json");
    EXPECT_EQ(test::readFile(path), "[]");
    // The second write leaves no temporary file beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(DerivedObjectWrite, AFolderThatCannotBeMadeThrows) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    EXPECT_THROW(DerivedObject::write(Bytes{'x'}, (dir / "file" / "sub").string(), "n", "json"), StagingError);
}

}  // namespace
}  // namespace orvo
