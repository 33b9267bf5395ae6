// scripts/run.sh, the README's first command, run over the built program (as
// a fresh clone runs it, but without building): what it prints is what the
// run and the server did, and nothing it prints contradicts that.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

constexpr const char* runScriptProgram = ORVO_COLLECT_BINARY;

TEST(RunScript, EveryLineAgreesWithTheRunAndTheServer) {
    ORVO_REQUIRE_PEER(test::commandExists("curl") && test::commandExists("ssh-keygen"),
                      "curl or ssh-keygen missing (scripts/setup.sh)");
    const test::ProcessResult r =
        test::runProcess({"env", "-u", "JOURNAL_STREAM", std::string("ORVO_COLLECT=") + runScriptProgram, "bash",
                          std::string(ORVO_SOURCE_DIR) + "/scripts/run.sh"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // What the collector said it sent, and what the server says it verified.
    std::smatch said;
    ASSERT_TRUE(std::regex_search(r.out, said, std::regex(R"(; (\d+) sent and verified by the server\.\n)"))) << r.out;
    std::smatch server;
    ASSERT_TRUE(std::regex_search(r.out, server, std::regex(R"(\nserver: manifests accepted \d+, items verified (\d+))")))
        << r.out;
    EXPECT_EQ(said[1].str(), server[1].str()) << r.out;
    EXPECT_NE(said[1].str(), "0") << r.out;
    EXPECT_NE(r.out.find("\nserver: private key received: no\n"), std::string::npos) << r.out;

    // The run enrolled and sent: no line says this home was never enrolled,
    // never walked, or sent nothing.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        for (const char* contradiction : {"Not enrolled", "not enrolled", "Enrolled: no", "nothing has been walked",
                                          "Sent to the firm: 0 items"})
            EXPECT_EQ(line.find(contradiction), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orvo::collect
