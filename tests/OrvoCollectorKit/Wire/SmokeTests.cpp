/*
 * Checks that runProcess feeds a child its input and returns the exit code, stdout and stderr
 * separately.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

TEST(TestSupport, RunsAChildProcessAndCapturesItsOutput) {
    auto r = orvo::test::runProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
}
