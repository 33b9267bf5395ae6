// The built program against the reference server when the server refuses:
// a 409 that does not say the server holds the content never makes an item
// "verified", and a revocation told to any upload request stops every
// request of the agent at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/orvo_collect/KillHarness.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// A value of the server's counts by a Python expression over them (`c`); -1 when it has none.
std::int64_t countBy(const ReferenceServer& server, const std::string& expression) {
    const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                        "import json,sys; c = json.loads(sys.argv[1]); print(int(" + expression + "))",
                                        server.counts()});
    return r.exitCode == 0 ? std::stoll(r.out) : -1;
}

struct Conflict {
    const char* route;
    const char* code;
};

void PrintTo(const Conflict& c, std::ostream* out) { *out << c.route << " 409 " << c.code; }

class ConflictAnswers : public ::testing::TestWithParam<Conflict> {
protected:
    KillHarness h{"orvo-conflict"};
};

// Every begin (or completion) of the run is answered 409 with a code that
// holds "already" but says nothing of the content: the server verifies none
// of the three items, and the run's freeze, the queue and `status` all say
// they were withheld, none sent.
TEST_P(ConflictAnswers, A409ThatDoesNotSayHeldWithholdsTheItem) {
    const Conflict c = GetParam();
    h.startServer(ReferenceServerOptions{}, killHarnessLimits(1000));
    for (int i = 0; i < 3; ++i) writeFile(h.root() / ("item" + std::to_string(i) + ".txt"), "item " + std::to_string(i));
    h.server->injectFault(std::string(R"({"route":")") + c.route + R"(","status":409,"code":")" + c.code +
                          R"(","count":3})");

    const ProcessResult run = runProcess(h.enrollingArgv());
    EXPECT_NE(run.out.find(" 3 items withheld"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(h.countOf("items_verified"), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state = 'verified'"), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state = 'not_frozen' AND reason = 'transfer_failed'"), 3);

    const ProcessResult status = runProcess({collectProgram, "status", "--root", h.root().string(), "--state-dir",
                                             (h.home.path / "state").string()});
    EXPECT_NE(status.out.find("Sent to the firm: 0 items on this computer that the firm holds\n"), std::string::npos) << status.out << status.err;
    EXPECT_NE(status.out.find("Held back: could not be sent (3)\n"), std::string::npos) << status.out << status.err;
}

INSTANTIATE_TEST_SUITE_P(Codes, ConflictAnswers,
                         ::testing::Values(Conflict{"upload_begin", "walk_already_frozen"},
                                           Conflict{"upload_begin", "upload_already_in_progress"},
                                           Conflict{"upload_complete", "already_revoked"},
                                           Conflict{"upload_complete", "session_already_closed"}),
                         [](const ::testing::TestParamInfo<Conflict>& paramInfo) {
                             return std::string(paramInfo.param.route) + "_" + paramInfo.param.code;
                         });

// The agent sends 90 MiB (ten files, four uploads at once) through a tenth of
// its content requests failing. The firm revokes the device, and the next
// chunk is answered 401 device_revoked: from that answer on, the server sees
// at most the requests that were already on their way (one per other upload
// and the heartbeat), and the agent wipes itself and ends with 0.
TEST(Revocation, AnUploadAnsweredRevokedStopsEveryRequestOfTheAgent) {
    KillHarness h{"orvo-revoked"};
    ReferenceServerOptions options;
    options.uploadMode = "tus";
    options.chunkSize = MiB;
    options.chaos = 0.10;
    options.chaosSeed = 49;
    options.extraArguments = {"--chaos-routes", "uploads"};
    h.startServer(options, killHarnessLimits(1000));
    // Enrolled over an empty root; the agent's walk, asked by the server, finds the files.
    const ProcessResult enrolled = runProcess(h.enrollingArgv());
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    for (unsigned i = 0; i < 10; ++i) writeRandomFile(h.root() / ("part" + std::to_string(i) + ".bin"), 9 * MiB, 100 + i);
    h.server->queueCommands(R"([{"type":"walk","command_id":"c-walk"}])");

    const fs::path output = h.home.path / "agent.out";
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", output.string()};
    const auto argv = h.argv({"--agent", "--interval", "3600"});
    command.insert(command.end(), argv.begin(), argv.end());
    ChildProcess agent(command);
    int status = 0;
    bool ended = false;
    const auto waitEnd = [&](std::chrono::seconds limit) {
        ended = ended || eventually([&] { return ::waitpid(agent.pid(), &status, WNOHANG) == agent.pid(); }, limit);
        return ended;
    };
    // Well into the uploads, with several under way.
    ASSERT_TRUE(eventually([&] { return countBy(*h.server, "c['requests'].get('tus_patch', 0)") >= 12; },
                           std::chrono::seconds(120)))
        << readFile(output);
    ASSERT_EQ(countBy(*h.server, "c['after_revocation'] is None"), 1);
    h.server->injectFault(R"({"route":"tus_patch","status":401,"code":"device_revoked","revoke":true})");

    ASSERT_TRUE(waitEnd(std::chrono::seconds(120))) << readFile(output);
    ASSERT_TRUE(WIFEXITED(status)) << readFile(output);
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(output);
    EXPECT_NE(readFile(output).find("This computer's collector was revoked by the firm."), std::string::npos)
        << readFile(output);
    EXPECT_FALSE(fs::exists(h.queuePath()));
    EXPECT_LT(countBy(*h.server, "c['items_verified']"), 10);
    const std::int64_t begun = countBy(*h.server, "c['after_revocation']['begun']");
    const std::int64_t accepted = countBy(*h.server, "c['after_revocation']['accepted']");
    EXPECT_GE(begun, 0);
    EXPECT_LE(begun, 4) << "requests begun after the revocation was answered";
    EXPECT_LE(accepted, 4) << "requests accepted after the revocation was answered";
}

}  // namespace
}  // namespace orvo::test
