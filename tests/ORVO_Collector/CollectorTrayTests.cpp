#include "ORVO_Collector/CollectorTray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ORVO_Collector/CollectorViews.h"
#include "tests/ORVO_Collector/ModelFakes.h"
#include "tests/ORVO_Collector/QtTestEnvironment.h"

namespace orvo::test {
namespace {

const auto* const qtEnvironment =
    QtTestEnvironment::use<QApplication>("tray");

class CollectorTrayTest : public ::testing::Test, public ModelFixture {
protected:
    void start() {
        model = make();
        panel = std::make_unique<CollectorMenuView>(*model, updater);
        tray = std::make_unique<CollectorTray>(*model, *panel, [this] { ++quits; });
    }
    QAction* action(const char* name) {
        for (QAction* a : tray->menu().actions())
            if (a->objectName() == name) return a;
        ADD_FAILURE() << name;
        return nullptr;
    }
    void TearDown() override {
        tray.reset();
        panel.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    UpdaterController updater{{"REPLACE_WITH_FEED", ""}, {}, "0.3.0"};
    std::unique_ptr<CollectorModel> model;
    std::unique_ptr<CollectorMenuView> panel;
    std::unique_ptr<CollectorTray> tray;
    int quits = 0;
};

TEST_F(CollectorTrayTest, TheRightClickMenuOpensPausesResumesAndQuits) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    start();
    ASSERT_EQ(tray->icon().contextMenu(), &tray->menu());
    EXPECT_EQ(action("openAction")->text(), "Open ORVO Collector");
    EXPECT_EQ(action("quitAction")->text(), "Quit ORVO Collector");

    QAction* pause = action("pauseAction");
    EXPECT_TRUE(pause->isVisible());
    EXPECT_EQ(pause->text(), "Pause collection");
    EXPECT_FALSE(tray->showsPaused());
    const qint64 running = tray->icon().icon().cacheKey();
    pause->trigger();
    EXPECT_TRUE(model->flags().custodianPaused);
    EXPECT_EQ(pause->text(), "Resume collection");
    // The icon changes with the pause, and stays a symbolic mask the desktop tints.
    EXPECT_TRUE(tray->showsPaused());
    EXPECT_NE(tray->icon().icon().cacheKey(), running);
    EXPECT_TRUE(tray->icon().icon().isMask());
    EXPECT_EQ(tray->icon().toolTip(), "ORVO Collector, paused");

    // Resumed in a terminal: the tray follows the next refresh.
    setMeta("custodian_paused", std::nullopt);
    model->refresh();
    EXPECT_FALSE(tray->showsPaused());
    EXPECT_EQ(pause->text(), "Pause collection");

    // A right click only shows the menu; a left click opens the panel.
    Q_EMIT tray->icon().activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(panel->isVisible());
    Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(panel->isVisible());
    Q_EMIT tray->icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(panel->isVisible());
    action("openAction")->trigger();
    EXPECT_TRUE(panel->isVisible());

    action("quitAction")->trigger();
    EXPECT_EQ(quits, 1);
}

// The panel is a window of its own (Qt leaves a Qt::Popup out of what
// assistive technology sees), closed as a pop-up is: by Escape, and when
// another window takes the keyboard.
TEST_F(CollectorTrayTest, ThePanelIsAToolWindowThatEscapeAndLosingTheKeyboardClose) {
    start();
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    action("openAction")->trigger();
    ASSERT_TRUE(panel->isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(panel->focusWidget() ? panel->focusWidget() : panel.get(), &escape);
    EXPECT_FALSE(panel->isVisible());

    action("openAction")->trigger();
    ASSERT_TRUE(panel->isVisible());
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(panel.get(), &deactivate);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(CollectorTrayTest, NoPauseBeforeCollectingOrOnceRevoked) {
    start();
    EXPECT_FALSE(action("pauseAction")->isVisible());
}

}  // namespace
}  // namespace orvo::test
