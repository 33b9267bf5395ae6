/*
 * Checks that a failure caught by catch(...) is logged by the kind of exception alone and never by
 * its message. It also checks that carryOn runs work, keeps a throw from escaping and reports with
 * a bool whether the work finished.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

using namespace orvo;

// Each case throws one kind and expects one line: the event, the given fields, then failure=kind.
// A system_error adds its errno, so ENOSPC gives errno=28 as expected here. bad_alloc is named
// out_of_memory, out_of_range falls under logic_error, a non-std throw is unknown, and the
// runtime_error's path text never appears.
TEST(CaughtFailure, LogsTheKindOfWhatWasCaughtNeverItsText) {
    struct Case {
        std::function<void()> raise;
        std::string line;
    };
    const std::vector<Case> cases{
        {[] { throw std::runtime_error("/home/custodian/secret.txt"); }, "step.failed walk=3 failure=runtime_error"},
        {[] { throw std::system_error(ENOSPC, std::generic_category(), "disk"); },
         "step.failed walk=3 failure=system_error errno=28"},
        {[] { throw std::bad_alloc(); }, "step.failed walk=3 failure=out_of_memory"},
        {[] { throw std::out_of_range("index"); }, "step.failed walk=3 failure=logic_error"},
        {[] { throw 7; }, "step.failed walk=3 failure=unknown"},
    };
    for (const auto& c : cases) {
        CapturingLogSink capture;
        const CollectorLog log(capture.sink());
        try {
            c.raise();
        } catch (...) {
            // logCaught takes no exception argument, so it is called inside the handler, where the
            // exception is still current.
            logCaught(log, "step.failed", {{"walk", CollectorLogValue::count(3)}});
        }
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
    }
}

TEST(CaughtFailure, CarryOnRunsTheWorkAndLogsOnlyAFailure) {
    CapturingLogSink capture;
    const CollectorLog log(capture.sink());
    int ran = 0;
    // Work that returns gives true and logs nothing. Work that throws gives false and one line,
    // and both calls still ran the work.
    EXPECT_TRUE(carryOn(log, "index.failed", [&] { ++ran; }));
    EXPECT_FALSE(carryOn(log, "index.failed", [&] {
        ++ran;
        throw std::runtime_error("no");
    }));
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"index.failed failure=runtime_error"});
}
