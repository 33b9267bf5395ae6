// A one-shot run (runOneShot) over the reference server: how the outcome of
// its pass ends the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/RunSetup.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/orvo_collect/RunFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect {
namespace {

using test::RunFixture;

TEST(OneShotRun, AnIdentityMismatchEndsTheProgramWithOne) {
    RunFixture f;
    f.file("Documents/a.txt", "content");
    f.server->injectFault(R"({"route":"manifests","status":409,"code":"collector_identity_mismatch"})");
    try {
        runOneShot(*f.run);
        FAIL() << "the run returned";
    } catch (const CollectorExit& exit) {
        EXPECT_EQ(exit.code(), 1);
    }
    EXPECT_EQ(f.err.str(),
              "orvo-collect: this computer's home folder or account is not the one it enrolled with; nothing more was "
              "sent. Ask the firm to revoke this device and enroll again.\n");
    EXPECT_EQ(f.events("manifest.identity_mismatch"), std::vector<std::string>{"manifest.identity_mismatch"});
    EXPECT_EQ(StoreTestAccess::metaValue(*f.run->env.store, "manifest_sequence"), std::nullopt);
}


// Everything the walk left out is said after its walk line, whether or not it
// was declared (an item too large, a kind with no store here), and status
// names the missing kinds afterwards without being told the sources.
TEST(OneShotRun, ThePassSaysWhatItLeftOutAndStatusNamesTheMissingKinds) {
    harness::CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents"]},{"provider":"contacts"},)"
        R"({"provider":"imessage"}],"excludes":[],"date_range":{"start":"2021-01-01"}})";
    h.server().configure(R"({"limits":{"max_object_bytes":1048576}})");
    h.setScope(scope);
    {
        std::ofstream big(h.home() + "/Documents/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        big << block << block;
    }
    const harness::Outcome o = h.run({"--sources", "files,contacts,messages", "--enroll",
                                      harness::linkFor(harness::firstToken), "--ack-scope-digest",
                                      harness::digestOf(scope)});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::size_t walked = o.out.find("Walked ");
    ASSERT_NE(walked, std::string::npos) << o.out;
    const std::string after = o.out.substr(walked);
    const std::size_t tooLarge = after.find("\nLeft out, too large for the firm's limits: " + h.home() +
                                            "/Documents/big.bin.\n");
    const std::size_t notFound = after.find("\nNot collected (not found on this computer): messages, contacts\n");
    EXPECT_NE(tooLarge, std::string::npos) << o.out;
    EXPECT_NE(notFound, std::string::npos) << o.out;
    // Said once, before the freeze's line.
    EXPECT_EQ(after.find("Left out, too large"), after.rfind("Left out, too large")) << o.out;
    EXPECT_LT(notFound, after.find("Freeze requested: ")) << o.out;

    const harness::Outcome status = h.runBare({"status", "--root", h.home(), "--fixture"});
    EXPECT_TRUE(harness::contains(status.out, "\nNot found on this computer: messages, contacts\n")) << status.out;
}

// A run held by a pause says so, and how to lift it.
TEST(OneShotRun, APausedRunSaysItIsPausedAndHowToResume) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    ASSERT_EQ(h.runBare({"pause", "--root", h.home(), "--fixture"}).code, 0);
    const std::size_t manifests = h.requests("manifests");
    const harness::Outcome o = h.run({});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "Collection is paused on this computer, so this run walked and sent nothing. Resume it with: "
              "orvo-collect resume\n");
    EXPECT_EQ(h.requests("manifests"), manifests);
}

}  // namespace
}  // namespace orvo::collect
