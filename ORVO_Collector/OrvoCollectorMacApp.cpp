// The menu-bar application: one model, the update check, and the panel in a
// tray popup, or in a plain window where the desktop has no tray.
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

#include <array>
#include <climits>
#include <filesystem>
#include <memory>

#include "ORVO_Collector/CollectorModel.h"
#include "ORVO_Collector/CollectorViews.h"
#include "ORVO_Collector/MenuBarMark.h"
#include "ORVO_Collector/SystemdAgentService.h"
#include "ORVO_Collector/UpdaterController.h"
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxNotificationCenter.h"
#include "Platform/Linux/LinuxPermissionProbe.h"

#ifndef ORVO_DEFAULT_SERVER
#define ORVO_DEFAULT_SERVER "https://collector.invalid/collector/v1"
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

std::string userHome() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string executablePath() {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string osVersion() {
    utsname name{};
    if (::uname(&name) != 0) return "0.0.0";
    std::array<long, 3> parts{};
    const char* p = name.release;
    for (long& part : parts) {
        while (*p >= '0' && *p <= '9' && part < 100000) part = part * 10 + (*p++ - '0');
        if (*p != '.') break;
        ++p;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string deviceLabel() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
    return "Custodian Mac";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("ORVO Collector");
    QApplication::setApplicationVersion(version);
    QApplication::setWindowIcon(menuBarMarkIcon(false));

    const std::string home = userHome();
    const AgentPaths paths(home);
    const std::string program = executablePath();
    const std::string agentProgram = (std::filesystem::path(program).parent_path() / "orvo-collect").string();
    auto session = std::make_shared<CurlHTTPSession>();

    CollectorModel::Services services;
    services.home = home;
    services.secrets = std::make_shared<KeychainSecretStore>(KeychainSecretStore::standard(program, paths.base()));
    services.makeClient = CollectorModel::httpClients(session);
    services.agent = std::make_shared<SystemdAgentService>(home, agentProgram);
    services.permissions = std::make_shared<LinuxPermissionProbe>(home);
    services.signals = std::make_shared<LinuxNotificationCenter>(paths.base());
    services.runner = [](std::function<void()> work, std::function<void()> then) {
        QThreadPool::globalInstance()->start([work = std::move(work), then = std::move(then)]() mutable {
            work();
            QMetaObject::invokeMethod(qApp, std::move(then), Qt::QueuedConnection);
        });
    };
    services.device = {"macos", osVersion(), CollectorModel::tool, deviceLabel(), home, std::to_string(::getuid())};
    services.defaultServer = ORVO_DEFAULT_SERVER;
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

    if (!tray) {
        // No tray on this desktop: the panel is the application's window, and
        // closing it ends the application.
        panel.show();
        return app.exec();
    }

    QApplication::setQuitOnLastWindowClosed(false);
    panel.setWindowFlags(Qt::Popup);
    QSystemTrayIcon icon;
    const auto updateMark = [&icon, &model] {
        const MenuBarMark current = MenuBarMark::forFlags(model.flags());
        icon.setIcon(menuBarMarkIcon(current.paused));
        icon.setToolTip(QObject::tr(current.label.c_str()));
    };
    updateMark();
    const int markObserver = model.observe(updateMark);
    QObject::connect(&icon, &QSystemTrayIcon::activated, &panel, [&panel, &icon](QSystemTrayIcon::ActivationReason) {
        if (panel.isVisible()) {
            panel.hide();
            return;
        }
        panel.adjustSize();
        QRect area = icon.geometry();
        if (!area.isValid()) area = QRect(QCursor::pos(), QSize(1, 1));
        const QScreen* screen = QGuiApplication::screenAt(area.center());
        const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
        QPoint at(area.center().x() - panel.width() / 2, area.bottom() + 4);
        if (at.y() + panel.height() > available.bottom()) at.setY(area.top() - panel.height() - 4);
        at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - panel.width())));
        at.setY(std::max(at.y(), available.top()));
        panel.move(at);
        panel.show();
        panel.activateWindow();
    });
    icon.show();
    const int status = app.exec();
    model.unobserve(markObserver);
    return status;
}
