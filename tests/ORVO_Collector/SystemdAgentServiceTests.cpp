#include "ORVO_Collector/SystemdAgentService.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ORVO_Collector/CollectorModel.h"
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "tests/ORVO_Collector/ModelFakes.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowawayUser.h"

namespace orvo::test {
namespace {

struct FakeSystemctl {
    std::vector<std::vector<std::string>> calls;
    std::string isEnabled = "disabled\n";
    int failOn = -1;  // index of the call that fails

    SystemdAgentService::Runner runner() {
        return [this](const std::vector<std::string>& argv, std::string* output) {
            calls.push_back(argv);
            if (output && argv.size() > 2 && argv[2] == "is-enabled") *output = isEnabled;
            return static_cast<int>(calls.size()) - 1 == failOn ? 1 : 0;
        };
    }
};

class SystemdAgentServiceTest : public ::testing::Test {
protected:
    // A service whose process check and starter are these fakes.
    SystemdAgentService make(std::string home) {
        return SystemdAgentService(std::move(home), program, (dir / "state").string(), systemctl.runner(),
                                   [this](const std::string&) { return agentRuns; },
                                   [this](const std::vector<std::string>& argv) {
                                       starts.push_back(argv);
                                       if (startWorks) agentRuns = true;
                                       return startWorks;
                                   });
    }
    bool agentRuns = false;
    bool startWorks = true;
    std::vector<std::vector<std::string>> starts;
    void SetUp() override {
        program = (dir / "bin with space/orvo-collect").string();
        std::filesystem::create_directories(dir / "bin with space");
        writeFile(program, "#!/bin/sh\n");
        ::chmod(program.c_str(), 0755);
    }
    TempDir dir;
    std::string program;
    FakeSystemctl systemctl;
};

TEST_F(SystemdAgentServiceTest, StatesFromProgramUnitAndSystemd) {
    SystemdAgentService missing((dir / "home").string(), (dir / "nothing/orvo-collect").string(),
                                (dir / "state").string(), systemctl.runner());
    EXPECT_EQ(missing.state(), AgentService::State::notFound);

    SystemdAgentService service = make((dir / "home").string());
    EXPECT_EQ(service.state(), AgentService::State::notRegistered);
    EXPECT_TRUE(systemctl.calls.empty());  // no unit file: systemd is not asked

    std::filesystem::create_directories(service.unitFolder());
    writeFile(service.unitPath(), "x");
    systemctl.isEnabled = "enabled\n";
    // Enabled is not running: the agent may have exited.
    EXPECT_EQ(service.state(), AgentService::State::stopped);
    agentRuns = true;
    EXPECT_EQ(service.state(), AgentService::State::running);
    agentRuns = false;
    systemctl.isEnabled = "masked\n";
    EXPECT_EQ(service.state(), AgentService::State::notRegistered);
    EXPECT_EQ(systemctl.calls.back(),
              (std::vector<std::string>{"systemctl", "--user", "is-enabled", "com.quintar.collector.agent.service"}));
}

TEST_F(SystemdAgentServiceTest, RegisterWritesTheUnitAndEnablesIt) {
    SystemdAgentService service = make((dir / "home").string());
    service.register_();
    const std::vector<std::vector<std::string>> expected{
        {"systemctl", "--user", "daemon-reload"},
        {"systemctl", "--user", "enable", "--now", "com.quintar.collector.agent.service"},
    };
    EXPECT_EQ(systemctl.calls, expected);
    const std::string unit = readFile(service.unitPath());
    EXPECT_NE(unit.find("ExecStart=\"" + program + "\" --agent\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=default.target"), std::string::npos);
    EXPECT_EQ(service.unitPath(), (dir / "home/.config/systemd/user/com.quintar.collector.agent.service").string());
}

TEST_F(SystemdAgentServiceTest, AnEnabledAgentIsUnregisteredFirstAndFailuresAreThrown) {
    SystemdAgentService service = make((dir / "home").string());
    service.register_();
    systemctl.calls.clear();
    systemctl.isEnabled = "enabled\n";
    systemctl.failOn = 1;  // the disable fails: ignored
    service.register_();
    ASSERT_EQ(systemctl.calls.size(), 4u);
    EXPECT_EQ(systemctl.calls[1],
              (std::vector<std::string>{"systemctl", "--user", "disable", "--now", "com.quintar.collector.agent.service"}));

}

TEST_F(SystemdAgentServiceTest, WithoutAUserManagerTheSessionStartsTheAgentAndAutostartKeepsIt) {
    SystemdAgentService service = make((dir / "home").string());
    systemctl.failOn = 1;  // daemon-reload works, enable fails: no user manager
    service.register_();
    EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{program, "--agent"}}));
    const std::string entry = readFile(service.autostartPath());
    EXPECT_NE(entry.find("Exec=\"" + program + "\" --agent\n"), std::string::npos);
    // Left behind once the program is removed, the entry starts nothing.
    EXPECT_NE(entry.find("TryExec=" + program + "\n"), std::string::npos);
    EXPECT_EQ(service.autostartPath(), (dir / "home/.config/autostart/com.quintar.collector.agent.desktop").string());
    EXPECT_EQ(service.state(), AgentService::State::running);
    agentRuns = false;
    EXPECT_EQ(service.state(), AgentService::State::stopped);

    // Nothing can start it: the failure is thrown.
    systemctl.calls.clear();
    startWorks = false;
    EXPECT_THROW(service.register_(), AgentServiceError);

    // systemd answers again: the autostart entry goes, so only one agent starts at login.
    systemctl.failOn = -1;
    startWorks = true;
    service.register_();
    EXPECT_FALSE(std::filesystem::exists(service.autostartPath()));
}

