// One-shot runs against a server whose network fails now and then: a large
// file is sent whole within one run, a run killed before its completion is
// completed by the next one under the same session, and a file whose name is
// not UTF-8 is sent like any other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "tests/orvo_collect/KillHarness.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// How many requests of a route the server received (faulted ones included).
std::int64_t requestsReceived(const ReferenceServer& server, const std::string& route) {
    const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                        "import json,sys; print(json.loads(sys.argv[1])['requests'].get(sys.argv[2], 0))",
                                        server.counts(), route});
    return r.exitCode == 0 ? std::stoll(r.out) : -1;
}

class UploadFaults : public ::testing::TestWithParam<const char*> {
protected:
    KillHarness h{"orvo-flaky"};
};

// A 40 MiB file in 256 KiB chunks (160 requests) through a tenth of its
// content requests failing (5xx, cut before or after being carried out):
// one one-shot run sends it whole, asks the walk's freeze and ends with 0,
// and the failed requests are all the server got twice.
TEST_P(UploadFaults, A40MiBFileIsVerifiedInOneRun) {
    const std::string mode = GetParam();
    ReferenceServerOptions options;
    options.uploadMode = mode;
    options.chunkSize = 256 * 1024;
    options.chaos = 0.10;
    options.chaosSeed = 41;
    options.extraArguments = {"--chaos-routes", "uploads"};
    h.startServer(options, killHarnessLimits(1000));
    writeRandomFile(h.root() / "recording.bin", 40 * MiB, 3);

    const ProcessResult run = runProcess(h.enrollingArgv());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Freeze requested:"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_EQ(h.countOf("freezes_requested"), 1);
    EXPECT_EQ(h.walksNotFrozen(), 0);
    const std::int64_t chunks = 160;
    const std::int64_t sent = requestsReceived(*h.server, mode == "tus" ? "tus_patch" : "mp_put");
    EXPECT_GE(sent, chunks);
    EXPECT_LE(sent * 4, chunks * 5) << sent << " content requests for " << chunks << " chunks";
    EXPECT_EQ(requestsReceived(*h.server, "upload_begin"), 1);
    EXPECT_EQ(h.wireFailures(), "");
}

INSTANTIATE_TEST_SUITE_P(UploadModes, UploadFaults, ::testing::Values("tus", "multipart"));

