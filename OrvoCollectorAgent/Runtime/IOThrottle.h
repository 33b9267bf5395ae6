#pragma once
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace orvo {

// The platform's disk I/O priority of the calling thread and of the whole
// process, in the platform's own policy values.
class DiskIOPolicy {
public:
    virtual ~DiskIOPolicy() = default;
    // The calling thread's policy; negative when it cannot be read.
    virtual int threadPolicy() = 0;
    // 0 on success, negative on failure.
    virtual int setThreadPolicy(int policy) = 0;
    virtual int setProcessPolicy(int policy) = 0;
    // The value that throttles disk I/O behind everything else.
    virtual int throttledPolicy() const = 0;
};

// Lowers the disk I/O priority of work so that walks and uploads never slow
// down the custodian's own programs.
namespace IOThrottle {

// Runs `work` on the calling thread with throttled disk I/O, then puts the
// thread's previous policy back (also when `work` throws), unless that policy
// could not be read or throttling failed.
template <class F>
decltype(auto) withThreadThrottle(DiskIOPolicy& policy, F&& work) {
    const int previous = policy.threadPolicy();
    const bool throttled = policy.setThreadPolicy(policy.throttledPolicy()) == 0;
    struct Restore {
        DiskIOPolicy& policy;
        int previous;
        bool throttled;
        ~Restore() {
            if (throttled && previous >= 0) policy.setThreadPolicy(previous);
        }
    } restore{policy, previous, throttled};
    return std::invoke(std::forward<F>(work));
}

// Runs `work` with every thread of the process throttled (those it starts
// too), so that work spread over threads is throttled as a whole; then puts
// back the policy the calling thread had before on every thread (also when
// `work` throws), unless that policy could not be read or throttling failed.
// Under a process throttled for good (throttleProcess), that is the throttle.
template <class F>
decltype(auto) withProcessThrottle(DiskIOPolicy& policy, F&& work) {
    const int previous = policy.threadPolicy();
    const bool throttled = policy.setProcessPolicy(policy.throttledPolicy()) == 0;
    struct Restore {
        DiskIOPolicy& policy;
        int previous;
        bool throttled;
        ~Restore() {
            if (throttled && previous >= 0) policy.setProcessPolicy(previous);
        }
    } restore{policy, previous, throttled};
    return std::invoke(std::forward<F>(work));
}

// Throttles every thread of the process, for good; the outcome is not looked at.
inline void throttleProcess(DiskIOPolicy& policy) { policy.setProcessPolicy(policy.throttledPolicy()); }

// Runs `work` throttled on a new thread; the future gives its result or its
// exception. `policy` must outlive the thread.
template <class F>
auto background(DiskIOPolicy& policy, F work) -> std::future<std::invoke_result_t<F&>> {
    return std::async(std::launch::async,
                      [&policy, work = std::move(work)]() mutable { return withThreadThrottle(policy, work); });
}

}  // namespace IOThrottle

}  // namespace orvo