// After the revocation wipe: the unit, the link that enabled it and the
// autostart entry go, also when no user manager answers; other units stay.
TEST_F(SystemdAgentServiceTest, UnregisterRemovesTheUnitItsLinkAndTheAutostartEntry) {
    namespace fs = std::filesystem;
    SystemdAgentService service = make((dir / "home").string());
    service.unregister();
    EXPECT_TRUE(systemctl.calls.empty());  // nothing registered: systemd is not asked

    service.register_();
    // What `systemctl --user enable` links (the stand-in links nothing).
    const fs::path wants = fs::path(service.unitFolder()) / "default.target.wants" / SystemdAgentService::unitName;
    fs::create_directories(wants.parent_path());
    fs::create_symlink(service.unitPath(), wants);
    fs::create_directories(fs::path(service.autostartPath()).parent_path());
    writeFile(service.autostartPath(), SystemdAgentService::autostartText(program));
    writeFile(service.unitFolder() + "/other.service", "[Service]\n");
    systemctl.calls.clear();
    systemctl.failOn = 0;  // the disable fails: no user manager answers
    service.unregister();
    const std::vector<std::vector<std::string>> expected{
        {"systemctl", "--user", "disable", "--now", "com.quintar.collector.agent.service"},
        {"systemctl", "--user", "daemon-reload"},
    };
    EXPECT_EQ(systemctl.calls, expected);
    EXPECT_FALSE(fs::exists(service.unitPath()));
    EXPECT_FALSE(fs::is_symlink(wants));
    EXPECT_FALSE(fs::exists(service.autostartPath()));
    EXPECT_TRUE(fs::exists(service.unitFolder() + "/other.service"));
    EXPECT_EQ(service.state(), AgentService::State::notRegistered);
}

// A start whose agent ends at once is no start: systemd's unit restarting
// (or failed) is said with the agent's exit status and its last words from
// the unit's journal; a detached agent that exited, with its status; one that
// holds the lock started.
TEST_F(SystemdAgentServiceTest, AnAgentThatEndsAtOnceIsSaidWithWhy) {
    struct Case {
        const char* name;
        const char* shown;  // what `systemctl show` says of the unit
        bool runs;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"restarting", "ActiveState=activating\nSubState=auto-restart\nExecMainStatus=2\n", false,
         "it stopped at once with exit status 2: --server must be the https base URL of /collector/v1"},
        {"failed", "ActiveState=failed\nSubState=failed\nExecMainStatus=1\n", false,
         "it stopped at once with exit status 1: --server must be the https base URL of /collector/v1"},
        {"running", "ActiveState=active\nSubState=running\nExecMainStatus=0\n", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> calls;
        const std::string shown = c.shown;
        SystemdAgentService service(
            (dir / "home").string(), program, (dir / "state").string(),
            [&calls, shown](const std::vector<std::string>& argv, std::string* output) {
                calls.push_back(argv);
                if (output && argv.size() > 2 && argv[2] == "show") *output = shown;
                if (output && argv[0] == "journalctl")
                    *output = "orvo-collect 0.2.0\norvo-collect: --server must be the https base URL of /collector/v1\n";
                return 0;
            },
            [&c](const std::string&) { return c.runs; }, [](const std::vector<std::string>&) { return true; });
        service.register_();
        EXPECT_EQ(service.startFailure(), c.failure);
    }

    // Started detached (no user manager): a program that exits at once.
    writeFile(program, "#!/bin/sh\necho 'orvo-collect: it cannot' >&2\nexit 2\n");
    SystemdAgentService detached(
        (dir / "home2").string(), program, (dir / "state").string(),
        [](const std::vector<std::string>&, std::string*) { return 1; }, [](const std::string&) { return false; },
        SystemdAgentService::startDetached);
    detached.register_();
    EXPECT_EQ(detached.startFailure(), "it stopped at once with exit status 2");
}

TEST(SystemdUnitText, ExecStartIsQuotedBySystemdRules) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/orvo/orvo-collect", "\"/opt/orvo/orvo-collect\""},
        {"/a b/c", "\"/a b/c\""},
        {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
        {"/100%/$HOME", "\"/100%%/$HOME\""},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemdAgentService::quoteExecWord(c.word), c.quoted);
    EXPECT_THROW(SystemdAgentService::unitText("/a\nExecStartPre=/bin/evil"), AgentServiceError);
    EXPECT_THROW(SystemdAgentService::unitText("relative/orvo-collect"), AgentServiceError);
}

