#include "OrvoCollectorAgent/Runtime/CollectorLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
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

// What `status` and the application read of a lock that is no private
// regular file of this user (a FIFO, one others may write): no holder, at once (a FIFO opened for reading
// would wait for a writer for ever). Probed in a child given 10 seconds.
TEST(CollectorLock, AFIFOOrAFileOthersMayWriteIsNoHolderAndNeverWaits) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    std::optional<std::variant<CollectorLock, CollectorLock::HeldBy>> held;
    const Case cases[] = {
        {"FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"held, then writable by others",
         [&held](const fs::path& lock) {
             held = CollectorLock::acquire(lock.parent_path().string());
             ASSERT_TRUE(std::holds_alternative<CollectorLock>(*held));
             fs::permissions(lock, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string state = folderIn(dir);
        fs::create_directories(state);
        c.plant(fs::path(state) / "collector.lock");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool none = !CollectorLock::holder(state) && !CollectorLock::agentArguments(state);
            ::_exit(none ? 0 : 1);
        }
        int status = 0;
        const bool ended = test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                            std::chrono::seconds(10));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ASSERT_TRUE(ended) << "the probe waited on the lock";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        held.reset();
    }
}

TEST(CollectorLock, AgentArgumentsAreThoseOfTheAgentOrDaemon) {
    EXPECT_TRUE(CollectorLock::isAgent({"--agent"}));
    EXPECT_TRUE(CollectorLock::isAgent({"--root", "/h", "--daemon", "--interval", "60"}));
    EXPECT_FALSE(CollectorLock::isAgent({"--root", "/h", "--server", "https://x/collector/v1"}));
    EXPECT_FALSE(CollectorLock::isAgent({"--root", "--agentx"}));
}

}  // namespace
}  // namespace orvo
