#include "OrvoCollectorAgent/Runtime/CollectorLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string folderIn(const TempDir& dir) { return (dir.path() / "state").string(); }

TEST(CollectorLock, OneHolderAtATimeWhoseIdTheFileGives) {
    TempDir dir;
    const std::string state = folderIn(dir);
    EXPECT_EQ(CollectorLock::holder(state), std::nullopt);
    EXPECT_FALSE(fs::exists(state));  // a probe makes nothing
    {
        auto first = CollectorLock::acquire(state);
        ASSERT_TRUE(std::holds_alternative<CollectorLock>(first));
        EXPECT_EQ(test::readFile(fs::path(state) / "collector.lock"), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(fs::status(fs::path(state) / "collector.lock").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        const auto held = CollectorLock::holder(state);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->pid, ::getpid());
        // Another taker (even in this process, through its own opening) is told who holds it.
        const auto second = CollectorLock::acquire(state);
        ASSERT_TRUE(std::holds_alternative<CollectorLock::HeldBy>(second));
        EXPECT_EQ(std::get<CollectorLock::HeldBy>(second).pid, ::getpid());
    }
    // Let go with the holder; the file with its stale id is no holder.
    EXPECT_TRUE(fs::exists(fs::path(state) / "collector.lock"));
    EXPECT_EQ(CollectorLock::holder(state), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<CollectorLock>(CollectorLock::acquire(state)));
}

// A holder that dies without a word (kill -9) leaves the lock free.
TEST(CollectorLock, AKilledHolderLeavesItFree) {
    TempDir dir;
    const std::string state = folderIn(dir);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto taken = CollectorLock::acquire(state);
        const char c = std::holds_alternative<CollectorLock>(taken) ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    const auto held = CollectorLock::holder(state);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pid, child);
    const auto refused = CollectorLock::acquire(state);
    ASSERT_TRUE(std::holds_alternative<CollectorLock::HeldBy>(refused));
    EXPECT_EQ(std::get<CollectorLock::HeldBy>(refused).pid, child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(CollectorLock::holder(state), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<CollectorLock>(CollectorLock::acquire(state)));
}

// Only this user's own regular file is locked: a link in its place (which could
// point at any file of the user's) is refused, not followed.
TEST(CollectorLock, ALinkInItsPlaceIsRefused) {
    TempDir dir;
    const std::string state = folderIn(dir);
    fs::create_directories(state);
    test::writeFile(dir.path() / "elsewhere", "keep\n");
    fs::create_symlink(dir.path() / "elsewhere", fs::path(state) / "collector.lock");
    EXPECT_THROW(CollectorLock::acquire(state), FileSystemError);
    EXPECT_EQ(CollectorLock::holder(state), std::nullopt);
    EXPECT_EQ(test::readFile(dir.path() / "elsewhere"), "keep\n");
}

TEST(CollectorLock, AgentArgumentsAreThoseOfTheAgentOrDaemon) {
    EXPECT_TRUE(CollectorLock::isAgent({"--agent"}));
    EXPECT_TRUE(CollectorLock::isAgent({"--root", "/h", "--daemon", "--interval", "60"}));
    EXPECT_FALSE(CollectorLock::isAgent({"--root", "/h", "--server", "https://x/collector/v1"}));
    EXPECT_FALSE(CollectorLock::isAgent({"--root", "--agentx"}));
}

}  // namespace
}  // namespace orvo
