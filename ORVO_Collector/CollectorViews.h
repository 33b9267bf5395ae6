#pragma once
#include <QColor>
#include <QIcon>
#include <QWidget>

#include "ORVO_Collector/CollectorModel.h"
#include "ORVO_Collector/Palette.h"
#include "ORVO_Collector/UpdaterController.h"

class QButtonGroup;
class QTableWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace orvo {

// The views only show the model and call its operations; they keep no state
// beyond the selected tab. Each rebuilds what it shows in sync(), which the
// panel calls whenever the model changes. Widgets that tests and the
// screenshot tool look for carry object names.

// The colour of a palette entry for the appearance of the application's palette.
QColor paletteColor(Palette::Color color);
Palette::Appearance currentAppearance();

class EnrollView final : public QWidget {
public:
    EnrollView(CollectorModel& model, QWidget* parent = nullptr);
    void sync();
    // Where the keyboard starts on this screen.
    QWidget* firstFocus() const;

private:
    CollectorModel& model_;
    QLabel* revoked_;
    QLineEdit* link_;
    QLabel* note_;
    QPushButton* connect_;
    QWidget* confirm_;
    QLabel* confirmText_;
    QPushButton* confirmButton_;
};

class ScopeView final : public QWidget {
public:
    ScopeView(CollectorModel& model, QWidget* parent = nullptr);
    void sync();

protected:
    void showEvent(QShowEvent* event) override;

public:
    QWidget* firstFocus() const;

private:
    CollectorModel& model_;
    QPushButton* retry_;
    QPushButton* accept_;
    QWidget* fetching_;
    QLabel* fetchingText_;
    QWidget* summary_;
    // A new scope after an earlier one: collection waits for it.
    QLabel* newScope_;
    QLabel* heading_;
    QVBoxLayout* lines_;
    QLabel* never_;
    std::optional<CollectorModel::ScopeSummary> shown_;
};

class StatusView final : public QWidget {
public:
    StatusView(CollectorModel& model, QWidget* parent = nullptr);
    void sync();

private:
    CollectorModel& model_;
    QWidget* card_;
    // Tiers as rows, counts as columns, with header cells that assistive
    // technology reads with each count.
    QTableWidget* counts_;
    QLabel* note_;
    // Each item once, as status says it: sent to the firm, waiting, held back.
    QLabel* items_;
    QLabel* agentNote_;
    QLabel* passes_;
    // What the last pass left out, as the terminal says it.
    QLabel* leftOut_;
    QPushButton* startAgent_;
    QPushButton* pause_;
};

class PermissionsView final : public QWidget {
public:
    PermissionsView(CollectorModel& model, QWidget* parent = nullptr);
    void sync();

private:
    CollectorModel& model_;
    QVBoxLayout* rows_;
    QLabel* note_;
    QPushButton* checkAgain_;
    std::vector<PermissionRow> shown_;
};

class QueryLogView final : public QWidget {
public:
    explicit QueryLogView(QWidget* parent = nullptr);
    void setCount(std::int64_t count);

private:
    QLabel* count_;
    QLabel* note_;
};

// The panel: header, phase content, message line, divider, footer.
class CollectorMenuView final : public QWidget {
public:
    enum class Tab { status, permissions, searches };

    CollectorMenuView(CollectorModel& model, UpdaterController& updater, QWidget* parent = nullptr);
    ~CollectorMenuView() override;

    void sync();
    Tab tab() const noexcept { return tab_; }
    void setTab(Tab tab);

    // The header's status line for a phase and flags, whether the agent
    // runs, the version of a scope that waits for the custodian after one
    // was accepted, and whether it is the accepted one asked for again.
    static QString statusLine(CollectorModel::Phase phase, const PauseFlags& flags, bool agentRuns = true,
                              bool agentWaiting = false, std::optional<std::int64_t> newScope = std::nullopt,
                              bool askedAgain = false);

    // While the panel is open it re-reads the model this often, so counts
    // and states that the agent or a terminal change show without reopening.
    static constexpr int refreshMilliseconds = 2000;

    // The panel's height at most (0: the available height of its screen);
    // what does not fit scrolls.
    void setHeightLimit(int pixels);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyColours();
    void placeFocus();
    void fitToScreen();
    // Moves the visible window back inside its screen's available area.
    void keepOnScreen();

    CollectorModel& model_;
    UpdaterController& updater_;
    Tab tab_ = Tab::status;
    int observer_ = 0;
    QTimer* refreshTimer_;
    CollectorModel::Phase shownPhase_ = CollectorModel::Phase::notEnrolled;
    std::optional<std::string> shownMessage_;
    bool hadHostToConfirm_ = false;
    QLabel* icon_;
    QLabel* title_;
    QLabel* status_;
    QWidget* content_;
    QScrollArea* scroll_;
    int heightLimit_ = 0;
    EnrollView* enroll_;
    ScopeView* scope_;
    QWidget* picker_;
    QButtonGroup* tabs_;
    StatusView* statusView_;
    PermissionsView* permissionsView_;
    QueryLogView* queryLogView_;
    QLabel* message_;
    QWidget* divider_;
    QPushButton* checkForUpdates_;
    QPushButton* quit_;
};

// The application's mark: a ring, with two bars inside while collection is paused.
// `symbolic`: one colour, as a mask the desktop tints for its tray.
QIcon menuBarMarkIcon(bool paused, bool symbolic = false);

// Makes the panel's tab segments known to assistive technology as page tabs
// (not check boxes). Called once, after the application object exists.
void installAccessibility();

// "Tier" texts of the tab picker's segments, in order.
QString tabTitle(CollectorMenuView::Tab tab);

}  // namespace orvo
