#include "OrvoCollectorKit/Walk/IOSLocator.h"

#include <gtest/gtest.h>

using namespace orvo;

namespace {

struct BookmarkCase {
    std::int64_t index;
    const char* path;
    const char* expected;  // nullptr: no locator
};

TEST(IOSLocator, BookmarkTable) {
    const std::vector<BookmarkCase> table = {
        {0, "Docs/a.txt", "bookmark:0/Docs/a.txt"}, {3, "/Docs//a.txt/", "bookmark:3/Docs/a.txt"},
        {12, "Docs/..x", "bookmark:12/Docs/..x"},   {1, "...", "bookmark:1/..."},
        {-1, "Docs/a.txt", nullptr},                {0, "", nullptr},
        {0, "///", nullptr},                        {0, "Docs/../x", nullptr},
        {0, "./a", nullptr},                        {0, "a/.", nullptr},
    };
    for (const auto& c : table) {
        auto got = IOSLocator::bookmark(c.index, c.path);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.index << " " << c.path << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("(nothing)"), c.expected) << c.path;
        }
    }
}

TEST(IOSLocator, ExportTable) {
    EXPECT_EQ(IOSLocator::export_("Chat.zip"), "export:Chat.zip");
    EXPECT_EQ(IOSLocator::export_("Chat.zip", std::string()), "export:Chat.zip");
    EXPECT_EQ(IOSLocator::export_("Chat.zip", std::string("media//IMG_1.jpg")), "export:Chat.zip/media/IMG_1.jpg");
    EXPECT_EQ(IOSLocator::export_("Chat.zip", std::string("/")), "export:Chat.zip/");
    // Export members are not cleaned of "." and "..": no locator is read back as a path.
    EXPECT_EQ(IOSLocator::export_("Chat.zip", std::string("a/../b")), "export:Chat.zip/a/../b");
}

TEST(IOSLocator, ProviderIdentifiersAreInsertedAsGiven) {
    EXPECT_EQ(IOSLocator::photokit("a/b", "IMG_0001.HEIC"), "photokit:a/b/IMG_0001.HEIC");
    EXPECT_EQ(IOSLocator::contacts(""), "contacts:");
    EXPECT_EQ(IOSLocator::contacts("ABC:123"), "contacts:ABC:123");
    EXPECT_EQ(IOSLocator::eventkit("E1/x"), "eventkit:E1/x");
}

}  // namespace
