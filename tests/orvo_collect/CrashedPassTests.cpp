// The program killed (SIGKILL) at points all through a pass, against a
// reference server that answers a share of requests with faults: the entry
// state changes the store groups without waiting for the disk, and whatever
// was in flight, must cost at most a question to the server at the next run,
// never an item. The next run freezes every walk with every file verified.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/orvo_collect/KillHarness.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

constexpr int smallFiles = 16;
constexpr int largeFiles = 2;
// Larger than the upload chunk below: uploads of several requests, whose sessions are kept.
constexpr std::size_t largeSize = 150 * 1024 + 11;

class CrashedPass : public ::testing::TestWithParam<KillPoint> {
protected:
    void SetUp() override {
        ReferenceServerOptions options;
        options.chunkSize = 64 * 1024;
        options.chaos = 0.15;
        options.chaosSeed = 7;
        // Parts of six entries: several manifest parts, each a durable point.
        h.startServer(options, killHarnessLimits(6));
        for (int i = 0; i < smallFiles; ++i)
            writeFile(h.root() / "letters" / ("letter" + std::to_string(i) + ".txt"),
                      "letter " + std::to_string(i) + " to the other side\n");
        for (int i = 0; i < largeFiles; ++i) {
            std::string bytes(largeSize, '\0');
            for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i * 7) % 251);
            writeFile(h.root() / ("recording" + std::to_string(i) + ".bin"), bytes);
        }
    }

    KillHarness h{"orvo-crash"};
};

TEST_P(CrashedPass, TheNextRunFreezesEveryWalkWithNoItemLost) {
    const KillPoint point = GetParam();
    // Faults may end a run before the point is reached: the count goes on in the next run.
    int found = 0;
    std::string seen;
    for (int run = 0; run < 4 && found < point.occurrence; ++run) {
        // The link is spent by the first run; a later run goes on with the stored identity.
        const KilledRun killed = h.runUntil(run == 0 ? h.enrollingArgv() : h.argv(), point, found);
        found = killed.found;
        seen += killed.output;
        ASSERT_TRUE(killed.ended) << seen;
    }
    ASSERT_EQ(found, point.occurrence) << "the runs never logged " << point.event << "\n" << seen;

    // The next run, without faults (and one more, should it find the server busy), finishes.
    h.server->configure(R"({"chaos":0})");
    const ProcessResult next = h.runToEnd(2);
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;

    // No part was sent as two different bodies: the chain never contradicts itself.
    for (const auto& [key, bodies] : h.partsSent())
        EXPECT_EQ(bodies.size(), 1u) << key.first << " part " << key.second << " was sent as different parts";
    EXPECT_EQ(h.wireFailures(), "");

    // Every walk is frozen, nothing waits, and every walked file ended verified.
    EXPECT_EQ(h.walksNotFrozen(), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM pending_parts"), 0);
    EXPECT_EQ(h.queueCount("SELECT COALESCE(SUM(n), 0) FROM entry_tally WHERE state <> 'verified'"), 0);
    EXPECT_GE(h.queueCount("SELECT COALESCE(SUM(n), 0) FROM entry_tally WHERE state = 'verified'"),
              smallFiles + largeFiles);
    // No upload session is left behind for an entry that has left the queue.
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM meta WHERE key LIKE 'upload_session.%' OR key LIKE 'upload.%'"), 0);
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_GE(h.countOf("items_verified"), smallFiles + largeFiles);
    EXPECT_GE(h.countOf("freezes_requested"), 1);
}

std::string crashedPassName(const ::testing::TestParamInfo<KillPoint>& info) {
    std::string name = info.param.event;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name + "_" + std::to_string(info.param.occurrence) + "_after_" +
           std::to_string(info.param.after.count()) + "us";
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, CrashedPass,
    ::testing::Values(KillPoint{"part.sending", 2, SIGKILL, 300us}, KillPoint{"manifest.accepted", 1, SIGKILL, 0us},
                      KillPoint{"manifest.accepted", 3, SIGKILL, 1500us}, KillPoint{"entry.transfer", 1, SIGKILL, 0us},
                      KillPoint{"entry.transfer", 5, SIGKILL, 700us}, KillPoint{"entry.transfer", 9, SIGKILL, 2500us},
                      KillPoint{"entry.transfer", 14, SIGKILL, 100us}, KillPoint{"staging.released", 2, SIGKILL, 0us},
                      KillPoint{"freeze.requested", 1, SIGKILL, 0us}),
    crashedPassName);

}  // namespace
}  // namespace orvo::test
