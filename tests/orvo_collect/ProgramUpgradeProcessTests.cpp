// The background agent through its program's upgrades and removal, as a
// custodian's own account runs it without a service manager (--daemon
// --interval 3600), from a copy of the built program laid out as an
// installer lays it out: two versions and a link to the one in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/orvo_collect/AgentChild.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowawayUser.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* binary = ORVO_COLLECT_BINARY;

// A top-level member of a JSON answer of the server, read by an independent parser.
long long countOf(const std::string& json, const std::string& name) {
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c", "import json,sys; print(int(json.loads(sys.argv[1])[sys.argv[2]]))", json, name});
    if (r.exitCode != 0) throw std::runtime_error("no " + name + " in " + json);
    return std::stoll(r.out);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// After its first freeze the agent's folder is made unreadable to it (it goes
// on), then dpkg renames a new copy over its program, then the link it was
// started through is turned to another version: each time the agent goes on
// as the new program in the same process, the lock and the store taken again,
// and a file placed after the change (whose file event wakes the agent) is
// verified by the server. Then the program is removed: the agent ends with 0.
TEST(ProgramUpgradeProcess, TheAgentGoesOnAsEachNewProgramAndEndsWhenItIsRemoved) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    // No session bus: the credential stays in the state folder's file store.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path opt = user.home() / "opt";
    fs::create_directories(root);
    user.own(root);
    const auto install = [](const fs::path& at) {
        fs::copy_file(binary, at, fs::copy_options::overwrite_existing);
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    };
    for (const char* version : {"v1", "v2"}) {
        fs::create_directories(opt / version);
        install(opt / version / "orvo-collect");
    }
    fs::create_directory_symlink("v1", opt / "current");
    const fs::path program = opt / "current" / "orvo-collect";

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
                     R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const auto argv = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{program.string(), "--root", root.string(), "--state-dir", state.string(),
                                     "--server", server.baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return user.as(all);
    };
    const auto place = [&](const std::string& name) {
        const std::string content = "placed as " + name + "\n";
        writeFile(root / name, content);
        user.own(root / name);
        return StreamingHasher::oneShot(content);
    };
    const auto verified = [&](const std::string& digest) {
        return server.request("GET", server.controlURL() + "/objects/" + digest).status == 200;
    };

    writeFile(root / "memo.txt", "Memo to file\n");
    user.own(root / "memo.txt");
    const ProcessResult first =
        runProcess(argv({"--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()}));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

    TempDir logs;
    AgentChild agent(argv({"--daemon", "--interval", "3600"}), logs.path());
    const auto logged = [&](const std::string& line) { return occurrences("\n" + agent.log(), "\n" + line); };
    // Up: its first timed pass frozen.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string counts = server.counts();
            return countOf(counts, "manifests_accepted") == 2 && countOf(counts, "freezes_requested") >= 2;
        },
        240s))
        << agent.log() << server.counts();
    ASSERT_EQ(logged("identity.loaded"), 1u) << agent.log();

    // A folder on the program's way that its account cannot search: said,
    // and nothing else changes.
    fs::permissions(opt / "v1", fs::perms::none);
    const std::string unreadable = place("while-unreadable.txt");
    ASSERT_TRUE(eventually([&] { return logged("agent.program_lookup_failed reason=EACCES") && verified(unreadable); }, 240s))
        << agent.log();
    EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
    EXPECT_EQ(logged("agent.program_removed") + logged("agent.program_replaced"), 0u) << agent.log();
    fs::permissions(opt / "v1", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);

    struct Upgrade {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Upgrade> upgrades{
        {"a new copy renamed over the program, as dpkg does",
         [&] {
             install(opt / "v1" / "orvo-collect.dpkg-new");
             fs::rename(opt / "v1" / "orvo-collect.dpkg-new", opt / "v1" / "orvo-collect");
         }},
        {"the link turned to another version",
         [&] {
             fs::create_directory_symlink("v2", opt / "current.new");
             fs::rename(opt / "current.new", opt / "current");
         }},
    };
    std::size_t runs = 1;
    for (const Upgrade& upgrade : upgrades) {
        SCOPED_TRACE(upgrade.name);
        upgrade.change();
        const std::string after = place(std::string("after-") + std::to_string(runs) + ".txt");
        ++runs;
        ASSERT_TRUE(eventually(
            [&] { return logged("agent.program_replaced") == runs - 1 && logged("identity.loaded") == runs && verified(after); },
            240s))
            << agent.log() << server.counts();
        EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
        // The same process holds the lock again: a one-shot run beside it is told so.
        const ProcessResult beside = runProcess(argv({}));
        EXPECT_EQ(beside.exitCode, 1) << beside.err;
        EXPECT_TRUE(beside.err.ends_with("orvo-collect: the background collector is collecting on this computer now "
                                         "(process " + std::to_string(agent.pid()) +
                                         "); it sends what this run would. See: orvo-collect status\n"))
            << beside.err;
    }
    EXPECT_EQ(logged("agent.stopped"), 0u) << agent.log();

    // Removed: the agent ends with 0 at its next wake.
    fs::remove(opt / "v2" / "orvo-collect");
    place("after-removal.txt");
    ASSERT_TRUE(eventually([&] { return agent.exitCode().has_value(); }, 240s)) << agent.log();
    EXPECT_EQ(agent.exitCode(), 0) << agent.log();
    EXPECT_EQ(logged("agent.program_removed"), 1u) << agent.log();
    EXPECT_EQ(logged("agent.stopped"), 1u) << agent.log();
}


// An agent started through opt/current/orvo-collect (a link to v1) by an
// ordinary account without a session bus, up and frozen once, for the tests
// of new programs that cannot start or start into a stop.
class UpgradeScene {
public:
    UpgradeScene() : user_(searchable(parent_)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        root = user_.home() / "root";
        state = user_.home() / "state";
        opt = user_.home() / "opt";
        fs::create_directories(root);
        user_.own(root);
        for (const char* version : {"v1", "v2"}) {
            fs::create_directories(opt / version);
            install(opt / version / "orvo-collect");
        }
        fs::create_directory_symlink("v1", opt / "current");
        program = opt / "current" / "orvo-collect";
        ReferenceServerOptions options;
        options.http = true;
        server_.emplace(options);
        server_->configure(
            R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
            R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
        writeFile(root / "memo.txt", "Memo to file\n");
        user_.own(root / "memo.txt");
        const ProcessResult first = runProcess(
            argv({"--enroll", server_->mintEnrollmentLink(), "--ack-scope-digest", server_->scopeDigest()}));
        if (first.exitCode != 0) throw std::runtime_error("enrollment failed: " + first.err);
        agent.emplace(argv({"--daemon", "--interval", "3600"}), logs_.path());
    }

    // Up: its first timed pass frozen.
    bool up() {
        return eventually(
            [&] {
                const std::string counts = server_->counts();
                return countOf(counts, "manifests_accepted") == 2 && countOf(counts, "freezes_requested") >= 2;
            },
            240s);
    }

    static void install(const fs::path& at, const std::string& bytes = {}) {
        if (bytes.empty())
            fs::copy_file(binary, at, fs::copy_options::overwrite_existing);
        else
            writeFile(at, bytes);
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
    // The bytes put under the program's name as dpkg does: a new file renamed over it.
    void upgradeTo(const std::string& bytes) {
        install(opt / "v1" / "orvo-collect.dpkg-new", bytes);
        fs::rename(opt / "v1" / "orvo-collect.dpkg-new", opt / "v1" / "orvo-collect");
    }

    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> all{program.string(), "--root", root.string(), "--state-dir", state.string(),
                                     "--server", server_->baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return user_.as(all);
    }
    // `status` of this state folder, as the account, by the program installed as v2.
    ProcessResult status() const {
        return runProcess(user_.as({(opt / "v2" / "orvo-collect").string(), "status", "--root", root.string(),
                                    "--state-dir", state.string()}));
    }
    // A file placed in the root (its event wakes the agent); its digest.
    std::string place(const std::string& name) const {
        const std::string content = "placed as " + name + "\n";
        writeFile(root / name, content);
        user_.own(root / name);
        return StreamingHasher::oneShot(content);
    }
    bool verified(const std::string& digest) const {
        return server_->request("GET", server_->controlURL() + "/objects/" + digest).status == 200;
    }
    std::size_t logged(const std::string& line) { return occurrences("\n" + agent->log(), "\n" + line); }
    std::string counts() const { return server_->counts(); }

    fs::path root, state, opt, program;
    std::optional<AgentChild> agent;

private:
    static fs::path searchable(const TempDir& folder) {
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return folder.path();
    }
    TempDir parent_;
    const ThrowawayUser user_;
    std::optional<ReferenceServer> server_;
    TempDir logs_;
};

std::string builtProgram() { return readFile(binary); }

// The built program with its interpreter's path changed to one that is not there.
std::string withMissingInterpreter() {
    std::string bytes = builtProgram();
    const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
    const std::size_t at = bytes.find(interpreter);
    if (at == std::string::npos) throw std::runtime_error("no interpreter path in the program");
    bytes[at + interpreter.size() - 1] = '9';
    return bytes;
}

// A new program that cannot start leaves the agent collecting as the
// program it runs, said once (`said`, from its start); a later upgrade to a
// good program is taken up again.
void unusableLeavesTheAgentCollecting(const std::string& bytes, const std::string& said) {
    UpgradeScene scene;
    ASSERT_TRUE(scene.up()) << scene.agent->log() << scene.counts();
    scene.upgradeTo(bytes);
    const std::string after = scene.place("after-unusable.txt");
    ASSERT_TRUE(eventually([&] { return scene.logged(said) == 1 && scene.verified(after); }, 240s))
        << scene.agent->log() << scene.counts();
    EXPECT_EQ(scene.agent->exitCode(), std::nullopt) << scene.agent->log();
    // Said once: the file that failed is not tried again until it changes.
    const std::string again = scene.place("again.txt");
    ASSERT_TRUE(eventually([&] { return scene.verified(again); }, 240s)) << scene.agent->log();
    EXPECT_EQ(scene.logged("agent.program_start_failed"), 1u) << scene.agent->log();
    // A good program then: the agent goes on as it.
    scene.upgradeTo("");
    const std::string good = scene.place("after-good.txt");
    ASSERT_TRUE(eventually(
        [&] {
            return scene.logged("agent.program_replaced") == 2 && scene.logged("identity.loaded") == 3 &&
                   scene.verified(good);
        },
        240s))
        << scene.agent->log();
    EXPECT_EQ(scene.agent->exitCode(), std::nullopt) << scene.agent->log();
    EXPECT_EQ(scene.logged("agent.program_start_failed"), 1u) << scene.agent->log();
}

TEST(ProgramUpgradeProcess, ANewProgramOfRandomBytesLeavesTheAgentCollecting) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    unusableLeavesTheAgentCollecting(std::string(4096, '\x5a') + "\x01\x02\x03",
                                     "agent.program_start_failed reason=cannot_execute detail=8");
}

TEST(ProgramUpgradeProcess, ANewProgramWhoseInterpreterIsMissingLeavesTheAgentCollecting) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    unusableLeavesTheAgentCollecting(withMissingInterpreter(),
                                     "agent.program_start_failed reason=cannot_execute detail=2");
}

TEST(ProgramUpgradeProcess, ATruncatedNewProgramLeavesTheAgentCollecting) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    // Cut inside its loaded segments: it dies as it starts.
    unusableLeavesTheAgentCollecting(builtProgram().substr(0, std::size_t{1} << 20),
                                     "agent.program_start_failed reason=died");
}

