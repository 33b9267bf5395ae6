#pragma once
#include <QElapsedTimer>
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
//
// The panel becomes a frameless tool window that closes, as a pop-up does,
// when another window takes the keyboard or on Escape. It is not a Qt::Popup:
// Qt leaves pop-ups out of what assistive technology sees of the application.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    // Next to the icon (or the pointer), on the screen, at its current size.
    void place();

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
    // Since the panel closed because another window took the keyboard: a
    // click on the icon does that first, and must not open it again at once.
    QElapsedTimer closedByDeactivation_;
};

}  // namespace orvo
