// A one-shot run (runOneShot) over the reference server: how the outcome of
// its pass ends the program.
#include <gtest/gtest.h>

#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/RunSetup.h"
#include "tests/orvo_collect/RunFixture.h"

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
    EXPECT_EQ(f.run->env.store->metaValue("manifest_sequence"), std::nullopt);
}

}  // namespace
}  // namespace orvo::collect
