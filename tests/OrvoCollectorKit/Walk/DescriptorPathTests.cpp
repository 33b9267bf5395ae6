// Opening below a folder without following links, with openat2 and with the
// name-by-name fallback, which must answer alike.
#include "OrvoCollectorKit/Walk/DescriptorPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

class DescriptorPathTest : public ::testing::TestWithParam<bool> {
protected:
    // Builds root/a/b/f.txt and root/plain, plus a sibling folder outside the root with the same
    // b/f.txt layout but other content. It also adds an absolute link from root to that sibling
    // and a relative link to plain. The content read back tells which f.txt was reached, and the
    // parameter chooses openat2 or the name-by-name walk for the whole test.
    void SetUp() override {
        DescriptorPath::setOpenat2Allowed(GetParam());
        fs::create_directories(dir.path() / "root" / "a" / "b");
        test::writeFile(dir.path() / "root" / "a" / "b" / "f.txt", "inside");
        test::writeFile(dir.path() / "root" / "plain", "plain");
        fs::create_directories(dir.path() / "outside" / "b");
        test::writeFile(dir.path() / "outside" / "b" / "f.txt", "outside");
        fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "to-outside");
        fs::create_symlink("plain", dir.path() / "root" / "to-plain");
        // An O_PATH descriptor of the root is the anchor every relative path is resolved beneath.
        anchor.reset(::open((dir.path() / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(anchor.isOpen());
    }
    // Restores openat2 so the parameter's choice does not carry over into other suites.
    void TearDown() override { DescriptorPath::setOpenat2Allowed(true); }

    // The content read through the descriptor, or the errno name of the failure.
    std::string outcome(const char* relative, int flags = O_RDONLY) {
        // openBeneath returns a negative errno on failure, hence the -fd for the name.
        const int fd = DescriptorPath::openBeneath(anchor.get(), relative, flags);
        if (fd < 0) return std::string("E:") + strerrorname_np(-fd);
        FileDescriptor owned(fd);
        struct stat st {};
        ::fstat(fd, &st);
        // Folders and links opened with O_PATH cannot be read, so fstat classifies them before any
        // read.
        if (S_ISDIR(st.st_mode)) return "folder";
        if (S_ISLNK(st.st_mode)) return "link";
        // 64 bytes holds every file content written in SetUp.
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        return n < 0 ? std::string("E:") + strerrorname_np(errno) : std::string(buffer, static_cast<std::size_t>(n));
    }

    test::TempDir dir;
    FileDescriptor anchor;
};

TEST_P(DescriptorPathTest, NoLinkIsFollowedAnywhereAndNothingClimbsOut) {
    // Both ".." cases give EXDEV, the second even though its first step stays inside; the empty
    // path opens the anchor itself.
    const struct {
        const char* relative;
        int flags;
        std::string expected;
    } cases[] = {
        {"a/b/f.txt", O_RDONLY, "inside"},
        {"plain", O_RDONLY, "plain"},
        {"", O_RDONLY, "folder"},
        {"a/b", O_PATH | O_DIRECTORY, "folder"},
        {"to-outside/b/f.txt", O_RDONLY, "E:ELOOP"},       // a link on the way
        {"to-outside", O_PATH | O_DIRECTORY, "E:ELOOP"},   // a link as the folder asked for
        {"to-plain", O_RDONLY, "E:ELOOP"},                 // a link at the end
        {"to-plain", O_PATH | O_NOFOLLOW, "link"},         // unless the link itself is asked for
        {"plain/x", O_RDONLY, "E:ENOTDIR"},
        {"a/missing", O_RDONLY, "E:ENOENT"},
        {"../outside/b/f.txt", O_RDONLY, "E:EXDEV"},
        {"a/../../outside/b/f.txt", O_RDONLY, "E:EXDEV"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.relative, c.flags), c.expected) << c.relative;
}

TEST_P(DescriptorPathTest, SplitsAndRelatesPaths) {
    // split gives the parent and the last name, keeping "/" as the parent of a top-level name.
    EXPECT_EQ(DescriptorPath::split("/a/b/c"), (std::pair<std::string, std::string>{"/a/b", "c"}));
    EXPECT_EQ(DescriptorPath::split("/a"), (std::pair<std::string, std::string>{"/", "a"}));
    EXPECT_EQ(DescriptorPath::split("/"), (std::pair<std::string, std::string>{"/", ""}));
    std::string below;
    EXPECT_TRUE(DescriptorPath::relativeTo("/r", "/r/a/b", below));
    EXPECT_EQ(below, "a/b");
    EXPECT_TRUE(DescriptorPath::relativeTo("/r", "/r", below));
    EXPECT_EQ(below, "");
    EXPECT_TRUE(DescriptorPath::relativeTo("/", "/x", below));
    EXPECT_EQ(below, "x");
    // relativeTo matches whole names only: "/rx" starts with the text "/r" but is not below it.
    EXPECT_FALSE(DescriptorPath::relativeTo("/r", "/rx/a", below));
    EXPECT_FALSE(DescriptorPath::relativeTo("/r", "/s", below));
}

// The name generator gives the instances the readable suffixes openat2 and byNames instead of 0
// and 1.
INSTANTIATE_TEST_SUITE_P(Openat2AndByNames, DescriptorPathTest, ::testing::Bool(),
                         [](const auto& paramInfo) { return paramInfo.param ? "openat2" : "byNames"; });

}  // namespace
