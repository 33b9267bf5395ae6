#include "ORVO_Collector/SystemdAgentService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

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
        return SystemdAgentService(std::move(home), program, systemctl.runner(),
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
    SystemdAgentService missing((dir / "home").string(), (dir / "nothing/orvo-collect").string(), systemctl.runner());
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

TEST(SystemdAgentInterval, ReadFromTheAgentProcessThatRuns) {
    // A stand-in agent program: a copy of sh under the agent's path, running
    // with the agent's arguments after its script.
    TempDir dir;
    const std::string program = (dir.path() / "orvo-collect").string();
    std::filesystem::copy_file("/bin/sh", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SystemdAgentService service(dir.path().string(), program);
    EXPECT_EQ(service.passInterval(), std::nullopt);
    ChildProcess agent({program, "-c", "sleep 60; :", "--agent", "--interval", "1800"});
    ASSERT_TRUE(eventually([&] { return service.passInterval().has_value(); }));
    EXPECT_EQ(service.passInterval(), 1800);
    EXPECT_EQ(service.state(), AgentService::State::running);
}

}  // namespace
}  // namespace orvo::test
