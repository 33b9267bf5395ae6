#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Index/OCRAdapter.h"
#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/FileEventStream.h"
#include "OrvoCollectorAgent/Runtime/IOThrottle.h"
#include "OrvoCollectorAgent/Runtime/NotificationCenter.h"
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "OrvoCollectorAgent/Runtime/PowerEventObserver.h"
#include "OrvoCollectorAgent/Runtime/ProgramLook.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"
#include "OrvoCollectorAgent/Sources/FileCloner.h"
#include "OrvoCollectorAgent/Sources/MboxReader.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Live/RelayTiming.h"
#include "OrvoCollectorKit/Live/RelayTransport.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"

namespace orvo {

// Every service of the machine that the programs use, in one record: each
// program's main fills it once from its platform's factory
// (`makeLinuxPlatform`) and hands it down; tests fill it with fakes. Library
// and pass code take what they need from here and never make a platform
// object themselves.
//
// A factory stands where each use wants its own object (a walk's view of the
// mounts, a relay's socket) or where the object needs a place that only the
// start-up knows (the state folder, the home). A member left empty means the
// service is absent: the part that needs it stays off, as each member says.
struct Platform {
    using Clock = std::chrono::system_clock;

    // The file system as walks see it; one per walk.
    std::function<std::shared_ptr<FileSystemSource>()> makeFileSystem;
    // Copies of staged files (clones where the file system can).
    std::shared_ptr<FileCloner> fileCloner;
    // Splits the mbox files of local mail clients.
    std::shared_ptr<const MboxReader> mboxReader;
    // Adds the stores of contacts and calendars this computer keeps (when they answer).
    std::function<void(CollectorSourceInputs&)> addPersonalDataStores;
    // Throttled disk I/O for background work; none: not throttled.
    std::shared_ptr<DiskIOPolicy> diskPolicy;
    // The process's HTTP session: the client's requests and the uploads.
    std::function<std::shared_ptr<HTTPSession>()> makeHTTPSession;
    // The relay's WebSocket, one per relay client; none: no live search.
    std::function<std::shared_ptr<RelayTransport>()> makeRelayTransport;
    // The relay's waits; none: the system's clock.
    std::shared_ptr<RelayTiming> relayTiming;
    // Hardware keys for the device's signer; none: software keys only.
    std::shared_ptr<SecureEnclave> secureEnclave;
    // The system's secret store for the program at `bundlePath`, falling back
    // to files in `stateFolder`; says on `log` where it keeps them.
    std::function<std::shared_ptr<SecretStore>(const std::string& bundlePath, const std::string& stateFolder,
                                               const CollectorLog& log)>
        makeSecretStore;
    // Power, network and temperature; none: fixed nominal conditions.
    std::function<std::shared_ptr<DeviceConditionsProbe>()> makeConditionsProbe;
    // What the system grants for the account's `home`; none: nothing asked.
    std::function<std::shared_ptr<PermissionProbe>(const std::string& home)> makePermissionProbe;
    // File events below roots, none under the `unwatched` folders; none: no
    // events (passes stay timed).
    // `log` hears of a handler that throws (as for the two below).
    std::function<std::unique_ptr<FileEventStream>(FileEventStream::Handler handler,
                                                   std::vector<std::string> unwatched, const CollectorLog& log)>
        makeEventStream;
    // Sleep and wake; none: sleeps go unrecorded.
    std::function<std::unique_ptr<PowerEventObserver>(PowerEventObserver::Handler handler, const CollectorLog& log)>
        makePowerObserver;
    // The programs' signals to each other, in the state folder; none: no signals.
    std::function<std::shared_ptr<NotificationCenter>(const std::string& stateFolder, const CollectorLog& log)>
        makeNotificationCenter;
    // Text in images read in this process; none: images are read by the
    // extraction worker, or indexed by name only where there is none.
    std::function<std::shared_ptr<const OCRAdapter>()> makeOCR;
    // What the operating system calls itself, for the firm's records.
    std::function<std::string()> osVersion;
    // Looks at the program this process runs from now and gives a look at
    // it through the path it was started by (the same file, replaced by
    // another, removed); none: never looked at. The look it gives is none
    // when the program's file could not be found at start.
    std::function<std::function<ProgramLook()>()> watchProgram;
    // The wall clock of records, ids and logs.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace orvo
