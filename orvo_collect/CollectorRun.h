#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "Platform/Platform.h"
#include "orvo_collect/CurrentIdentity.h"
#include "orvo_collect/Options.h"
#include "orvo_collect/PassReport.h"
#include "orvo_collect/StopSignals.h"
#include "orvo_collect/Terminal.h"

namespace orvo::collect {

// Everything a pass, the queue drain and the agent read: fixed by the
// start-up, enrollment, the scope gate and the run set-up, in that order, and
// not changed afterwards (only the identity moves on with a key rotation).
struct CollectorRun {
    // Start-up.
    const Terminal* terminal = nullptr;
    // The machine's services, as main made them.
    Platform platform;
    CollectorLog log;
    Options options;
    std::string root;          // the collection root
    std::string accountHome;
    std::string accountID;
    std::string stateFolder;
    std::string stagingFolder;  // stateFolder + "/staging"
    std::set<std::string> sourcesInEffect;
    std::shared_ptr<SecretStore> secretStore;
    CollectorSourceInputs sourceInputs;
    // The one HTTP session of the process: the client's requests and the
    // uploads go through it.
    std::shared_ptr<HTTPSession> httpSession;
    // Ends the client's waits and requests (CancelledError) once cancelled:
    // the agent cancels it to stop its background work before a wipe.
    CancellationToken cancellation;
    // Made when SIGINT or SIGTERM asks the program to stop (it also cancels
    // `cancellation`); none when nothing outside can stop the run.
    std::shared_ptr<StopRequest> stop;
    std::shared_ptr<CollectorClient> client;
    std::shared_ptr<CurrentIdentity> identity;
    std::shared_ptr<DeviceIdentityStore> identityStore;
    std::shared_ptr<CollectorStore> store;
    CollectorLimits limits;    // stored "limits"
    Holding holding;           // stored "holding"

    // The on-device index and the query log; either may be missing. With no
    // index nothing is fed, with no query log a live-query freeze finds no
    // answered hits, and without both the relay stays off.
    std::shared_ptr<OnDeviceIndex> index;
    std::function<void(const std::vector<ManifestEntry>&, const std::map<std::string, std::string>&)> indexBatch;
    std::function<std::optional<std::string>()> indexFreshAsOf;
    bool queryLogOpen = false;
    std::shared_ptr<FileLiveQueryLog> queryLog;

    // Scope gate: the chosen block, kept for the life of the process.
    ScopeBlock scope;

    // Run set-up.
    WalkPlan defaultPlan;
    std::vector<std::string> selectedSources;
    std::optional<ManifestBuilder> manifestBuilder;
    std::shared_ptr<DeviceConditionsProbe> conditions;
    std::shared_ptr<EntryTransfer> entryTransfer;
    std::shared_ptr<QueueDrain> queueDrain;

    // What the last collection pass left to send and why (set by every pass).
    PassReport lastPass;

    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    const Terminal& term() const { return *terminal; }
    std::shared_ptr<const CollectorSigner> signer() const { return identity->signer(); }
    std::string deviceID() const { return identity->deviceID(); }
};

}  // namespace orvo::collect
