/*
 * Shows the collector in the system tray: a menu whose actions open the panel, flip the
 * custodian's pause through the model and quit, and an icon whose primary click opens or hides the
 * panel. The tray observes the model and syncs the icon, tooltip and pause item after each change.
 * An event filter on the panel hides it on Escape or when it loses activation.
 */
#include "ORVO_Collector/CollectorTray.h"

#include <QAction>
#include <QCursor>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>

#include "ORVO_Collector/CollectorViews.h"
#include "ORVO_Collector/MenuBarMark.h"

namespace orvo {

CollectorTray::CollectorTray(CollectorModel& model, CollectorMenuView& panel, Quit quit)
    : model_(model), panel_(panel), quit_(std::move(quit)), menu_(std::make_unique<QMenu>()) {
    // Parented to the tray, so Qt deletes the icon with it; the menu belongs to menu_.
    icon_ = new QSystemTrayIcon(this);
    open_ = menu_->addAction(tr("Open ORVO Collector"));
    open_->setObjectName("openAction");
    connect(open_, &QAction::triggered, this, [this] { openPanel(); });
    pause_ = menu_->addAction(QString());
    pause_->setObjectName("pauseAction");
    // Reads the flag at the moment of the click, so it follows a pause set at the terminal too.
    connect(pause_, &QAction::triggered, this, [this] { model_.togglePause(!model_.flags().custodianPaused); });
    menu_->addSeparator();
    quitAction_ = menu_->addAction(tr("Quit ORVO Collector"));
    quitAction_->setObjectName("quitAction");
    quitAction_->setToolTip(tr("Quits this application. The background collector keeps running until you pause it."));
    connect(quitAction_, &QAction::triggered, this, [this] {
        if (quit_) quit_();
    });
    icon_->setContextMenu(menu_.get());
    panel_.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel_.installEventFilter(this);
    // Only the primary click opens the panel; the secondary click shows the menu.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other activations (the context click among them) are left to the menu.
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        if (panel_.isVisible()) {
            panel_.hide();
            return;
        }
        // A click on the icon first deactivates the panel, which the filter hides; for 400 ms
        // after that, the same click must not reopen it.
        if (closedByDeactivation_.isValid() && closedByDeactivation_.elapsed() < 400) return;
        openPanel();
    });
    observer_ = model_.observe([this] { sync(); });
    sync();
}

CollectorTray::~CollectorTray() {
    // Neither the filter nor the observer may call into the tray once it is gone.
    panel_.removeEventFilter(this);
    model_.unobserve(observer_);
}

bool CollectorTray::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &panel_) return false;
    if (event->type() == QEvent::WindowDeactivate && panel_.isVisible()) {
        closedByDeactivation_.start();
        panel_.hide();
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        panel_.hide();
        return true;
    }
    return false;
}

void CollectorTray::show() { icon_->show(); }

void CollectorTray::sync() {
    const MenuBarMark mark = MenuBarMark::forFlags(model_.flags());
    // The icon is rebuilt only on the first sync or when the paused mark changes.
    if (first_ || mark.paused != paused_) {
        first_ = false;
        paused_ = mark.paused;
        icon_->setIcon(menuBarMarkIcon(paused_, true));
    }
    icon_->setToolTip(QString::fromStdString(mark.label));
    // Pause is offered only while the status is shown and the computer is not revoked.
    const bool collecting = model_.statusShown() && !model_.flags().revoked;
    pause_->setVisible(collecting);
    pause_->setText(model_.flags().custodianPaused ? tr("Resume collection") : tr("Pause collection"));
}

void CollectorTray::openPanel() {
    place();
    panel_.show();
    // It lays itself out afresh as it shows, and may have changed its height.
    place();
    panel_.raise();
    panel_.activateWindow();
}

void CollectorTray::place() {
    // The panel keeps the height it gave itself for its screen.
    QRect area = icon_->geometry();
    // Without the icon's geometry, the panel goes next to the pointer.
    if (!area.isValid()) area = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen* screen = QGuiApplication::screenAt(area.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    QPoint at(area.center().x() - panel_.width() / 2, area.bottom() + 4);
    // Below the icon by 4 px, else above it: an icon ending at y 1070 and a 300 px panel would
    // reach 1374, past a bottom of 1079.
    if (at.y() + panel_.height() > available.bottom()) at.setY(area.top() - panel_.height() - 4);
    // The max keeps the upper bound at or above the lower when the panel is wider than the screen,
    // as std::clamp requires.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - panel_.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - panel_.height())));
    panel_.move(at);
}

}  // namespace orvo
