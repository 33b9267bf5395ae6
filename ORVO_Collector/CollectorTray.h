#pragma once
#include <QObject>

#include <functional>
#include <memory>

#include "ORVO_Collector/CollectorModel.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvo {

class CollectorMenuView;

// The tray icon and its menu. A left click opens or closes the panel; the
// right-click menu offers Open, Pause or Resume, and Quit. The icon is a
// one-colour symbolic mark that the desktop tints, with bars while paused.
class CollectorTray final : public QObject {
public:
    using Quit = std::function<void()>;

    CollectorTray(CollectorModel& model, CollectorMenuView& panel, Quit quit);
    ~CollectorTray() override;

    void show();
    // Opens the panel next to the icon, or where the pointer is.
    void openPanel();

    QMenu& menu() const noexcept { return *menu_; }
    QSystemTrayIcon& icon() const noexcept { return *icon_; }
    bool showsPaused() const noexcept { return paused_; }

private:
    void sync();

    CollectorModel& model_;
    CollectorMenuView& panel_;
    Quit quit_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_;
    QAction* open_;
    QAction* pause_;
    QAction* quitAction_;
    int observer_ = 0;
    bool paused_ = false;
    bool first_ = true;
};

}  // namespace orvo
