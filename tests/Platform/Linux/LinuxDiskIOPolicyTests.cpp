#include <gtest/gtest.h>

#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Platform/Linux/LinuxDiskIOPolicy.h"

using namespace orvo;

namespace {
int ioClassOf(pid_t tid) { return int(IOPRIO_PRIO_CLASS(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid))); }
int myIOClass() { return ioClassOf(0); }

// A thread already running when a throttle is set, waiting until the test ends.
struct WaitingThread {
    WaitingThread() {
        std::promise<pid_t> id;
        thread = std::thread([&id, released = release.get_future()] {
            id.set_value(pid_t(syscall(SYS_gettid)));
            released.wait();
        });
        tid = id.get_future().get();
    }
    ~WaitingThread() {
        release.set_value();
        thread.join();
    }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    std::promise<void> release;
    std::thread thread;
    pid_t tid = 0;
};
}  // namespace

TEST(LinuxDiskIOPolicy, ThreadThrottleIsIdleClassForTheCallingThreadOnly) {
    LinuxDiskIOPolicy policy;
    const int before = policy.threadPolicy();
    ASSERT_GE(before, 0);
    std::promise<int> otherClass;
    IOThrottle::withThreadThrottle(policy, [&] {
        EXPECT_EQ(myIOClass(), IOPRIO_CLASS_IDLE);
        std::thread([&] { otherClass.set_value(myIOClass()); }).join();
    });
    EXPECT_EQ(policy.threadPolicy(), before);
    // A thread started inside inherits the throttle; threads already running do not.
    EXPECT_EQ(otherClass.get_future().get(), IOPRIO_CLASS_IDLE);

    EXPECT_THROW(IOThrottle::withThreadThrottle(policy, [] { throw std::runtime_error("failed"); }), std::runtime_error);
    EXPECT_EQ(policy.threadPolicy(), before);
}

TEST(LinuxDiskIOPolicy, ThreadsRunningMeanwhileKeepTheirPriority) {
    LinuxDiskIOPolicy policy;
    std::promise<void> throttled, checked;
    std::promise<int> classThen;
    std::thread other([&] {
        throttled.get_future().wait();
        classThen.set_value(myIOClass());
        checked.get_future().wait();
    });
    IOThrottle::withThreadThrottle(policy, [&] {
        throttled.set_value();
        EXPECT_NE(classThen.get_future().get(), IOPRIO_CLASS_IDLE);
        checked.set_value();
    });
    other.join();
}

TEST(LinuxDiskIOPolicy, BackgroundWorkRunsThrottledOnItsOwnThread) {
    LinuxDiskIOPolicy policy;
    const pid_t caller = pid_t(syscall(SYS_gettid));
    auto result = IOThrottle::background(policy, [&] {
        EXPECT_NE(pid_t(syscall(SYS_gettid)), caller);
        return myIOClass();
    });
    EXPECT_EQ(result.get(), IOPRIO_CLASS_IDLE);
    EXPECT_NE(myIOClass(), IOPRIO_CLASS_IDLE);
}

TEST(LinuxDiskIOPolicy, ProcessThrottleReachesEveryThreadAndNewOnes) {
    LinuxDiskIOPolicy policy;
    const ProcessIOPolicies start = policy.processPolicies();
    WaitingThread running;
    const pid_t runningTid = running.tid;

    IOThrottle::throttleProcess(policy);
    EXPECT_EQ(myIOClass(), IOPRIO_CLASS_IDLE);
    EXPECT_EQ(ioClassOf(runningTid), IOPRIO_CLASS_IDLE);
    int later = -1;
    std::thread([&] { later = myIOClass(); }).join();
    EXPECT_EQ(later, IOPRIO_CLASS_IDLE);
    // Unthrottled again for the tests that run after this one in the process.
    policy.setProcessPolicies(start);
}

// Work spread over threads is throttled as a whole: a thread already running
// and one started inside are throttled while the work runs, and every thread
// has its priority back afterwards.
TEST(LinuxDiskIOPolicy, ProcessThrottleAroundWorkReachesEveryThreadAndIsLiftedAfter) {
    LinuxDiskIOPolicy policy;
    // Not throttled to begin with, whatever ran before in this process.
    const int start = policy.threadPolicy();
    const int before = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
    ASSERT_EQ(policy.setThreadPolicy(before), 0);
    WaitingThread running;
    const pid_t runningTid = running.tid;

    int inside = -1;
    IOThrottle::withProcessThrottle(policy, [&] {
        EXPECT_EQ(myIOClass(), IOPRIO_CLASS_IDLE);
        EXPECT_EQ(ioClassOf(runningTid), IOPRIO_CLASS_IDLE);
        std::thread([&] { inside = myIOClass(); }).join();
    });
    EXPECT_EQ(inside, IOPRIO_CLASS_IDLE);
    EXPECT_EQ(policy.threadPolicy(), before);
    EXPECT_EQ(int(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, runningTid)), before);
    policy.setThreadPolicy(start);
}

// Each thread gets its own priority back after work throttled as a whole: one
// throttled on its own (background work running across the pass) stays
// throttled, and one started inside and still running gets the caller's.
TEST(LinuxDiskIOPolicy, ProcessThrottleAroundWorkPutsBackEachThreadsOwnPriority) {
    LinuxDiskIOPolicy policy;
    const int start = policy.threadPolicy();
    const int before = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
    ASSERT_EQ(policy.setThreadPolicy(before), 0);
    std::promise<pid_t> backgroundID;
    std::promise<void> release;
    auto background = IOThrottle::background(policy, [&, released = release.get_future()] {
        backgroundID.set_value(pid_t(syscall(SYS_gettid)));
        released.wait();
    });
    const pid_t backgroundTid = backgroundID.get_future().get();
    ASSERT_EQ(ioClassOf(backgroundTid), IOPRIO_CLASS_IDLE);

    std::optional<WaitingThread> startedInside;
    IOThrottle::withProcessThrottle(policy, [&] {
        EXPECT_EQ(myIOClass(), IOPRIO_CLASS_IDLE);
        startedInside.emplace();
    });
    EXPECT_EQ(policy.threadPolicy(), before);
    EXPECT_EQ(ioClassOf(backgroundTid), IOPRIO_CLASS_IDLE);
    EXPECT_EQ(int(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, startedInside->tid)), before);

    release.set_value();
    background.get();
    startedInside.reset();
    policy.setThreadPolicy(start);
}