// systemd itself reads every generated unit and finds the program it names.
TEST(SystemdUnitText, SystemdAcceptsEveryGeneratedUnit) {
    test::TempDir dir;
    for (const std::string folder : {"q\"uote", "it's", "back\\slash"})
        EXPECT_THROW(SystemdAgentService::unitText((dir / folder / "orvo-collect").string()), AgentServiceError) << folder;
    for (const std::string folder : {"plain", "a b", "price $5", "$HOME", "100%", "x$$y", "semi;colon", "[x]*?"}) {
        const std::filesystem::path program = dir / folder / "orvo-collect";
        std::filesystem::create_directories(program.parent_path());
        test::writeFile(program, "#!/bin/sh\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const std::filesystem::path unit = dir / "com.quintar.collector.agent.service";
        test::writeFile(unit, SystemdAgentService::unitText(program.string()));
        const auto r = test::runProcess({"systemd-analyze", "verify", "--man=no", unit.string()}, "", dir.path());
        EXPECT_EQ(r.exitCode, 0) << folder << ": " << r.out << r.err;
        // The unit's condition holds while its program is there, and not once it is removed.
        const std::string text = readFile(unit);
        const std::size_t at = text.find("ConditionFileIsExecutable=");
        ASSERT_NE(at, std::string::npos);
        const std::string condition = text.substr(at, text.find('\n', at) - at);
        EXPECT_EQ(test::runProcess({"systemd-analyze", "condition", condition}).exitCode, 0) << condition;
        std::filesystem::rename(program, program.string() + ".removed");
        EXPECT_NE(test::runProcess({"systemd-analyze", "condition", condition}).exitCode, 0) << condition;
    }
}

TEST(SystemdUnitText, SpawnRunsAFixedArgumentListWithoutAShell) {
    std::string output;
    EXPECT_EQ(SystemdAgentService::spawn({"printf", "%s|", "a b", "$HOME;echo x"}, &output), 0);
    EXPECT_EQ(output, "a b|$HOME;echo x|");
    EXPECT_EQ(SystemdAgentService::spawn({"false"}, nullptr), 1);
    EXPECT_EQ(SystemdAgentService::spawn({"/nonexistent/program"}, nullptr), -1);
}

// A stand-in collector: takes the state folder's collector lock as the agent
// does (its process id as the text), makes itself non-dumpable as the agent
// does, says "locked" and waits; its arguments follow its script.
std::vector<std::string> lockHolder(const std::filesystem::path& state, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{
        "/usr/bin/python3", "-c",
        "import ctypes, fcntl, os, sys, time\n"
        "os.makedirs(sys.argv[1], mode=0o700, exist_ok=True)\n"
        "f = open(os.path.join(sys.argv[1], 'collector.lock'), 'a+')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "f.truncate(0); f.write('%d\\n' % os.getpid()); f.flush()\n"
        "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
        "print('locked', flush=True)\n"
        "time.sleep(120)\n",
        state.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

TEST(SystemdAgentInterval, ReadFromTheCollectorThatHoldsTheLock) {
    TempDir dir;
    const std::string program = (dir.path() / "orvo-collect").string();
    writeFile(program, "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SystemdAgentService service(dir.path().string(), program, (dir.path() / "state").string(),
                                [](const std::vector<std::string>&, std::string*) { return 1; });
    EXPECT_EQ(service.passInterval(), std::nullopt);
    EXPECT_EQ(service.state(), AgentService::State::notRegistered);
    {
        // A one-shot run holds it: no background agent runs.
        ChildProcess oneShot(lockHolder(dir.path() / "state", {"--root", "/home/x"}));
        ASSERT_EQ(oneShot.readLine(), "locked");
        EXPECT_EQ(service.state(), AgentService::State::notRegistered);
    }
    ChildProcess agent(lockHolder(dir.path() / "state", {"--agent", "--interval", "1800"}));
    ASSERT_EQ(agent.readLine(), "locked");
    EXPECT_EQ(service.passInterval(), 1800);
    EXPECT_EQ(service.state(), AgentService::State::running);
}

// As the custodian's own account, which cannot look into the agent (it is
// non-dumpable): the application's model still sees it running, from the lock.
TEST(SystemdAgentService, AnOrdinaryUserSeesTheAgentRunFromItsLock) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    TempDir parent;
    std::filesystem::permissions(parent.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const std::string home = user.home().string();
    const std::string state = AgentPaths(home).base();
    ChildProcess agent(user.as(lockHolder(state, {"--agent", "--interval", "1800"})));
    ASSERT_EQ(agent.readLine(), "locked");

    ModelFixture fixture;
    CollectorModel::Services services = fixture.services();
    services.home = home;
    services.agent = std::make_shared<SystemdAgentService>(
        home, ORVO_COLLECT_BINARY, state, [](const std::vector<std::string>&, std::string*) { return 1; });
    // The check made as that user, in a child that drops to its ids.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
            ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
            ::_exit(2);
        CollectorModel model(services);
        model.refresh();
        if (model.agentState() != AgentService::State::running) ::_exit(3);
        ::_exit(model.passInterval() == 1800 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop to the user; 3: not running; 4: interval not read";
}

}  // namespace
}  // namespace orvo::test
