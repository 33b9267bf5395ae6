// The tray application: one model, the update check, and the panel in a
// tray popup, or in a plain window where the desktop has no tray. One
// instance per user: a second start shows the first one's panel.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaObject>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>

#include <array>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "ORVO_Collector/CollectorModel.h"
#include "ORVO_Collector/CollectorTray.h"
#include "ORVO_Collector/SingleInstance.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "ORVO_Collector/CollectorViews.h"
#include "ORVO_Collector/MenuBarMark.h"
#include "ORVO_Collector/SystemdAgentService.h"
#include "ORVO_Collector/UpdaterController.h"
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "Platform/Linux/FileSecretStore.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/ProcessHardening.h"

#ifndef ORVO_DEFAULT_SERVER
#define ORVO_DEFAULT_SERVER ""
#endif
#ifndef ORVO_UPDATE_FEED
#define ORVO_UPDATE_FEED "REPLACE_WITH_UPDATE_FEED"
#endif
#ifndef ORVO_UPDATE_PUBLIC_KEY
#define ORVO_UPDATE_PUBLIC_KEY "REPLACE_WITH_UPDATE_PUBLIC_KEY"
#endif

namespace {

using namespace orvo;

constexpr const char* version = "0.3.0";

constexpr const char* helpText =
    "usage: orvo-collector [--help | --version]\n"
    "\n"
    "The ORVO Collector application: enrolls this computer with the link from a law firm's message, shows\n"
    "the firm's scope for you to accept, and shows what the background collector sends, with Pause and\n"
    "Resume. It lives in the desktop's tray (a window where there is no tray); starting it again opens\n"
    "the running one. For the command line, see orvo-collect --help.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the version\n";

std::string userHome() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string executablePath() {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string deviceLabel() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
    return "Custodian computer";
}

}  // namespace

int main(int argc, char** argv) {
    orvo::disableCoreDumps();  // a core would hold the device key
    // Any option but --version and --help is a usage error, also beside them,
    // said before Qt takes the command line (without a display it would
    // abort); only the session manager's restart of a saved session
    // ("-session <id>", which Qt reads) goes through.
    const bool sessionRestart = argc == 3 && std::string_view(argv[1]) == "-session";
    for (int i = 1; i < argc && !sessionRestart; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "--version" && arg != "--help" && arg != "-h") {
            std::fprintf(stderr, "orvo-collector: unknown option %s\n\n%s", argv[i], helpText);
            return 2;
        }
    }
    // Answered before Qt looks for a display: they need none, and a terminal
    // without one (ssh, a package script) asks them too.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("ORVO Collector %s\n", version);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", helpText);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("ORVO Collector");
    QApplication::setApplicationVersion(version);
    QApplication::setWindowIcon(menuBarMarkIcon(false));
    QApplication::setDesktopFileName("orvo-collector");

    const std::string home = userHome();
    // The same folder the agent resolves: XDG_DATA_HOME, else ~/.local/share.
    const std::optional<std::string> dataHome = AgentPaths::dataHomeFromEnvironment();
    const AgentPaths paths(home, dataHome);
    const std::string program = executablePath();
    const std::string agentProgram = (std::filesystem::path(program).parent_path() / "orvo-collect").string();

    SingleInstance instance(SingleInstance::defaultPath(QString::fromStdString(paths.base())));
    if (!instance.claim()) return 0;  // the running one shows its panel
    const Platform platform = makeLinuxPlatform();
    const std::shared_ptr<HTTPSession> session = platform.makeHTTPSession();

    // The application's events, on standard error.
    const CollectorLog log;
    CollectorModel::Services services;
    services.home = home;
    services.dataHome = dataHome;
    services.secrets = platform.makeSecretStore(program, paths.base(), log);
    services.makeClient = CollectorModel::httpClients(session);
    services.agent = std::make_shared<SystemdAgentService>(home, agentProgram, paths.base());
    services.permissions = platform.makePermissionProbe(home);
    services.signals = platform.makeNotificationCenter(paths.base(), log);
    services.runner = [](std::function<void()> work, std::function<void()> then) {
        QThreadPool::globalInstance()->start([work = std::move(work), then = std::move(then)]() mutable {
            work();
            QMetaObject::invokeMethod(qApp, std::move(then), Qt::QueuedConnection);
        });
    };
    services.device = {"linux", platform.osVersion(), CollectorModel::tool, deviceLabel(), home, std::to_string(::getuid())};
    services.defaultServer = ORVO_DEFAULT_SERVER;
    services.addPersonalDataStores = platform.addPersonalDataStores;
    // Where the store keeps the device key, as the store answers.
    services.secretStorePlace = [system = services.secrets, base = paths.base(), log] {
        FileSecretStore files(base, std::string(KeychainSecretStore::defaultService));
        return secretStorePlace(*system, files, log);
    };
    const auto center = services.signals;
    CollectorModel model(std::move(services));

    UpdaterController updater({ORVO_UPDATE_FEED, ORVO_UPDATE_PUBLIC_KEY},
                              [session](const std::string& url) {
                                  HTTPRequest request;
                                  request.method = "GET";
                                  request.url = url;
                                  request.maxResponseBytes = 1 << 20;
                                  const HTTPResponse response = session->perform(request);
                                  if (response.status != 200) throw std::runtime_error("no feed");
                                  return std::string(response.body.begin(), response.body.end());
                              },
                              version);

    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    CollectorMenuView panel(model, updater);
    panel.setWindowTitle("ORVO Collector");

    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &panel, [&model](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model.refresh();
    });
    // The agent says when its state changed (a pass, a pause, a revocation);
    // the handler runs on the center's thread, the refresh on the main one.
    observe(AgentSignal::stateChanged, *center, [&model] {
        QMetaObject::invokeMethod(qApp, [&model] { model.refresh(); }, Qt::QueuedConnection);
    });

    if (!tray) {
        // No tray on this desktop: the panel is the application's window, and
        // closing it ends the application.
        instance.onAnotherStart([&panel] {
            panel.show();
            panel.raise();
            panel.activateWindow();
        });
        panel.show();
        return app.exec();
    }

    QApplication::setQuitOnLastWindowClosed(false);
    CollectorTray trayIcon(model, panel, [] { QApplication::quit(); });
    instance.onAnotherStart([&trayIcon] { trayIcon.openPanel(); });
    trayIcon.show();
    return app.exec();
}
