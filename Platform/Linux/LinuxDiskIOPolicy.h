#pragma once
#include "OrvoCollectorAgent/Runtime/IOThrottle.h"

namespace orvo {

// Disk I/O priority through ioprio_set: policies are ioprio values, and the
// throttled one is the idle class, which gets the disk only when nobody else
// wants it. The priority belongs to each thread; new threads inherit their
// creator's, so throttling every present thread throttles the process.
class LinuxDiskIOPolicy final : public DiskIOPolicy {
public:
    int threadPolicy() override;
    int setThreadPolicy(int policy) override;
    int setProcessPolicy(int policy) override;
    int throttledPolicy() const override;
    ProcessIOPolicies processPolicies() override;
    int setProcessPolicies(const ProcessIOPolicies& policies) override;
};

}  // namespace orvo
