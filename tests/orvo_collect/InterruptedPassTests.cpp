// The program stopped by a signal at each logged step of a pass, against the
// reference server with its state kept: the next run finishes the same walk
// (every part once and in order, the walk frozen) and the server's own checks
// of part order, sequence and previous digest find nothing wrong.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>

#include "tests/orvo_collect/KillHarness.h"

namespace orvo::test {
namespace {

class InterruptedPass : public ::testing::TestWithParam<KillPoint> {
protected:
    void SetUp() override {
        // Three parts of five entries for the fourteen items below.
        h.startServer({}, killHarnessLimits(5));
        for (int i = 0; i < 14; ++i)
            writeFile(h.root() / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i) + " of the matter\n");
    }

    KillHarness h{"orvo-kill"};
};

TEST_P(InterruptedPass, TheNextRunFinishesTheSameWalk) {
    const KillPoint point = GetParam();
    const KilledRun killed = h.runUntil(h.enrollingArgv(), point);
    ASSERT_EQ(killed.found, point.occurrence) << "the run never logged " << point.event << "\n" << killed.output;
    ASSERT_TRUE(killed.ended) << killed.output;

    // The next run (and at most one more, should the first find the server busy) finishes.
    const ProcessResult next = h.runToEnd(2);
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;
    EXPECT_EQ(next.err.find("refused"), std::string::npos) << next.err;

    // Every part of every walk went once (a part sent again is the same bytes), in order.
    std::map<std::string, std::int64_t> partsOf;
    for (const auto& [key, bodies] : h.partsSent()) {
        EXPECT_EQ(bodies.size(), 1u) << key.first << " part " << key.second << " was sent as different parts";
        partsOf[key.first] = std::max(partsOf[key.first], key.second + 1);
    }
    EXPECT_EQ(partsOf.size(), 2u);  // the interrupted walk and the next run's own
    for (const auto& [walk, parts] : partsOf) EXPECT_EQ(parts, 3) << walk;
    EXPECT_EQ(h.wireFailures(), "");

    // Both walks are frozen, nothing waits, and the server holds every item.
    EXPECT_EQ(h.walksNotFrozen(), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM pending_parts"), 0);
    EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', 'uploaded')"), 0);
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_GE(h.countOf("freezes_requested"), 2);
}

std::string interruptedPassName(const ::testing::TestParamInfo<KillPoint>& info) {
    std::string name = info.param.event;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name + "_" + std::to_string(info.param.occurrence) + "_" + killSignalName(info.param.signal);
}

INSTANTIATE_TEST_SUITE_P(
    EachLoggedStep, InterruptedPass,
    ::testing::Values(KillPoint{"part.sending", 1, SIGKILL}, KillPoint{"part.sending", 2, SIGTERM},
                      KillPoint{"manifest.accepted", 1, SIGKILL}, KillPoint{"manifest.accepted", 2, SIGKILL},
                      KillPoint{"manifest.accepted", 2, SIGINT}, KillPoint{"manifest.accepted", 3, SIGTERM},
                      KillPoint{"entry.transfer", 3, SIGKILL}, KillPoint{"staging.released", 2, SIGKILL},
                      KillPoint{"freeze.requested", 1, SIGINT}),
    interruptedPassName);

}  // namespace
}  // namespace orvo::test
