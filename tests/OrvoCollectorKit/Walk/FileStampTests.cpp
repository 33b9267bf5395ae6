/*
 * Checks that two stamps count as the same content when they differ only in change time, while
 * `==` still compares every field. Each case copies one base stamp and changes a single field,
 * then compares in both directions, so `sameContentAs` must be symmetric.
 */
#include "OrvoCollectorKit/Walk/FileStamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(FileStamp, SameContentLeavesOnlyTheChangeTimeOut) {
    const FileStamp base{.device = 7, .inode = 42, .size = 100, .mtimeSeconds = 1000, .mtimeNanos = 5,
                         .ctimeSeconds = 2000, .ctimeNanos = 9};
    struct Case {
        std::string name;
        std::function<void(FileStamp&)> change;
        bool sameContent;
    };
    // Each change adds one to a single field, so a case isolates that field; only "nothing" leaves
    // the copy equal to the base.
    const std::vector<Case> cases = {
        {"nothing", [](FileStamp&) {}, true},
        {"change seconds", [](FileStamp& s) { s.ctimeSeconds += 1; }, true},
        {"change nanoseconds", [](FileStamp& s) { s.ctimeNanos += 1; }, true},
        {"device", [](FileStamp& s) { s.device += 1; }, false},
        {"inode", [](FileStamp& s) { s.inode += 1; }, false},
        {"size", [](FileStamp& s) { s.size += 1; }, false},
        {"modification seconds", [](FileStamp& s) { s.mtimeSeconds += 1; }, false},
        {"modification nanoseconds", [](FileStamp& s) { s.mtimeNanos += 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileStamp other = base;
        c.change(other);
        EXPECT_EQ(base.sameContentAs(other), c.sameContent);
        EXPECT_EQ(other.sameContentAs(base), c.sameContent);
        // Equality still sees every field.
        EXPECT_EQ(base == other, c.name == "nothing");
    }
}

}  // namespace
}  // namespace orvo
