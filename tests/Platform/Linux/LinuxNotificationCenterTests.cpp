#include "Platform/Linux/LinuxNotificationCenter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvo {
namespace {

using test::TempDir;

// Counts handler calls and lets the test wait for a count.
class Counter {
public:
    NotificationCenter::Handler handler() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool waitFor(int target, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= target; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A child process that runs `body` and talks to the test over two pipes. Fork
// it while this process has no other thread: the sanitizers' allocator is not
// safe to use in a child forked from a process with running threads.
class Forked {
public:
    explicit Forked(const std::function<void(int fromParent, int toParent)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild_ = down[1];
        fromChild_ = up[0];
    }
    ~Forked() {
        ::close(toChild_);
        ::close(fromChild_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    void go() { ASSERT_EQ(::write(toChild_, "g", 1), 1); }
    // The child's next line; empty when it ended without one.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(fromChild_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    static void waitForGo(int fromParent) {
        char c;
        (void)!::read(fromParent, &c, 1);
    }
    static void say(int toParent, std::string_view line) {
        const std::string text = std::string(line) + "\n";
        (void)!::write(toParent, text.data(), text.size());
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// Long enough for a datagram that was wrongly sent to have arrived.
constexpr auto settle = 300ms;

std::vector<std::string> socketsOf(const fs::path& state, AgentSignal signal) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state / "signals", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(std::string(text(signal)) + "@", 0) == 0) names.push_back(name);
    }
    return names;
}

unsigned notificationModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(LinuxNotificationCenterTests, APostInAnotherProcessWakesOnlyThatSignalsHandlers) {
    TempDir tmp;
    // The real layout: deeper than a socket address holds, so sockets are
    // reached through the folder's descriptor.
    const fs::path state = AgentPaths((tmp / "home").string()).base();
    ASSERT_GT((state / "signals" / text(AgentSignal::permissionsChanged)).string().size() + 17,
              sizeof(sockaddr_un::sun_path));
    Forked poster([&](int fromParent, int toParent) {
        LinuxNotificationCenter center(state.string());
        Forked::waitForGo(fromParent);
        post(AgentSignal::stateChanged, center);
        Forked::waitForGo(fromParent);
        post(AgentSignal::permissionsChanged, center);
        post(AgentSignal::permissionsChanged, center);
        Forked::say(toParent, "posted");
    });
    LinuxNotificationCenter center(state.string());
    Counter stateChanged, permissionsChanged;
    ASSERT_TRUE(observe(AgentSignal::stateChanged, center, stateChanged.handler()));
    ASSERT_TRUE(observe(AgentSignal::permissionsChanged, center, permissionsChanged.handler()));
    EXPECT_EQ(notificationModeOf(state), 0700u);
    EXPECT_EQ(notificationModeOf(state.parent_path()), 0700u);
    EXPECT_EQ(notificationModeOf(state / "signals"), 0700u);
    // Each listener's socket is this user's alone, whatever the umask.
    std::size_t sockets = 0;
    for (const auto& socket : fs::directory_iterator(state / "signals")) {
        EXPECT_EQ(notificationModeOf(socket.path()), 0600u) << socket.path();
        ++sockets;
    }
    EXPECT_EQ(sockets, 2u);
    poster.go();
    EXPECT_TRUE(stateChanged.waitFor(1));
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(permissionsChanged.count(), 0);

    poster.go();
    EXPECT_TRUE(permissionsChanged.waitFor(2));
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(stateChanged.count(), 1);
    EXPECT_EQ(permissionsChanged.count(), 2);
    EXPECT_EQ(poster.readLine(), "posted");
}

TEST(LinuxNotificationCenterTests, OnePostWakesEveryListeningProcess) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    Forked listener([&](int, int toParent) {
        LinuxNotificationCenter center(state.string());
        Counter there;
        if (!observe(AgentSignal::stateChanged, center, there.handler())) return Forked::say(toParent, "no registration");
        Forked::say(toParent, "ready");
        Forked::say(toParent, there.waitFor(1) ? "woken" : "not woken");
    });
    LinuxNotificationCenter center(state.string());
    Counter here;
    ASSERT_TRUE(observe(AgentSignal::stateChanged, center, here.handler()));
    ASSERT_EQ(listener.readLine(), "ready");
    post(AgentSignal::stateChanged, center);
    EXPECT_EQ(listener.readLine(), "woken");
    EXPECT_TRUE(here.waitFor(1));
    EXPECT_EQ(listener.readLine(), "");  // ended
    // The child's listener removed its socket when it ended.
    EXPECT_EQ(socketsOf(state, AgentSignal::stateChanged).size(), 1u);
}

TEST(LinuxNotificationCenterTests, SocketsOfDeadListenersAreRemovedOnceOld) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    // A listener that dies without its destructor (as under SIGKILL) leaves its socket.
    for (int i = 0; i < 2; ++i) {
        Forked dying([&](int, int) {
            auto* leaked = new LinuxNotificationCenter(state.string());
            observe(AgentSignal::stateChanged, *leaked, [] {});
        });
        EXPECT_EQ(dying.readLine(), "");
    }
    auto dead = socketsOf(state, AgentSignal::stateChanged);
    ASSERT_EQ(dead.size(), 2u);
    // One of them is old; the young one may still be a listener between bind and receive.
    const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (state / "signals" / dead[0]).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    LinuxNotificationCenter center(state.string());
    Counter live;
    ASSERT_TRUE(observe(AgentSignal::stateChanged, center, live.handler()));
    post(AgentSignal::stateChanged, center);
    EXPECT_TRUE(live.waitFor(1));
    const auto left = socketsOf(state, AgentSignal::stateChanged);
    EXPECT_EQ(std::count(left.begin(), left.end(), dead[0]), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), dead[1]), 1);
    EXPECT_EQ(left.size(), 2u);
}

