// The background agent through its program's upgrades and removal, as a
// custodian's own account runs it without a service manager (--daemon
// --interval 3600), from a copy of the built program laid out as an
// installer lays it out: two versions and a link to the one in use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvo::test
