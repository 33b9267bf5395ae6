#pragma once
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/IOThrottle.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"
#include "OrvoCollectorAgent/Sources/FileCloner.h"
#include "OrvoCollectorAgent/Sources/MboxReader.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorAgent/Pass/CurrentIdentity.h"
#include "OrvoCollectorAgent/Pass/PassProgress.h"
#include "OrvoCollectorAgent/Pass/ScopeChange.h"

namespace orvo::pass {

// Where a pass says what it did: a report line for the custodian, and a
// line about what went wrong (the program writes both to its terminal); and
// a line about one item, said only when the custodian asks for every item's
// detail (--verbose).
struct PassOutput {
    std::function<void(std::string_view)> printLine = [](std::string_view) {};
    std::function<void(std::string_view)> writeError = [](std::string_view) {};
    std::function<void(std::string_view)> itemDetail = [](std::string_view) {};
};

// The cores this process may run on (taskset, a container's cpuset), which
// hardware_concurrency() ignores: it counts every core of the machine.
inline std::size_t allowedCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// The services of the machine a pass reads, and no others: the program
// fills them from its platform when it builds the environment, a test from
// its fakes.
struct PassMachine {
    using Clock = std::chrono::system_clock;

    // The file system as walks see it; one per walk.
    std::function<std::shared_ptr<FileSystemSource>()> makeFileSystem;
    // Copies of staged files (clones where the file system can).
    std::shared_ptr<FileCloner> fileCloner;
    // Splits the mbox files of local mail clients.
    std::shared_ptr<const MboxReader> mboxReader;
    // Throttled disk I/O for the walk; none: not throttled.
    std::shared_ptr<DiskIOPolicy> diskPolicy;
    // The wall clock of records, ids and signatures.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// What a program's start-up fixes and every pass, drain and freeze request
// reads: the machine's services, the device's folders, store, client and
// identity, and the enrollment record. Set once before the first pass; only
// the identity moves on with a key rotation (CurrentIdentity swaps inside).
struct PassEnvironment {
    CollectorLog log;
    PassOutput output;
    PassMachine machine;
    std::string accountHome;
    std::string accountID;
    std::string stateFolder;
    std::string stagingFolder;  // stateFolder + "/staging"
    CollectorSourceInputs sourceInputs;
    // Ends the client's waits and requests (CancelledError) once cancelled.
    CancellationToken cancellation;
    // Whether the run gave up waiting for the server (--wait), which cancels
    // it too; none: it never gives up.
    std::function<bool()> gaveUpWaiting;
    // Said once the firm sent a new scope (the agent): a pass sends nothing
    // more under the scope it began with, and leaves its walk to be resumed
    // under the scope in force.
    ScopeChange scopeChange;
    std::shared_ptr<CollectorClient> client;
    std::shared_ptr<CurrentIdentity> identity;
    std::shared_ptr<CollectorStore> store;
    CollectorLimits limits;  // stored "limits"
    Holding holding;         // stored "holding"
    // Power, network and temperature; none: nominal.
    std::shared_ptr<DeviceConditionsProbe> conditions;
    // Feeds the on-device index; none: nothing is indexed.
    std::function<void(const std::vector<ManifestEntry>&, const std::map<std::string, std::string>&)> indexBatch;
    // Indexes what indexBatch queued; called when a pass ends.
    std::function<void()> indexDrain;
    // The answered live queries; none: a live-query freeze finds no hits.
    std::shared_ptr<FileLiveQueryLog> queryLog;
    // Told of items walked and sent as the pass goes; none: nobody watches.
    std::shared_ptr<const PassProgress> progress;
    // Uploads a pass keeps in flight at once (1 to 16); the program sets its --uploads (default 4).
    std::int64_t uploadsInFlight = 1;
    // Threads on which the file walk reads, hashes and lists regular files:
    // the cores of this computer, at most 8 (beyond that the walk's own
    // thread is the limit); 1 walks on the pass's thread alone.
    std::size_t walkFileThreads = std::clamp<std::size_t>(allowedCores(), 1, 8);

    std::chrono::system_clock::time_point now() const { return machine.now(); }
    std::shared_ptr<const CollectorSigner> signer() const { return identity->signer(); }
    std::string deviceID() const { return identity->deviceID(); }
};

}  // namespace orvo::pass
