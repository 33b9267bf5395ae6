#include "Platform/Linux/LinuxDiskIOPolicy.h"

#include <dirent.h>
#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

namespace orvo {

namespace {
// With IOPRIO_WHO_PROCESS a thread id names one thread; 0 is the caller.
int getPriority(pid_t tid) { return int(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid)); }
int setPriority(pid_t tid, int value) { return int(syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, value)); }

std::set<pid_t> threadIDs() {
    std::set<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long id = std::strtol(e->d_name, &end, 10);
            if (id > 0 && end && *end == '\0') ids.insert(pid_t(id));
        }
        closedir(d);
    }
    return ids;
}
}  // namespace

int LinuxDiskIOPolicy::threadPolicy() { return getPriority(0); }

int LinuxDiskIOPolicy::setThreadPolicy(int policy) { return setPriority(0, policy) == 0 ? 0 : -1; }

int LinuxDiskIOPolicy::setProcessPolicy(int policy) { return setProcessPolicies({policy, {}}); }

ProcessIOPolicies LinuxDiskIOPolicy::processPolicies() {
    ProcessIOPolicies policies{getPriority(0), {}};
    for (pid_t id : threadIDs()) {
        // One that ended meanwhile is left out.
        if (const int value = getPriority(id); value >= 0) policies.threads.emplace_back(id, value);
    }
    return policies;
}

int LinuxDiskIOPolicy::setProcessPolicies(const ProcessIOPolicies& policies) {
    const std::map<long, int> own(policies.threads.begin(), policies.threads.end());
    // Threads started meanwhile by a thread not yet done inherit the old
    // value: go round until no new thread turns up.
    std::set<pid_t> done;
    int result = 0;
    for (;;) {
        bool found = false;
        for (pid_t id : threadIDs()) {
            if (!done.insert(id).second) continue;
            found = true;
            const auto listed = own.find(id);
            // A thread that ended meanwhile needs nothing.
            if (setPriority(id, listed == own.end() ? policies.others : listed->second) != 0 && errno != ESRCH)
                result = -1;
        }
        if (!found) return result;
    }
}

int LinuxDiskIOPolicy::throttledPolicy() const { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0); }

}  // namespace orvo