// The new program is a script that does something at the exec, then runs the
// program installed as v2 in the same process.
std::string wrapper(const UpgradeScene& scene, const std::string& before) {
    return "#!/bin/sh\nif [ \"$1\" != --version ]; then\n" + before + "\nfi\nexec " +
           (scene.opt / "v2" / "orvo-collect").string() + " \"$@\"\n";
}

// Another process holds the lock at the exec (its file still names the
// agent's own process): the new program waits it out, never taking itself
// for the agent already running.
TEST(ProgramUpgradeProcess, ALockHeldByAnotherProcessAtTheExecIsWaitedOut) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    UpgradeScene scene;
    ASSERT_TRUE(scene.up()) << scene.agent->log() << scene.counts();
    const fs::path lock = scene.state / "collector.lock";
    // The new program starts only once the other process holds the lock, however slow the machine
    // (the other process waits for the lock should anything still hold it at the exec).
    scene.upgradeTo(wrapper(scene, "held=$(mktemp -u)\nflock -w 60 " + lock.string() +
                                       " sh -c 'touch \"$0\"; sleep 3' \"$held\" &\n"
                                       "i=0; while [ ! -e \"$held\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                       "rm -f \"$held\""));
    const std::string after = scene.place("after.txt");
    ASSERT_TRUE(eventually([&] { return scene.logged("identity.loaded") == 2 && scene.verified(after); }, 240s))
        << scene.agent->log();
    EXPECT_EQ(scene.agent->exitCode(), std::nullopt) << scene.agent->log();
    EXPECT_EQ(scene.logged("collector.waiting"), 1u) << scene.agent->log();
    EXPECT_EQ(scene.agent->log().find("already running"), std::string::npos) << scene.agent->log();
}