// What a person sees of a run: each line as it stands once drawn over
// (the text after its last carriage return, line clearings left out).
std::vector<std::string> visibleLines(const std::string& screen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        std::string line = screen.substr(start, end - start);
        for (std::size_t at; (at = line.find("\033[K")) != std::string::npos;) line.erase(at, 3);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (const std::size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// On a terminal the retries of the faulted requests show in the progress
// line, never as lines of their own: what stays on the screen is the run's
// report and the summary.
TEST(UploadFaultsOnATerminal, RetriesShowInTheProgressLineOnly) {
    if (!commandExists("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    KillHarness h{"orvo-flaky-tty"};
    ReferenceServerOptions options;
    options.uploadMode = "tus";
    options.chunkSize = 256 * 1024;
    options.chaos = 0.10;
    options.chaosSeed = 41;
    options.extraArguments = {"--chaos-routes", "uploads"};
    h.startServer(options, killHarnessLimits(1000));
    writeRandomFile(h.root() / "recording.bin", 40 * MiB, 3);

    std::string command;
    for (const std::string& word : h.enrollingArgv()) command += "'" + word + "' ";
    // script gives the program a pseudo-terminal and writes all it shows there.
    const ProcessResult run = runProcess({"/usr/bin/script", "-qfec", command, "/dev/null"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_GT(requestsReceived(*h.server, "tus_patch"), 160) << "no fault was met";
    const std::string& screen = run.out;
    EXPECT_NE(screen.find("; retrying: "), std::string::npos) << screen;
    bool summary = false;
    for (const std::string& line : visibleLines(screen)) {
        EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("orvo-collect: ")) << line;
        summary = summary || (line.starts_with("Hashed ") && line.find("; sent 1 of 1 item") != std::string::npos);
    }
    EXPECT_TRUE(summary) << screen;
}

struct CompletionKill {
    const char* mode;
    std::int64_t size;  // of the one file: one request, or several
};

void PrintTo(const CompletionKill& c, std::ostream* out) { *out << c.mode << " " << c.size << " bytes"; }

class KilledBeforeTheCompletion : public ::testing::TestWithParam<CompletionKill> {
protected:
    KillHarness h{"orvo-complete"};
};

// Killed (SIGKILL) once every byte is with the server and its completion is
// on its way (held there by the server): the next run asks for the
// completion again under the session it had, begins no new upload, and the
// entry is verified.
TEST_P(KilledBeforeTheCompletion, TheNextRunCompletesUnderTheSameSession) {
    const CompletionKill c = GetParam();
    ReferenceServerOptions options;
    options.uploadMode = c.mode;
    options.chunkSize = MiB;
    h.startServer(options, killHarnessLimits(1000));
    writeRandomFile(h.root() / "one.bin", c.size, 5);
    // The completion is held for a long while, then refused without effect.
    h.server->injectFault(R"({"route":"upload_complete","delay_s":60,"status":503,"code":"unavailable"})");

    std::vector<std::string> merged{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    const auto argv = h.enrollingArgv();
    merged.insert(merged.end(), argv.begin(), argv.end());
    {
        ChildProcess child(merged);
        ASSERT_TRUE(eventually([&] { return requestsReceived(*h.server, "upload_complete") >= 1; },
                               std::chrono::seconds(120)));
        ::kill(child.pid(), SIGKILL);
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }));
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    h.server->clearFaults();
    const std::int64_t contentBefore =
        requestsReceived(*h.server, std::string(c.mode) == "tus" ? "tus_patch" : "mp_put");

    const ProcessResult next = runProcess(h.argv());
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_EQ(h.countOf("items_uploaded"), 1);
    EXPECT_EQ(h.walksNotFrozen(), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state = 'not_frozen'"), 0);
    // No new upload: the begin of the first run only, and no content sent again.
    EXPECT_EQ(requestsReceived(*h.server, "upload_begin"), 1);
    EXPECT_EQ(requestsReceived(*h.server, std::string(c.mode) == "tus" ? "tus_patch" : "mp_put"), contentBefore);
    EXPECT_EQ(requestsReceived(*h.server, "tus_post"), std::string(c.mode) == "tus" ? 1 : 0);
    EXPECT_EQ(h.wireFailures(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, KilledBeforeTheCompletion,
    ::testing::Values(CompletionKill{"tus", 200000}, CompletionKill{"tus", 3 * MiB + 17},
                      CompletionKill{"multipart", 200000}, CompletionKill{"multipart", 3 * MiB + 17}),
    [](const ::testing::TestParamInfo<CompletionKill>& paramInfo) {
        return std::string(paramInfo.param.mode) + (paramInfo.param.size > MiB ? "_several_requests" : "_one_request");
    });

// A file whose name is not UTF-8 (Latin-1 "café.txt") in a scope root under
// the home is sent from the raw bytes of its name and verified; the walk is
// frozen with nothing withheld.
TEST(NamesNotUTF8, ALatin1FileNameIsVerified) {
    KillHarness h{"orvo-latin1"};
    h.startServer(ReferenceServerOptions{}, killHarnessLimits(1000));
    const std::string latin1 = std::string("caf") + char(0xE9) + ".txt";
    writeFile(h.root() / latin1, "un caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt\n");
    writeFile(h.root() / "plain.txt", "a name in UTF-8\n");

    const ProcessResult run = runProcess(h.enrollingArgv());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Freeze requested:"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find(" 0 items withheld"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_EQ(h.countOf("items_uploaded"), 2);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state = 'not_frozen'"), 0);
    EXPECT_EQ(h.wireFailures(), "");
}

}  // namespace
}  // namespace orvo::test
