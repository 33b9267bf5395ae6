#pragma once
#include <functional>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo {

// The disk I/O policies of a whole process: each listed thread's own, and
// `others` for every thread not listed, among them those started while they are
// set (negative: not known).
struct ProcessIOPolicies {
    int others = -1;
    std::vector<std::pair<long, int>> threads;  // thread id, its policy
};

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

    // Every thread's own policy, with the calling thread's as `others` (what a
    // thread it starts gets). Where threads have no policy of their own to read,
    // the calling thread's alone.
    virtual ProcessIOPolicies processPolicies() { return {threadPolicy(), {}}; }
    // Puts each listed thread's policy on it and `others` on every other thread.
    virtual int setProcessPolicies(const ProcessIOPolicies& policies) { return setProcessPolicy(policies.others); }
};

// Lowers the disk I/O priority of work so that walks and uploads never slow
// down the custodian's own programs.
namespace IOThrottle {

namespace detail {
inline bool known(int policy) { return policy >= 0; }
inline bool known(const ProcessIOPolicies& policies) { return policies.others >= 0; }

// Reads the policy through `read`, sets `throttled` through `set`, runs `work`,
// then puts the policy read back through `set` (also when `work` throws),
// unless it could not be read or throttling failed.
template <class Read, class Set, class Policy, class F>
decltype(auto) withThrottle(DiskIOPolicy& policy, Read read, Set set, const Policy& throttled, F&& work) {
    struct Restore {
        DiskIOPolicy& policy;
        Set set;
        Policy previous;
        bool put;
        ~Restore() {
            if (put) (policy.*set)(previous);
        }
    } restore{policy, set, (policy.*read)(), false};
    restore.put = (policy.*set)(throttled) == 0 && known(restore.previous);
    return std::invoke(std::forward<F>(work));
}
}  // namespace detail

// Runs `work` on the calling thread with throttled disk I/O, then puts the
// thread's previous policy back (also when `work` throws), unless that policy
// could not be read or throttling failed.
template <class F>
decltype(auto) withThreadThrottle(DiskIOPolicy& policy, F&& work) {
    return detail::withThrottle(policy, &DiskIOPolicy::threadPolicy, &DiskIOPolicy::setThreadPolicy,
                                policy.throttledPolicy(), std::forward<F>(work));
}

// Runs `work` with every thread of the process throttled (those it starts
// too), so that work spread over threads is throttled as a whole; then puts
// back on each thread the policy it had before (also when `work` throws), so
// that a thread throttled on its own stays so. A thread started meanwhile gets
// the calling thread's previous policy, the one it would have inherited had
// the caller started it outside the work. Nothing is put back when the
// caller's policy could not be read or throttling failed. Under a process
// throttled for good (throttleProcess), that is the throttle.
template <class F>
decltype(auto) withProcessThrottle(DiskIOPolicy& policy, F&& work) {
    return detail::withThrottle(policy, &DiskIOPolicy::processPolicies, &DiskIOPolicy::setProcessPolicies,
                                ProcessIOPolicies{policy.throttledPolicy(), {}}, std::forward<F>(work));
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
