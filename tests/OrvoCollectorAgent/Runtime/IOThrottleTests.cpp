/*
 * Tests IOThrottle against a DiskIOPolicy fake that logs each call as a string, so the exact order
 * of reads, sets and restores can be compared. withThreadThrottle reads the thread's policy, sets
 * the throttled one, runs the work and puts the old value back unless the read or the set failed,
 * also when the work throws. withProcessThrottle does the same at process scope, or restores a
 * per-thread snapshot when the policy reports one. background runs the work on another thread and
 * hands back a future.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Runtime/IOThrottle.h"

using namespace orvo;

namespace {
// Records the calls and answers with scripted results.
struct ScriptedPolicy final : DiskIOPolicy {
    // The thread policy the fake holds; setThreadPolicy changes it only when setResult is 0, so a
    // failed set leaves it untouched.
    int current = 0;
    int readResult = 0;  // negative: reading fails
    int setResult = 0;
    int processResult = 0;
    std::vector<std::string> calls;

    int threadPolicy() override {
        calls.push_back("get");
        // A negative readResult is returned in place of the policy, which stands for a failed
        // read.
        return readResult < 0 ? readResult : current;
    }
    int setThreadPolicy(int p) override {
        calls.push_back("set " + std::to_string(p));
        if (setResult == 0) current = p;
        return setResult;
    }
    int setProcessPolicy(int p) override {
        calls.push_back("process " + std::to_string(p));
        // Process calls only log and return processResult; they do not touch current.
        return processResult;
    }
    // 3 is the throttled value that every expected "set 3" and "process 3" relies on.
    int throttledPolicy() const override { return 3; }
};
}  // namespace

TEST(IOThrottle, ThreadThrottleRestoresThePreviousPolicyAfterWorkReturnsOrThrows) {
    ScriptedPolicy policy;
    policy.current = 1;
    int seen = -1;
    EXPECT_EQ(IOThrottle::withThreadThrottle(policy, [&] {
                  seen = policy.current;
                  return 42;
              }),
              42);
    // The work ran under the throttled policy 3, and afterwards the previous value 1 was back.
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(policy.current, 1);

    policy.calls.clear();
    EXPECT_THROW(IOThrottle::withThreadThrottle(policy, [&]() -> int { throw std::runtime_error("work failed"); }),
                 std::runtime_error);
    EXPECT_EQ(policy.current, 1);
    // Even when the work throws, the old policy 1 is restored after the throttle.
    EXPECT_EQ(policy.calls, (std::vector<std::string>{"get", "set 3", "set 1"}));
}

TEST(IOThrottle, ThreadStaysThrottledWhenThePreviousPolicyCannotBeRead) {
    ScriptedPolicy policy;
    policy.readResult = -1;
    IOThrottle::withThreadThrottle(policy, [] {});
    // With no readable previous policy there is nothing to restore, so the thread stays at 3.
    EXPECT_EQ(policy.current, 3);
    EXPECT_EQ(policy.calls, (std::vector<std::string>{"get", "set 3"}));
}

TEST(IOThrottle, NothingIsRestoredWhenThrottlingFailed) {
    ScriptedPolicy policy;
    policy.current = 1;
    policy.setResult = -1;
    IOThrottle::withThreadThrottle(policy, [] {});
    // A failed set (-1) leaves current at 1, and no restore call follows.
    EXPECT_EQ(policy.calls, (std::vector<std::string>{"get", "set 3"}));
}

TEST(IOThrottle, ProcessThrottleSetsTheProcessScope) {
    ScriptedPolicy policy;
    IOThrottle::throttleProcess(policy);
    EXPECT_EQ(policy.calls, (std::vector<std::string>{"process 3"}));
}

// The whole process throttled around work that may spread over threads, and
// the caller's previous policy put back on every thread, also after a throw;
// nothing put back when it could not be read or throttling failed.
TEST(IOThrottle, ProcessThrottleAroundWorkPutsTheCallersPreviousPolicyBack) {
    struct Case {
        int readResult;
        int processResult;
        bool throws;
        std::vector<std::string> calls;
    };
    // In each row, the restore "process 1" appears only when both the read and the process set
    // succeeded. The work runs in every row, even when either of them failed.
    const std::vector<Case> cases{
        {0, 0, false, {"get", "process 3", "work", "process 1"}},
        {0, 0, true, {"get", "process 3", "work", "process 1"}},
        {-1, 0, false, {"get", "process 3", "work"}},
        {0, -1, false, {"get", "process 3", "work"}},
    };
    for (const Case& c : cases) {
        ScriptedPolicy policy;
        policy.current = 1;
        policy.readResult = c.readResult;
        policy.processResult = c.processResult;
        const auto work = [&] {
            policy.calls.push_back("work");
            if (c.throws) throw std::runtime_error("work failed");
            return 7;
        };
        if (c.throws)
            EXPECT_THROW(IOThrottle::withProcessThrottle(policy, work), std::runtime_error);
        else
            EXPECT_EQ(IOThrottle::withProcessThrottle(policy, work), 7);
        EXPECT_EQ(policy.calls, c.calls) << c.readResult << " " << c.processResult << " " << c.throws;
    }
}

TEST(IOThrottle, BackgroundRunsOnAnotherThreadAndHandsBackResultOrError) {
    ScriptedPolicy policy;
    const auto caller = std::this_thread::get_id();
    // The lambda returns true only when it ran on a thread other than the caller's. get() rethrows
    // whatever the work threw.
    auto result = IOThrottle::background(policy, [&] { return std::this_thread::get_id() != caller; });
    EXPECT_TRUE(result.get());

    auto failing = IOThrottle::background(policy, []() -> std::string { throw std::invalid_argument("bad"); });
    EXPECT_THROW(failing.get(), std::invalid_argument);
}

// Where threads have policies of their own, the process is throttled as a
// whole and what every thread had is handed back whole afterwards.
TEST(IOThrottle, ProcessThrottleHandsBackEachThreadsPolicyReadBefore) {
    struct PerThreadPolicy final : DiskIOPolicy {
        std::vector<ProcessIOPolicies> set;
        int threadPolicy() override { return 1; }
        int setThreadPolicy(int) override { return 0; }
        int setProcessPolicy(int) override { return -1; }  // never used here
        int throttledPolicy() const override { return 3; }
        // Reports a process default of 1 and threads 10, 11 and 12 with their own policies.
        ProcessIOPolicies processPolicies() override { return {1, {{10, 1}, {11, 3}, {12, 2}}}; }
        int setProcessPolicies(const ProcessIOPolicies& policies) override {
            set.push_back(policies);
            return 0;
        }
    } policy;
    // The work sees one set call already made, so the throttle is applied before the work runs.
    EXPECT_EQ(IOThrottle::withProcessThrottle(policy, [&] { return policy.set.size(); }), 1u);
    ASSERT_EQ(policy.set.size(), 2u);
    // The first call throttles everything as the default (3) with no thread list. The second call,
    // after the work, hands back the snapshot exactly.
    EXPECT_EQ(policy.set[0].others, 3);
    EXPECT_TRUE(policy.set[0].threads.empty());
    EXPECT_EQ(policy.set[1].others, 1);
    EXPECT_EQ(policy.set[1].threads, (std::vector<std::pair<long, int>>{{10, 1}, {11, 3}, {12, 2}}));
}