// SIGTERM comes as the new program starts: it stops as told, with no word
// of a failure, and status says why the agent is not running.
TEST(ProgramUpgradeProcess, AStopAtTheExecEndsTheAgentWithoutAFailure) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    UpgradeScene scene;
    ASSERT_TRUE(scene.up()) << scene.agent->log() << scene.counts();
    scene.upgradeTo("");
    scene.place("after.txt");
    ASSERT_TRUE(eventually([&] { return scene.logged("identity.loaded") == 2 || scene.agent->exitCode(); }, 240s))
        << scene.agent->log();
    ::kill(scene.agent->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return scene.agent->exitCode().has_value(); }, 240s)) << scene.agent->log();
    EXPECT_EQ(scene.agent->exitCode(), 0) << scene.agent->log();
    EXPECT_EQ(scene.logged("run.stopped signal=15"), 1u) << scene.agent->log();
    EXPECT_EQ(scene.agent->log().find("could not fetch the scope"), std::string::npos) << scene.agent->log();
    const ProcessResult status = scene.status();
    EXPECT_NE(status.out.find("Background agent: not running (it ended: it was told to stop)\n"), std::string::npos)
        << status.out << status.err;
}

// A new program that passes its start check and then hangs starts with the
// signals the agent started with, not with the stop signals the agent
// blocked for itself: SIGTERM ends it.
TEST(ProgramUpgradeProcess, ANewProgramThatHangsAfterItsStartCheckEndsOnSIGTERM) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    UpgradeScene scene;
    ASSERT_TRUE(scene.up()) << scene.agent->log() << scene.counts();
    // bash keeps the mask it is given (dash would clear it); sleep hangs.
    scene.upgradeTo("#!/bin/bash\nif [ \"$1\" = --version ]; then exit 0; fi\nexec sleep 600\n");
    scene.place("after.txt");
    const std::string proc = "/proc/" + std::to_string(scene.agent->pid());
    ASSERT_TRUE(eventually([&] { return scene.agent->exitCode() || readFile(proc + "/comm") == "sleep\n"; }, 240s))
        << scene.agent->log();
    ASSERT_EQ(scene.agent->exitCode(), std::nullopt) << scene.agent->log();
    const std::string status = readFile(proc + "/status");
    const auto mask = [&](const std::string& name) {
        const std::size_t at = status.find(name + ":\t");
        return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    const unsigned long long stops = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    EXPECT_EQ(mask("SigBlk") & stops, 0u) << status;
    EXPECT_EQ(mask("SigIgn") & stops, 0u) << status;
    ::kill(scene.agent->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return scene.agent->exitCode().has_value(); }, 60s)) << status;
    EXPECT_EQ(scene.agent->exitCode(), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvo::test