TEST(LinuxNotificationCenterTests, DatagramsFromAnotherUserAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    TempDir tmp;
    const fs::path state = tmp / "state";
    LinuxNotificationCenter center(state.string());
    Counter counter;
    ASSERT_TRUE(observe(AgentSignal::stateChanged, center, counter.handler()));
    const auto sockets = socketsOf(state, AgentSignal::stateChanged);
    ASSERT_EQ(sockets.size(), 1u);
    const std::string path = (state / "signals" / sockets[0]).string();
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path)) << "temporary folder too deep for this test";

    // Connected while root, sent as "nobody": the credentials are the sender's
    // at send time. Everything is prepared before the fork, so the child only
    // makes system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::string_view name = text(AgentSignal::stateChanged);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(::send(fd, name.data(), name.size(), 0) == static_cast<ssize_t>(name.size()) ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(counter.count(), 0);

    post(AgentSignal::stateChanged, center);
    EXPECT_TRUE(counter.waitFor(1));
}

// A signals folder left open to others is tightened; one that another user
// owns (who could replace the agent's sockets) is not used at all.
TEST(LinuxNotificationCenterTests, ASignalsFolderOthersCouldWriteIsTightenedOrRefused) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    fs::create_directories(state / "signals");
    fs::permissions(state / "signals", fs::perms(0777));
    {
        LinuxNotificationCenter center(state.string());
        EXPECT_TRUE(center.observe("com.quintar.collector.state-changed", [] {}));
        EXPECT_EQ(notificationModeOf(state / "signals"), 0700u);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    fs::permissions(state / "signals", fs::perms(0777));
    ASSERT_EQ(::chown((state / "signals").c_str(), 65534, 65534), 0);
    LinuxNotificationCenter center(state.string());
    EXPECT_EQ(center.observe("com.quintar.collector.state-changed", [] {}), std::nullopt);
    EXPECT_TRUE(fs::is_empty(state / "signals"));
    EXPECT_EQ(notificationModeOf(state / "signals"), 0777u);
}

TEST(LinuxNotificationCenterTests, BadNamesAreRefusedAndNothingIsLeftBehind) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    {
        LinuxNotificationCenter center(state.string());
        for (const char* bad : {"", "../escape", "a/b", "with space", "name@suffix",
                                "a-name-that-is-longer-than-sixty-four-characters-and-so-cannot-be-used"}) {
            EXPECT_EQ(center.observe(bad, [] {}), std::nullopt) << bad;
            center.post(bad);
        }
        EXPECT_FALSE(fs::exists(state)) << "a refused name created the state folder";
        EXPECT_EQ(center.observe("ok.name", {}), std::nullopt) << "a registration without a handler";
        const auto a = center.observe("com.quintar.collector.state-changed", [] {});
        const auto b = center.observe("com.quintar.collector.state-changed", [] {});
        ASSERT_TRUE(a && b);
        EXPECT_NE(*a, *b);
        EXPECT_EQ(socketsOf(state, AgentSignal::stateChanged).size(), 2u);
    }
    // The center removes its sockets when it ends; posting into an empty or
    // missing folder does nothing.
    EXPECT_TRUE(fs::is_empty(state / "signals"));
    LinuxNotificationCenter(state.string()).post("com.quintar.collector.state-changed");
    LinuxNotificationCenter((tmp / "missing").string()).post("com.quintar.collector.state-changed");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace orvo
