#include "Platform/Linux/LinuxPlatform.h"

#include "Platform/Linux/BeastRelayTransport.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "Platform/Linux/EvolutionDataServer.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "Platform/Linux/InotifyFileEventStream.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxConditionsProbe.h"
#include "Platform/Linux/LinuxDiskIOPolicy.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "Platform/Linux/LinuxNotificationCenter.h"
#include "Platform/Linux/LinuxOSRelease.h"
#include "Platform/Linux/LinuxPermissionProbe.h"
#include "Platform/Linux/LinuxSecureEnclave.h"
#include "Platform/Linux/LogindPowerEventObserver.h"
#include "Platform/Linux/ProgramFile.h"

namespace orvo {

Platform makeLinuxPlatform(std::optional<ProgramFile> program) {
    Platform platform;
    platform.makeFileSystem = [] { return std::shared_ptr<FileSystemSource>(std::make_shared<LinuxFileSystemSource>()); };
    platform.fileCloner = std::make_shared<LinuxFileCloner>();
    platform.mboxReader = std::make_shared<GMimeMboxReader>();
    platform.addPersonalDataStores = [](CollectorSourceInputs& inputs) { EvolutionDataServer::addStores(inputs); };
    platform.diskPolicy = std::make_shared<LinuxDiskIOPolicy>();
    platform.makeHTTPSession = [] { return std::shared_ptr<HTTPSession>(std::make_shared<CurlHTTPSession>()); };
    // The system's trust roots: a firm's private authority is installed there.
    platform.makeRelayTransport = [] { return std::shared_ptr<RelayTransport>(std::make_shared<BeastRelayTransport>()); };
    platform.secureEnclave = std::make_shared<LinuxSecureEnclave>();
    platform.makeSecretStore = [](const std::string& bundlePath, const std::string& stateFolder,
                                  const CollectorLog& log) {
        return std::shared_ptr<SecretStore>(
            std::make_shared<KeychainSecretStore>(KeychainSecretStore::standard(bundlePath, stateFolder, log)));
    };
    // Without a program file to look at, no look is made (the agent says so).
    platform.watchProgram = [program] {
        if (!program) return std::function<ProgramLook()>();
        return std::function<ProgramLook()>([program] { return program->look(); });
    };
    platform.makeConditionsProbe = [] {
        return std::shared_ptr<DeviceConditionsProbe>(std::make_shared<LinuxConditionsProbe>());
    };
    platform.makePermissionProbe = [](const std::string& home) {
        return std::shared_ptr<PermissionProbe>(std::make_shared<LinuxPermissionProbe>(home));
    };
    platform.makeEventStream = [](FileEventStream::Handler handler, std::vector<std::string> unwatched,
                                  const CollectorLog& log) {
        InotifyFileEventStream::Options options;
        options.unwatched = std::move(unwatched);
        options.log = log;
        return std::unique_ptr<FileEventStream>(
            std::make_unique<InotifyFileEventStream>(std::move(handler), std::move(options)));
    };
    platform.makePowerObserver = [](PowerEventObserver::Handler handler, const CollectorLog& log) {
        return std::unique_ptr<PowerEventObserver>(std::make_unique<LogindPowerEventObserver>(
            std::move(handler), systemBusAddress(), log));
    };
    platform.makeNotificationCenter = [](const std::string& stateFolder, const CollectorLog& log) {
        return std::shared_ptr<NotificationCenter>(std::make_shared<LinuxNotificationCenter>(stateFolder, log));
    };
    // No recogniser in this process: text in images is read by the extraction
    // worker (orvo-extract), which makes its own TesseractOCR, so the collector
    // never loads Tesseract.
    platform.makeOCR = nullptr;
    platform.osVersion = [] { return linuxOSVersion(); };
    return platform;
}

}  // namespace orvo
