#include "ORVO_Collector/CollectorViews.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QStringList>
#include <QLocale>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>

#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "tests/ORVO_Collector/ModelFakes.h"
#include "tests/ORVO_Collector/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::test {
namespace {

using Phase = CollectorModel::Phase;

// Two completed walks of the same files, as two passes leave them: T1 "a"
// and "b" verified, T2 "c" waiting and "d" held back.
void walkTwice(ModelFixture& f) {
    const auto entry = [](const std::string& walk, const std::string& name, Tier tier) {
        return ManifestEntry({.entryId = walk + "-" + name, .observation = "present", .source = {"file", "fs"},
                              .locator = "/home/v/" + name, .size = 10, .sha256 = std::string(64, name[0]),
                              .tier = tier});
    };
    CollectorStore store(f.queuePath());
    for (const std::string walk : {"w1", "w2"}) {
        store.beginWalk(walk, "full", std::nullopt, "2026-01-01T00:00:00Z");
        SourceOutput out;
        out.entries = {entry(walk, "a", Tier::T1), entry(walk, "b", Tier::T1), entry(walk, "c", Tier::T2),
                       entry(walk, "d", Tier::T2)};
        store.recordSource(walk, "files", out, "t");
        for (const char* name : {"a", "b"}) {
            store.transition(walk + "-" + name, EntryState::declared, std::nullopt, "m", 0, "t");
            store.transition(walk + "-" + name, EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t");
        }
        store.transition(walk + "-d", EntryState::notFrozen, NotFrozenReason::transferFailed, std::nullopt,
                         std::nullopt, "t");
        store.completeWalk(walk, "2026-01-01T00:06:07Z");
    }
    store.close();
}

const auto* const viewsQtEnvironment =
    QtTestEnvironment::use<QApplication>("views");

class CollectorViewsTest : public ::testing::Test, public ModelFixture {
protected:
    void TearDown() override {
        panel.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    CollectorMenuView& open() {
        model = make();
        panel = std::make_unique<CollectorMenuView>(*model, updater);
        panel->show();
        QApplication::processEvents();
        return *panel;
    }
    template <class W>
    W* find(const char* name) {
        W* widget = panel->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool shown(const char* name) {
        QWidget* widget = panel->findChild<QWidget*>(name);
        return widget && widget->isVisibleTo(panel.get());
    }
    QString text(const char* name) { return find<QLabel>(name)->text(); }
    // A count as assistive technology reads it, through the table's own
    // accessible interface: "<row header>, <column header>: <cell>".
    QString count(int row, int column) {
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(find<QWidget>("tierCounts"));
        if (!table || !table->tableInterface()) return "no table";
        QAccessibleInterface* cell = table->tableInterface()->cellAt(row, column);
        if (!cell || !cell->tableCellInterface()) return "no cell";
        return header(cell->tableCellInterface()->rowHeaderCells()) + ", " +
               header(cell->tableCellInterface()->columnHeaderCells()) + ": " + cell->text(QAccessible::Name);
    }
    // The name of the one header cell; Qt makes these afresh for each
    // question and leaves them to the asker, who disposes of them.
    static QString header(const QList<QAccessibleInterface*>& cells) {
        const QString name = cells.size() == 1 ? cells[0]->text(QAccessible::Name) : "no header";
        for (QAccessibleInterface* cell : cells)
            QAccessible::deleteAccessibleInterface(QAccessible::registerAccessibleInterface(cell));
        return name;
    }
    QColor countColour(int row, int column) {
        return find<QTableWidget>("tierCounts")->item(row, column)->foreground().color();
    }
    void acceptedAndCollecting() {
        enrollIdentity();
        open();
        model->fetchScope();
        model->acceptScope();
        QApplication::processEvents();
    }

    UpdaterController updater{{"REPLACE_WITH_FEED", ""}, {}, "0.3.0"};
    std::unique_ptr<CollectorModel> model;
    std::unique_ptr<CollectorMenuView> panel;
};

TEST(CollectorMenuStatusLine, FirstMatchingRowWins) {
    struct Case {
        Phase phase;
        bool revoked, custodian, portal, firm;
        const char* line;
    };
    const Case cases[] = {
        {Phase::awaitingScope, true, true, true, true, "Not collecting"},
        {Phase::notEnrolled, false, false, false, false, "Not collecting"},
        {Phase::collecting, true, true, false, false, "Revoked by the firm"},
        {Phase::collecting, false, true, true, false, "Paused on this computer and from your portal"},
        {Phase::collecting, false, true, false, true, "Paused on this computer"},
        {Phase::collecting, false, false, true, true, "Paused from your portal"},
        {Phase::collecting, false, false, false, true, "Paused by the firm"},
        {Phase::collecting, false, false, false, false, "Collecting"},
        // The agent's wipe done: the phase itself says revoked.
        {Phase::revoked, false, false, false, false, "Revoked by the firm"},
    };
    for (const Case& c : cases) {
        PauseFlags flags;
        flags.revoked = c.revoked;
        flags.custodianPaused = c.custodian;
        flags.portalPaused = c.portal;
        flags.firmPaused = c.firm;
        EXPECT_EQ(CollectorMenuView::statusLine(c.phase, flags).toStdString(), c.line);
    }
    // Nothing runs: never "Collecting".
    EXPECT_EQ(CollectorMenuView::statusLine(Phase::collecting, PauseFlags{}, false).toStdString(), "Not running");
}

TEST_F(CollectorViewsTest, EnrollViewButtonFollowsTheLinkAndThePhase) {
    open();
    EXPECT_EQ(text("statusLine"), "Not collecting");
    EXPECT_TRUE(shown("connectButton"));
    EXPECT_FALSE(shown("tabPicker"));
    EXPECT_FALSE(shown("messageLine"));
    auto* connect = find<QPushButton>("connectButton");
    EXPECT_EQ(connect->text(), "Connect this computer");
    EXPECT_FALSE(connect->isEnabled());
    auto* field = find<QLineEdit>("linkField");
    EXPECT_EQ(field->placeholderText(), QString::fromUtf8("https://\u2026#t=xzr_\u2026"));
    field->setText("   ");
    Q_EMIT field->textEdited("   ");
    EXPECT_EQ(model->pastedLink(), "   ");
    EXPECT_TRUE(connect->isEnabled());

    // A connect that fails shows its message under the view.
    server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
        throw CollectorClientError::invalidEnrollmentLink();
    };
    connect->click();
    EXPECT_TRUE(shown("messageLine"));
    EXPECT_EQ(text("messageLine"), QString::fromUtf8("Paste the whole link from the firm's message. It ends with #t=xzr_\u2026"));
}

TEST_F(CollectorViewsTest, WhileEnrollingTheButtonReadsConnectingAndIsDisabled) {
    std::vector<std::function<void()>> held;
    auto s = services();
    s.runner = [&held](std::function<void()> work, std::function<void()> then) {
        held.push_back([work, then] {
            work();
            then();
        });
    };
    model = std::make_unique<CollectorModel>(std::move(s));
    // The first read of the secret store, which the runner does.
    for (auto& next : std::exchange(held, {})) next();
    panel = std::make_unique<CollectorMenuView>(*model, updater);
    panel->show();
    model->setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    find<QPushButton>("connectButton")->click();
    EXPECT_EQ(model->phase(), Phase::enrolling);
    EXPECT_EQ(find<QPushButton>("connectButton")->text(), QString::fromUtf8("Connecting\u2026"));
    EXPECT_FALSE(find<QPushButton>("connectButton")->isEnabled());
    EXPECT_EQ(server->baseURLs.size(), 1u);
}

TEST_F(CollectorViewsTest, ScopeViewFetchesWhenShownAndListsTheScope) {
    enrollIdentity();
    // A holding that names no case.
    setMeta("holding", R"({"kind":"legal_hold","case_id":null,"custodian_id":null,"subject_id":null})");
    const auto working = server->fetchScope;
    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(503, std::nullopt); };
    open();
    EXPECT_EQ(log->count("fetchScope"), 1);
    EXPECT_TRUE(shown("fetchingText"));
    EXPECT_EQ(text("fetchingText"), QString::fromUtf8("Fetching the firm's scope\u2026"));
    EXPECT_TRUE(shown("tryAgainButton"));
    EXPECT_FALSE(shown("acceptButton"));

    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(7, sampleScope);
        return answer;
    };
    find<QPushButton>("tryAgainButton")->click();
    QApplication::processEvents();
    EXPECT_FALSE(shown("fetchingText"));
    EXPECT_EQ(text("scopeHeading"), "The firm asks to collect from this computer:");
    const auto lines = panel->findChildren<QLabel*>("scopeLine");
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0]->text().endsWith("Files in ~/Documents"));
    EXPECT_TRUE(find<QPushButton>("acceptButton")->isEnabled());
    EXPECT_EQ(find<QPushButton>("acceptButton")->text(), "Accept and start");

    // Showing the view again with a scope held fetches nothing.
    panel->hide();
    panel->show();
    QApplication::processEvents();
    EXPECT_EQ(log->count("fetchScope"), 2);

    find<QPushButton>("acceptButton")->click();
    QApplication::processEvents();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_TRUE(shown("tabPicker"));
    EXPECT_TRUE(shown("pauseButton"));
    EXPECT_EQ(text("statusLine"), "Collecting");
}

TEST_F(CollectorViewsTest, StatusViewShowsTiersAgentControlsAndPause) {
    acceptedAndCollecting();
    EXPECT_EQ(count(0, 0), "T1, Waiting: 0");
    EXPECT_EQ(count(2, 1), "T3, Size: 0 bytes");
    EXPECT_FALSE(shown("startAgentButton"));  // the fake agent runs after acceptance

    struct Case {
        AgentService::State state;
        bool start;
        bool note;
        const char* statusLine;
    };
    // With the agent's program gone (the package removed) nothing can be
    // started: the note asks for a reinstall, and no Start is offered.
    for (const Case& c : {Case{AgentService::State::running, false, false, "Collecting"},
                          Case{AgentService::State::notFound, false, true, "Not running"},
                          Case{AgentService::State::notRegistered, true, true, "Not running"},
                          Case{AgentService::State::stopped, true, true, "Not running"}}) {
        agent->current = c.state;
        model->refresh();
        EXPECT_EQ(shown("startAgentButton"), c.start) << orvo::text(c.state);
        EXPECT_EQ(shown("agentNote"), c.note) << orvo::text(c.state);
        EXPECT_EQ(text("statusLine"), c.statusLine) << orvo::text(c.state);
        if (c.state == AgentService::State::notFound) {
            EXPECT_EQ(text("agentNote"),
                      "The background collector is missing from this computer. Reinstall ORVO Collector.");
        }
    }
    EXPECT_EQ(panel->findChild<QWidget*>("openLoginItemsButton"), nullptr);
    agent->failRegister = true;
    find<QPushButton>("startAgentButton")->click();
    EXPECT_EQ(text("messageLine"),
              "The background collector could not start on this computer. Try again, or log out and back in.");
    EXPECT_EQ(text("agentNote"), "The background collector could not start (refused), so nothing is collected.");
    agent->failRegister = false;
    find<QPushButton>("startAgentButton")->click();
    EXPECT_FALSE(shown("startAgentButton"));

    auto* pause = find<QPushButton>("pauseButton");
    EXPECT_EQ(pause->text(), "Pause collection");
    pause->click();
    EXPECT_EQ(pause->text(), "Resume collection");
    EXPECT_EQ(text("statusLine"), "Paused on this computer");
    EXPECT_TRUE(pause->isEnabled());
    setMeta("revoked", "1");
    model->refresh();
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_EQ(pause->text(), "Resume collection");
    EXPECT_EQ(text("statusLine"), "Revoked by the firm");
}

// Each item once, by its latest entry, as the line below counts them: the
// same files walked twice are 2 items sent, not 4 entries "collected"; the
// tiers count the items waiting, which sum to the line's.
TEST_F(CollectorViewsTest, TheTierTableCountsTheItemsTheLineBelowCounts) {
    acceptedAndCollecting();
    walkTwice(*this);
    model->refresh();
    EXPECT_EQ(count(0, 0), "T1, Waiting: 0");
    EXPECT_EQ(count(1, 0), "T2, Waiting: 1");
    EXPECT_EQ(count(1, 1), "T2, Size: 10 bytes");
    EXPECT_EQ(count(2, 0), "T3, Waiting: 0");
    EXPECT_EQ(text("itemsLine"), "Sent to the firm: 2 items. Waiting in all: 1 item. Held back: 1 item.");
    EXPECT_EQ(countColour(1, 0), paletteColor(Palette::primaryText));
}

TEST_F(CollectorViewsTest, TabsSwapOnlyTheContentUnderThePicker) {
    probe->values["full_disk"] = PermissionStatus::granted;
    writeFile(base() + "/query-log.jsonl", "");
    acceptedAndCollecting();
    find<QPushButton>("tabPermissions")->click();
    EXPECT_FALSE(shown("pauseButton"));
    EXPECT_TRUE(shown("permission_full_disk"));
    auto* fullDisk = panel->findChild<QWidget*>("permission_full_disk");
    EXPECT_EQ(fullDisk->findChild<QPushButton*>("openButton"), nullptr);
    EXPECT_EQ(fullDisk->findChild<QLabel*>("statusIcon")->accessibleName(), "Allowed");
    // Nothing of another system: no photos row on Linux, no settings links.
    EXPECT_EQ(panel->findChild<QWidget*>("permission_photos"), nullptr);
    // ~/Documents is not in this home: not found, as status says; no folder
    // to open and nobody to ask for it.
    auto* documents = panel->findChild<QWidget*>("permission_folder:~/Documents");
    ASSERT_NE(documents, nullptr);
    EXPECT_EQ(documents->findChild<QLabel*>("statusIcon")->accessibleName(), "Not found on this computer");
    EXPECT_EQ(documents->accessibleName(), "~/Documents: Not found on this computer");
    EXPECT_EQ(documents->findChild<QPushButton*>("openButton"), nullptr);
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(panel.get())) continue;
        EXPECT_FALSE(label->text().contains("cannot read")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("whoever manages")) << label->text().toStdString();
    }
    EXPECT_EQ(text("permissionsNote"), "The collector reads only with your account's rights.");
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        for (const char* word : {"System Settings", "Full Disk Access", "Login Items", "Mac"})
            EXPECT_FALSE(label->text().contains(word)) << label->text().toStdString();
    }
    std::filesystem::create_directories(home.path() / "Documents");
    find<QPushButton>("checkAgainButton")->click();
    EXPECT_EQ(panel->findChild<QWidget*>("permission_folder:~/Documents")
                  ->findChild<QLabel*>("statusIcon")->accessibleName(), "Allowed");

    find<QPushButton>("tabSearches")->click();
    EXPECT_EQ(text("searchCount"), "The firm has run no searches on this computer.");
    writeFile(base() + "/query-log.jsonl", R"({"at":"2026-01-01T00:00:00Z","event":"received","queryID":"q"})" "\n");
    model->refresh();
    EXPECT_EQ(text("searchCount"), "The firm has run 1 search on this computer.");
    std::string lines;
    for (int i = 0; i < 12; ++i)
        lines += R"({"at":"2026-01-01T00:00:00Z","event":"received","queryID":"q)" + std::to_string(i) + "\"}\n";
    writeFile(base() + "/query-log.jsonl", lines);
    model->refresh();
    EXPECT_EQ(text("searchCount"), "The firm has run 12 searches on this computer.");
    EXPECT_TRUE(shown("statusLine"));
    EXPECT_TRUE(shown("quitButton"));
}

TEST_F(CollectorViewsTest, SwitchingAppearanceRecoloursThePanel) {
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    open();
    EXPECT_TRUE(panel->styleSheet().contains("background: #faf7f2"));
    QLabel* status = find<QLabel>("statusLine");
    QApplication::setPalette(dark);
    QApplication::processEvents();
    EXPECT_TRUE(panel->styleSheet().contains("background: #18140f"));
    EXPECT_TRUE(panel->styleSheet().contains("#statusLine { color: #a79a85; }"));
    bool footnoteDark = false;
    for (QLabel* label : panel->findChildren<QLabel*>())
        footnoteDark |= label->text().startsWith("The link is used once") && label->styleSheet() == "color: #a79a85;";
    EXPECT_TRUE(footnoteDark);
    EXPECT_EQ(status->text(), "Not collecting");
    QApplication::setPalette(light);
    QApplication::processEvents();
    EXPECT_TRUE(panel->styleSheet().contains("background: #faf7f2"));
}

TEST_F(CollectorViewsTest, FooterUpdateCheckAndQuit) {
    open();
    EXPECT_FALSE(find<QPushButton>("checkForUpdatesButton")->isEnabled());
    EXPECT_EQ(find<QPushButton>("checkForUpdatesButton")->text(), QString::fromUtf8("Check for Updates\u2026"));
    EXPECT_EQ(find<QPushButton>("quitButton")->text(), "Quit Menu");
    EXPECT_EQ(find<QPushButton>("quitButton")->toolTip(),
              "Closes this menu. Collection keeps running in the background until you pause it.");
}

void pressKey(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    QApplication::sendEvent(widget, &release);
    QApplication::processEvents();
}

TEST_F(CollectorViewsTest, EnterSubmitsTheLinkAndTheFocusNeverRestsOnTheFooter) {
    open();
    auto* field = find<QLineEdit>("linkField");
    EXPECT_EQ(panel->focusWidget(), field);
    server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
        throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused");
    };
    field->setText("https://collector.test/collect#t=xzr_abcdef");
    Q_EMIT field->textEdited(field->text());
    pressKey(field, Qt::Key_Return);
    EXPECT_EQ(log->count("enroll"), 1);
    EXPECT_EQ(text("messageLine"),
              "Could not reach the firm's server at collector.test. Check your connection and try again.");
    // After the error the keyboard is back in the field, not on "Quit Menu".
    EXPECT_EQ(panel->focusWidget(), field);
    EXPECT_NE(panel->focusWidget(), find<QPushButton>("quitButton"));

    // The scope screen starts at what is asked; a Space there accepts nothing and quits nothing.
    server->enroll = [](const SecretText&, const CollectorSigner& key) { return enrollAnswer(key); };
    pressKey(field, Qt::Key_Return);
    ASSERT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(panel->focusWidget(), find<QLabel>("scopeHeading"));
    pressKey(panel->focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(log->count("acknowledgeScope"), 0);
}

void pressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(widget, &release);
    QApplication::processEvents();
}

// The counts table is one stop of the Tab chain: Tab and Shift+Tab leave it
// (a table that moved from cell to cell with them would hold the keyboard for
// good), the arrow keys move from cell to cell inside it.
TEST_F(CollectorViewsTest, TabLeavesTheCountsTableAndArrowsMoveInsideIt) {
    acceptedAndCollecting();
    auto* table = find<QTableWidget>("tierCounts");
    auto* pause = find<QPushButton>("pauseButton");
    table->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(panel->focusWidget(), table);
    pressKey(table, Qt::Key_Right);
    pressKey(table, Qt::Key_Down);
    EXPECT_EQ(panel->focusWidget(), table);
    EXPECT_EQ(table->currentRow(), 1);
    EXPECT_EQ(table->currentColumn(), 1);

    std::vector<QString> path;
    for (int i = 0; i < 20 && panel->focusWidget() != pause; ++i) {
        pressKey(panel->focusWidget(), Qt::Key_Tab);
        path.push_back(panel->focusWidget()->objectName());
    }
    EXPECT_EQ(panel->focusWidget(), pause) << QStringList(path.begin(), path.end()).join(", ").toStdString();

    table->setFocus(Qt::TabFocusReason);
    pressKey(table, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(panel->focusWidget(), table);
    EXPECT_EQ(panel->focusWidget(), find<QPushButton>("tabStatus"));
}

// Return and Enter press the focused button, as Space does, on every screen.
TEST_F(CollectorViewsTest, ReturnAndEnterPressTheFocusedButton) {
    struct Case {
        const char* button;
        int key;
        std::function<bool()> pressed;
    };
    defaultServer = "";
    open();
    model->setPastedLink("https://firm.example/collect#t=xzr_abcdef");
    model->enroll();
    QApplication::processEvents();
    const Case hostCases[] = {
        {"cancelHostButton", Qt::Key_Enter, [this] { return !model->hostToConfirm(); }},
        {"connectButton", Qt::Key_Return, [this] { return model->hostToConfirm().has_value(); }},
        {"confirmHostButton", Qt::Key_Return, [this] { return model->phase() == Phase::awaitingScope; }},
        {"acceptButton", Qt::Key_Enter, [this] { return model->phase() == Phase::collecting; }},
        {"tabPermissions", Qt::Key_Return, [this] { return panel->tab() == CollectorMenuView::Tab::permissions; }},
        {"tabStatus", Qt::Key_Enter, [this] { return panel->tab() == CollectorMenuView::Tab::status; }},
        {"pauseButton", Qt::Key_Return, [this] { return model->flags().custodianPaused; }},
        {"pauseButton", Qt::Key_Enter, [this] { return !model->flags().custodianPaused; }},
    };
    for (const Case& c : hostCases) {
        SCOPED_TRACE(c.button);
        auto* button = find<QPushButton>(c.button);
        ASSERT_TRUE(button && button->isVisibleTo(panel.get()) && button->isEnabled());
        button->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(panel->focusWidget(), button);
        EXPECT_FALSE(c.pressed());
        pressKey(button, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_TRUE(c.pressed());
    }
}

TEST_F(CollectorViewsTest, TheLinksHostIsShownAndConfirmedBeforeAnythingIsSent) {
    defaultServer = "";
    open();
    auto* field = find<QLineEdit>("linkField");
    field->setText("https://firm.example/collect#t=xzr_abcdef");
    Q_EMIT field->textEdited(field->text());
    pressKey(field, Qt::Key_Return);
    EXPECT_TRUE(shown("confirmHost"));
    EXPECT_EQ(text("confirmHostText"), "Connect to firm.example?");
    EXPECT_TRUE(server->baseURLs.empty());
    EXPECT_EQ(panel->focusWidget(), find<QPushButton>("confirmHostButton"));
    find<QPushButton>("cancelHostButton")->click();
    EXPECT_FALSE(shown("confirmHost"));
    EXPECT_TRUE(server->baseURLs.empty());

    pressKey(field, Qt::Key_Return);
    find<QPushButton>("confirmHostButton")->click();
    ASSERT_FALSE(server->baseURLs.empty());
    for (const std::string& url : server->baseURLs) EXPECT_EQ(url, "https://firm.example/collector/v1");
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
}

TEST_F(CollectorViewsTest, QuitMenuClosesTheMenuAndLeavesTheApplicationRunning) {
    open();
    bool quit = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quit] { quit = true; });
    find<QPushButton>("quitButton")->click();
    QApplication::processEvents();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(quit);
}

TEST_F(CollectorViewsTest, CountsAndStatesRefreshWhileThePanelIsOpen) {
    acceptedAndCollecting();
    EXPECT_EQ(count(0, 0), "T1, Waiting: 0");
    // A collector at work holds the state folder's lock (here this process does).
    auto taken = CollectorLock::acquire(base());
    ASSERT_TRUE(std::holds_alternative<CollectorLock>(taken));
    std::optional<CollectorLock> lock(std::move(std::get<CollectorLock>(taken)));
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        SourceOutput out;
        out.entries.push_back(ManifestEntry({.entryId = "e1", .observation = "present", .source = {"file", "fs"},
                                             .locator = "/home/v/e1", .size = 10, .sha256 = std::string(64, 'a'),
                                             .tier = Tier::T1}));
        store.recordSource("w1", "files", out, "t");
        store.transition("e1", EntryState::declared, std::nullopt, "m", 0, "t");
        store.transition("e1", EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t");
        store.close();
    }
    // Paused in a terminal: it shows without reopening.
    setMeta("custodian_paused", "1");
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("statusLine") == "Paused on this computer";
    }));
    setMeta("custodian_paused", std::nullopt);
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("statusLine") == "Collecting";
    }));
    EXPECT_EQ(find<QPushButton>("pauseButton")->text(), "Pause collection");

    // The pass that verified the item is still open; its end shows as it comes.
    EXPECT_EQ(text("passLine"), "A pass is running now.");
    {
        CollectorStore store(queuePath());
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.close();
    }
    // Walked, not yet sent: the agent still sends it. The item it verified
    // counts once the walk completed.
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("itemsLine") == "Sent to the firm: 1 item. Waiting in all: 0 items. Held back: 0 items." &&
               text("passLine").startsWith("Last walk finished ") &&
               text("passLine").endsWith("; its items are still being sent. Next pass soon.");
    }));
    {
        CollectorStore store(queuePath());
        store.requestFreeze("w1", "2026-03-04T05:07:00Z");
        store.close();
    }
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("passLine").startsWith("Last pass finished ") && text("passLine").endsWith("Next pass soon.");
    }));
    {
        CollectorStore store(queuePath());
        store.beginWalk("w2", "full", std::nullopt, "2026-03-04T06:00:00Z");
        store.close();
    }
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("passLine") == "A pass is running now.";
    }));
    // Its run ended without finishing the walk (killed): no pass runs any more.
    lock.reset();
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("passLine") ==
               "The last pass stopped before its walk finished; the next pass walks again. Next pass soon.";
    }));
}

// While a run started at the terminal collects, the panel says so and offers
// no Start; the lines the last pass printed at the terminal are shown too.
TEST_F(CollectorViewsTest, AOneShotRunShowsAsSuchWithTheLeftOutLines) {
    acceptedAndCollecting();
    EXPECT_FALSE(shown("leftOut"));
    {
        const ManifestEntry missing({.entryId = "e1", .observation = "present", .source = {"file", "fs"},
                                     .locator = "/home/v/Projects", .record = JCS::parseText(R"({"error":"ENOENT"})"),
                                     .flags = {EntryFlag::refused}});
        const ManifestEntry link({.entryId = "e2", .observation = "present", .source = {"file", "fs"},
                                  .locator = "/home/v/<b>link</b>", .flags = {EntryFlag::symlink}});
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
        store.recordSource("w1", "files", {{missing, link}, {}}, "2026-03-04T05:00:01Z");
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.close();
    }
    agent->current = AgentService::State::stopped;
    {
        auto lock = CollectorLock::acquire(base());
        ASSERT_TRUE(std::holds_alternative<CollectorLock>(lock));
        model->refresh();
        QApplication::processEvents();
        EXPECT_FALSE(shown("startAgentButton"));
        EXPECT_TRUE(shown("agentNote"));
        EXPECT_EQ(text("agentNote"), "A collection run started from the terminal is in progress on this computer. "
                                     "The background collector can be started when it ends.");
        EXPECT_EQ(text("statusLine"), "Collecting");
        EXPECT_TRUE(shown("leftOut"));
        EXPECT_EQ(text("leftOut"), "Left out, links (their targets are not followed): /home/v/<b>link</b>.\n"
                                   "Left out, not found on this computer: /home/v/Projects.");
        EXPECT_EQ(find<QLabel>("leftOut")->textFormat(), Qt::PlainText);
    }
    model->refresh();
    QApplication::processEvents();
    EXPECT_TRUE(shown("startAgentButton"));
    EXPECT_EQ(text("agentNote"), "The background collector is not running, so nothing is collected.");
    EXPECT_EQ(text("statusLine"), "Not running");
}

TEST_F(CollectorViewsTest, RevokedIsShownWithAWayToEnrollAgain) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    setMeta("revoked", "1");
    open();
    EXPECT_EQ(text("statusLine"), "Revoked by the firm");
    EXPECT_TRUE(shown("revokedNote"));
    EXPECT_TRUE(shown("linkField"));
    EXPECT_FALSE(shown("tabPicker"));
}

TEST_F(CollectorViewsTest, ARevocationWhileNoAgentRunsShowsWhenThePanelOpens) {
    acceptedAndCollecting();
    panel->hide();
    agent->current = AgentService::State::stopped;
    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(401, "device_revoked"); };
    panel->show();
    QApplication::processEvents();
    EXPECT_EQ(text("statusLine"), "Revoked by the firm");
    EXPECT_TRUE(shown("revokedNote"));
    EXPECT_FALSE(shown("tabPicker"));
}

TEST_F(CollectorViewsTest, TheScopeMarksAKindWithNoStoreOnThisComputer) {
    enrollIdentity();
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(7, R"({"sources":[{"provider":"contacts"},{"provider":"apple_mail"}]})");
        return answer;
    };
    open();
    const auto lines = panel->findChildren<QLabel*>("scopeLine");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0]->text(),
              QString::fromUtf8("\u2022  Your mail messages and their attachments (not found on this computer)"));
    EXPECT_EQ(lines[1]->text(), QString::fromUtf8("\u2022  Your Contacts (not found on this computer)"));
    EXPECT_TRUE(find<QPushButton>("acceptButton")->isEnabled());
}

TEST_F(CollectorViewsTest, TheScopeCanBeDeclinedAndNamesItsCase) {
    enrollIdentity();
    setMeta("holding", R"({"kind":"legal_hold","case_id":"Smith v. Jones","custodian_id":null,"subject_id":null})");
    open();
    EXPECT_EQ(text("scopeHeading"), "For case Smith v. Jones, the firm asks to collect from this computer:");
    for (QLabel* line : panel->findChildren<QLabel*>("scopeLine")) EXPECT_FALSE(line->text().contains(QChar(0x2713)));
    find<QPushButton>("declineButton")->click();
    EXPECT_EQ(log->count("acknowledgeScope"), 0);
    EXPECT_TRUE(text("messageLine").startsWith("You declined the firm's scope. Nothing is collected."));
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
}

// The agent's words while it waits for a locked keyring, as it records them.
const std::string keyringWaitWords =
    "this computer's credential could not be read (the keyring is locked); the background collector waits and goes "
    "on once the keyring is unlocked";

// Accepted at the terminal and collected by an agent started there (no
// agent.json): the panel says what the queue and the agent say, never offers
// the scope with Decline, and says "nothing is collected" only when no agent runs.
TEST_F(CollectorViewsTest, AScopeAcceptedAtTheTerminalShowsWhatTheAgentDoes) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    struct Case {
        const char* name;
        AgentService::State state;
        bool paused;
        bool waiting;
        const char* statusLine;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"collecting", AgentService::State::running, false, false, "Collecting", std::nullopt},
        {"paused", AgentService::State::running, true, false, "Paused on this computer", std::nullopt},
        {"waiting", AgentService::State::running, false, true, "Running, waiting",
         "The background collector is waiting: " + keyringWaitWords + "."},
        {"not running", AgentService::State::stopped, false, false, "Not running",
         "The background collector is not running, so nothing is collected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setMeta("custodian_paused", c.paused ? std::optional<std::string>("1") : std::nullopt);
        agent->current = c.state;
        std::optional<std::variant<CollectorLock, CollectorLock::HeldBy>> lock;
        if (c.waiting) {
            // This process holds the lock as the waiting agent does.
            lock.emplace(CollectorLock::acquire(base()));
            ASSERT_TRUE(std::holds_alternative<CollectorLock>(*lock));
            AgentStateRecord{AgentStateRecord::State::waiting, ::getpid(), keyringWaitWords}.save(base());
        }
        open();
        EXPECT_EQ(model->phase(), Phase::collecting);
        EXPECT_EQ(text("statusLine"), c.statusLine);
        EXPECT_TRUE(shown("tabPicker"));
        EXPECT_FALSE(shown("declineButton"));
        EXPECT_FALSE(shown("acceptButton"));
        EXPECT_FALSE(shown("messageLine"));
        EXPECT_EQ(shown("agentNote"), c.note.has_value());
        if (c.note) {
            EXPECT_EQ(text("agentNote").toStdString(), *c.note);
        }
        panel.reset();
        std::filesystem::remove(base() + "/" + AgentStateRecord::fileName);
    }
}

// While the agent waits for a locked keyring, the panel says one thing: the
// agent runs and waits, in its own words, and goes on once the keyring is
// unlocked; no credential alert asks to "try again" under it. Pause and
// resume work while it waits. With no
// agent running, what cannot be read is said as before.
TEST_F(CollectorViewsTest, WhileTheAgentWaitsForTheKeyringThePanelSaysSo) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    auto keyring = std::make_shared<LockableSecretStore>(secrets);
    keyring->locked = true;
    auto s = services();
    s.secrets = keyring;
    agent->current = AgentService::State::running;
    std::optional<std::variant<CollectorLock, CollectorLock::HeldBy>> lock;
    lock.emplace(CollectorLock::acquire(base()));
    ASSERT_TRUE(std::holds_alternative<CollectorLock>(*lock));
    AgentStateRecord{AgentStateRecord::State::waiting, ::getpid(), keyringWaitWords}.save(base());
    model = std::make_unique<CollectorModel>(std::move(s));
    panel = std::make_unique<CollectorMenuView>(*model, updater);
    panel->show();
    QApplication::processEvents();
    EXPECT_EQ(model->phase(), Phase::credentialUnreadable);
    EXPECT_EQ(text("statusLine"), "Running, waiting");
    EXPECT_TRUE(shown("tabPicker"));
    EXPECT_TRUE(shown("agentNote"));
    EXPECT_EQ(text("agentNote").toStdString(), "The background collector is waiting: " + keyringWaitWords + ".");
    EXPECT_FALSE(text("passLine").contains("Next pass"));
    EXPECT_FALSE(shown("messageLine"));
    EXPECT_FALSE(shown("linkField"));

    // The pause is the custodian's flag: set now, and signed for the firm
    // once a collector reads the identity again.
    find<QPushButton>("pauseButton")->click();
    EXPECT_EQ(text("messageLine"), "Collection is paused on this computer; the firm will be told when it next connects.");
    EXPECT_TRUE(model->flags().custodianPaused);
    model->setMessage(std::nullopt);
    model->togglePause(false);
    EXPECT_FALSE(model->flags().custodianPaused);
    EXPECT_FALSE(shown("messageLine"));

    // The agent gone: nothing runs, and what cannot be read is the panel's to say.
    lock.reset();
    agent->current = AgentService::State::stopped;
    model->refresh();
    EXPECT_EQ(text("statusLine"), "Not collecting");
    EXPECT_FALSE(shown("tabPicker"));
    EXPECT_TRUE(shown("messageLine"));
    EXPECT_TRUE(text("messageLine").startsWith("This computer's enrollment is stored but its credential could not be "
                                               "read (the keyring is locked)"));
}

TEST_F(CollectorViewsTest, AssistiveTechnologySeesNamesTabsAndATableOfCountsWithHeaders) {
    acceptedAndCollecting();
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(find<QPushButton>("tabStatus"));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->role(), QAccessible::PageTab);
    EXPECT_TRUE(tab->state().selected);
    EXPECT_EQ(tab->text(QAccessible::Name), "Status");
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(find<QWidget>("tabPicker"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::PageTabList);
    // The counts are a table of three tiers by the items waiting and their size, with a header
    // cell for each row and column.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(find<QWidget>("tierCounts"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->role(), QAccessible::Table);
    EXPECT_EQ(table->text(QAccessible::Name), "Items waiting by tier");
    ASSERT_NE(table->tableInterface(), nullptr);
    EXPECT_EQ(table->tableInterface()->rowCount(), 3);
    EXPECT_EQ(table->tableInterface()->columnCount(), 2);
    EXPECT_EQ(count(0, 0), "T1, Waiting: 0");
    EXPECT_EQ(count(1, 1), "T2, Size: 0 bytes");
    EXPECT_EQ(count(2, 0), "T3, Waiting: 0");
}

TEST_F(CollectorViewsTest, OnAShortScreenTheContentScrollsInsteadOfOverlapping) {
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(
            3, R"({"version":3,"sources":[{"provider":"fs","roots":["~/a","~/b","~/c","~/d","~/e","~/f","~/g"]}]})");
        return answer;
    };
    acceptedAndCollecting();
    panel->setHeightLimit(440);
    find<QPushButton>("tabPermissions")->click();
    QApplication::processEvents();
    EXPECT_LE(panel->height(), 440);
    auto* scroll = find<QWidget>("phaseScroll");
    EXPECT_TRUE(static_cast<QScrollArea*>(scroll)->verticalScrollBar()->isVisibleTo(panel.get()));
    // Rows lie one below the other.
    int bottom = -1;
    for (const char* root : {"~/a", "~/b", "~/c", "~/d"}) {
        auto* row = panel->findChild<QWidget*>(QString("permission_folder:") + root);
        ASSERT_NE(row, nullptr) << root;
        const QRect area(row->mapTo(panel->findChild<QWidget*>("phaseContent"), QPoint(0, 0)), row->size());
        EXPECT_GE(area.top(), bottom) << root;
        bottom = area.bottom();
    }
}

// Placed low on its screen, the panel that grows (a message, left-out lines)
// moves up to stay inside the screen's available area: its footer's buttons
// are never pushed off the screen.
TEST_F(CollectorViewsTest, ThePanelThatGrowsStaysInsideTheScreen) {
    acceptedAndCollecting();
    const QRect available = panel->screen()->availableGeometry();
    ASSERT_TRUE(available.contains(panel->frameGeometry()));
    // Its bottom at the screen's bottom edge.
    panel->move(available.left() + 40, available.bottom() + 1 - panel->frameGeometry().height());
    QApplication::processEvents();
    const int before = panel->frameGeometry().height();
    model->setMessage("Collection is paused on this computer until you resume it. Pausing does not pause any duty "
                      "to preserve these items.");
    QApplication::processEvents();
    ASSERT_GT(panel->frameGeometry().height(), before);
    EXPECT_TRUE(available.contains(panel->frameGeometry()))
        << panel->frameGeometry().y() << "+" << panel->frameGeometry().height() << " in " << available.height();
    for (const char* name : {"checkForUpdatesButton", "quitButton"}) {
        auto* button = find<QPushButton>(name);
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(available.contains(onScreen)) << name;
    }
}

TEST_F(CollectorViewsTest, TheNextPassFollowsTheRunningAgentsInterval) {
    acceptedAndCollecting();
    // The last pass ended ten minutes ago, with its freeze request two hours
    // after its walk (a pass that sent slowly, or resumed); the agent waits an
    // hour between passes, from the pass's end.
    const QDateTime last = QDateTime::currentDateTimeUtc().addSecs(-600);
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.completeWalk("w1", last.addSecs(-7200).toString(Qt::ISODate).toStdString());
        store.requestFreeze("w1", last.toString(Qt::ISODate).toStdString());
        store.close();
    }
    agent->interval = 3600;
    model->refresh();
    const QString finished = QLocale().toString(last.toLocalTime(), QLocale::ShortFormat);
    const QString next = QLocale().toString(last.addSecs(3600).toLocalTime().time(), QLocale::ShortFormat);
    EXPECT_EQ(text("passLine"), "Last pass finished " + finished + ". Next pass about " + next + ".");
    // An agent that passes every five minutes is due already.
    agent->interval = 300;
    model->refresh();
    EXPECT_EQ(text("passLine"), "Last pass finished " + finished + ". Next pass soon.");
    // No agent runs: no next pass is promised.
    agent->current = AgentService::State::stopped;
    model->refresh();
    EXPECT_EQ(text("passLine"), "Last pass finished " + finished + ".");
}

// A walk whose sending was cut short (a kill, a stop) is not said finished.
TEST_F(CollectorViewsTest, AWalkNotYetSentIsNeverSaidFinished) {
    acceptedAndCollecting();
    const QDateTime last = QDateTime::currentDateTimeUtc().addSecs(-600);
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.completeWalk("w1", last.toString(Qt::ISODate).toStdString());
        store.close();
    }
    agent->current = AgentService::State::stopped;
    model->refresh();
    const QString finished = QLocale().toString(last.toLocalTime(), QLocale::ShortFormat);
    EXPECT_EQ(text("passLine"), "Last walk finished " + finished +
                                    "; sending stopped before the end (the next pass sends the rest).");
}

TEST_F(CollectorViewsTest, TheMessageLineIsAnAlertShownAfreshForEachMessage) {
    open();
    auto* line = find<QLabel>("messageLine");
    QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(line);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_FALSE(line->isVisible());
    // Each change of the line's visibility is what a screen reader hears.
    struct Watcher : QObject {
        int shows = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show) ++shows;
            return false;
        }
    } watcher;
    line->installEventFilter(&watcher);
    model->setMessage("The first problem.");
    EXPECT_EQ(alert->text(QAccessible::Name), "The first problem.");
    EXPECT_EQ(watcher.shows, 1);
    model->setMessage("The second problem.");
    EXPECT_EQ(alert->text(QAccessible::Name), "The second problem.");
    EXPECT_EQ(watcher.shows, 2);
    model->refresh();  // the same message: not announced again
    EXPECT_EQ(watcher.shows, 2);
    line->removeEventFilter(&watcher);
}

// A new scope the running agent met (started at the terminal) is shown with
// Accept and Decline; the header says collection waits for it, with its
// version, and no next pass is promised. Accepted, the panel collects again.
TEST_F(CollectorViewsTest, ANewScopeThatWaitsIsShownAndTheHeaderSaysCollectionWaits) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    agent->current = AgentService::State::running;
    const ScopeBlock next = scopeBlock(4, R"({"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop"]}]})");
    server->fetchScope = [next] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, sampleScope);
        answer.pending = next;
        return answer;
    };
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({4, next.digest});
        store.close();
    }
    open();
    EXPECT_EQ(text("statusLine"), "Collection waits for you to accept the firm's new scope (version 4)");
    EXPECT_TRUE(shown("newScopeNote"));
    EXPECT_TRUE(shown("declineButton"));
    EXPECT_TRUE(shown("acceptButton"));
    EXPECT_EQ(find<QPushButton>("acceptButton")->text(), "Accept");
    const auto lines = panel->findChildren<QLabel*>("scopeLine");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1]->text().endsWith("Files in ~/Desktop"));
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (label->isVisibleTo(panel.get())) {
            EXPECT_FALSE(label->text().contains("Next pass")) << label->text().toStdString();
        }
    }
    find<QPushButton>("declineButton")->click();
    EXPECT_TRUE(text("messageLine").startsWith("You declined the firm's new scope. Nothing more is collected"));
    EXPECT_TRUE(shown("acceptButton"));

    find<QPushButton>("acceptButton")->click();
    QApplication::processEvents();
    EXPECT_EQ(text("statusLine"), "Collecting");
    EXPECT_TRUE(shown("pauseButton"));
    EXPECT_FALSE(shown("messageLine"));
    EXPECT_EQ(agent->registrations, 0);
}

// The firm asks again for the scope accepted before, while the agent runs
// (and after its restart, waiting): the panel shows it with Accept and
// Decline, worded as asked again, never "Collecting" or "new"; a decline is
// still said after reopening; Accept acknowledges it and collection goes on.
TEST_F(CollectorViewsTest, TheAcceptedScopeAskedForAgainIsShownWithAcceptAndNeverAsCollecting) {
    enrollIdentity();
    ScopeBlock again = scopeBlock(3, sampleScope);
    again.requiresAck = true;
    setAcceptedDigest(again.digest);
    server->fetchScope = [again] {
        ScopeStateResponse answer;
        answer.effective = again;
        return answer;
    };
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({3, again.digest});
        store.close();
    }
    agent->current = AgentService::State::running;
    // The restarted agent waits for the acceptance, in its own words.
    std::optional<std::variant<CollectorLock, CollectorLock::HeldBy>> lock;
    lock.emplace(CollectorLock::acquire(base()));
    ASSERT_TRUE(std::holds_alternative<CollectorLock>(*lock));
    AgentStateRecord{AgentStateRecord::State::waiting, ::getpid(),
                     "the firm's scope (version 3) waits for your acceptance"}
        .save(base());
    open();
    EXPECT_EQ(text("statusLine"), "Collection waits: the firm asks you again to accept its scope (version 3)");
    EXPECT_EQ(text("newScopeNote"), "The firm asks again for the scope you accepted before (version 3). Collection "
                                    "waits until you accept it again: no pass runs meanwhile.");
    EXPECT_TRUE(shown("declineButton"));
    EXPECT_TRUE(shown("acceptButton"));
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(panel.get())) continue;
        EXPECT_FALSE(label->text().contains("Collecting")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("new scope")) << label->text().toStdString();
    }
    find<QPushButton>("declineButton")->click();
    panel.reset();
    open();
    EXPECT_TRUE(shown("acceptButton"));
    EXPECT_TRUE(text("newScopeNote").contains("You declined this scope on ")) << text("newScopeNote").toStdString();
    EXPECT_TRUE(text("newScopeNote").endsWith("; it still waits for your answer."));
    // A kept time that does not read is left out.
    setMeta("scope_awaiting.declined_at", "not a time");
    model->refresh();
    EXPECT_TRUE(text("newScopeNote").endsWith(" You declined this scope; it still waits for your answer."))
        << text("newScopeNote").toStdString();

    lock.reset();
    std::filesystem::remove(base() + "/" + AgentStateRecord::fileName);
    find<QPushButton>("acceptButton")->click();
    QApplication::processEvents();
    EXPECT_EQ(log->count("acknowledgeScope"), 1);
    EXPECT_EQ(text("statusLine"), "Collecting");
    EXPECT_TRUE(shown("pauseButton"));
}

// While paused no pass runs: the panel says the next one is none, as status
// does, whether the agent runs or not.
TEST_F(CollectorViewsTest, WhilePausedTheNextPassIsNone) {
    acceptedAndCollecting();
    for (const AgentService::State state : {AgentService::State::running, AgentService::State::stopped}) {
        agent->current = state;
        setMeta("custodian_paused", "1");
        model->refresh();
        EXPECT_TRUE(text("passLine").endsWith(" Next pass: none while collection is paused."))
            << text("passLine").toStdString();
        setMeta("custodian_paused", std::nullopt);
        model->refresh();
        EXPECT_FALSE(text("passLine").contains("Next pass: none")) << text("passLine").toStdString();
    }
}

// Why the agent could not start, as the queue records it (the agent's own
// words: another copy of this collector's state collects as this device),
// is said once, verbatim, and the header never says "Collecting".
TEST_F(CollectorViewsTest, AReasonTheQueueRecordsForAFailedStartIsSaidOnceAndNeverCollecting) {
    acceptedAndCollecting();
    const std::string why = "another copy of this collector's state collects as this device (enroll this one anew "
                            "with a new link from the firm)";
    {
        CollectorStore store(queuePath());
        store.recordAgentStartFailure(why);
        store.close();
    }
    for (const AgentService::State state : {AgentService::State::stopped, AgentService::State::notRegistered}) {
        agent->current = state;
        model->refresh();
        QApplication::processEvents();
        EXPECT_EQ(text("statusLine"), "Not running");
        EXPECT_EQ(text("agentNote").toStdString(),
                  "The background collector could not start (" + why + "), so nothing is collected.");
        int saying = 0;
        for (const QLabel* label : panel->findChildren<QLabel*>())
            if (label->isVisibleTo(panel.get()) && label->text().contains(QString::fromStdString(why))) ++saying;
        EXPECT_EQ(saying, 1);
    }
}

// A broken settings file (as a copied or damaged state folder leaves it):
// Start writes it again from the queue and the agent starts.
TEST_F(CollectorViewsTest, StartMendsABrokenSettingsFileAndStarts) {
    acceptedAndCollecting();
    agent->current = AgentService::State::stopped;
    writeFile(base() + "/agent.json", "not json");
    model->refresh();
    find<QPushButton>("startAgentButton")->click();
    QApplication::processEvents();
    EXPECT_TRUE(AgentConfig::load(base()));
    EXPECT_EQ(text("statusLine"), "Collecting");
    EXPECT_FALSE(shown("messageLine"));
}

// A start whose agent ends at once says why once, in the note that follows
// the state (as status says it), beside the button that tries again; the
// message line answers the press without saying it again. The same after an
// acceptance whose agent did not start (the parameter).
class CollectorViewsStartTest : public CollectorViewsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CollectorViewsStartTest, AStartThatFailsSaysWhyOnce) {
    const bool afterAcceptance = GetParam();
    const std::string why =
        "it stopped at once with exit status 2: --server must be the https base URL of /collector/v1";
    if (afterAcceptance) {
        enrollIdentity();
        open();
        model->fetchScope();
        agent->startFails = why;
        model->acceptScope();
    } else {
        acceptedAndCollecting();
        agent->current = AgentService::State::stopped;
        agent->startFails = why;
        model->refresh();
        find<QPushButton>("startAgentButton")->click();
    }
    QApplication::processEvents();
    EXPECT_EQ(text("messageLine").toStdString(),
              afterAcceptance ? "Your acceptance was recorded, but the background collector could not start on this "
                                "computer; choose \"Start collecting in the background\" to try again."
                              : "The background collector could not start on this computer. Try again, or log out "
                                "and back in.");
    EXPECT_EQ(text("agentNote").toStdString(),
              "The background collector could not start (" + why + "), so nothing is collected.");
    EXPECT_TRUE(shown("agentNote"));
    EXPECT_TRUE(shown("startAgentButton"));
    int saying = 0;
    for (const QLabel* label : panel->findChildren<QLabel*>())
        if (label->isVisibleTo(panel.get()) && label->text().contains(QString::fromStdString(why))) ++saying;
    EXPECT_EQ(saying, 1);
}

INSTANTIATE_TEST_SUITE_P(StartedFromThePanelOrAfterTheAcceptance, CollectorViewsStartTest, ::testing::Bool());

// Paused here, then resumed at the terminal: the pause alert goes with the
// pause. While it shows, it lies above the footer, never over a button.
TEST_F(CollectorViewsTest, ThePauseAlertFollowsThePauseAndCoversNoButton) {
    acceptedAndCollecting();
    find<QPushButton>("pauseButton")->click();
    QApplication::processEvents();
    ASSERT_TRUE(shown("messageLine"));
    auto* line = find<QLabel>("messageLine");
    const QRect alert(line->mapTo(panel.get(), QPoint(0, 0)), line->size());
    EXPECT_GE(alert.height(), line->heightForWidth(line->width()));
    for (QPushButton* button : panel->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(panel.get())) continue;
        const QRect area(button->mapTo(panel.get(), QPoint(0, 0)), button->size());
        const QRect seen = area.intersected(find<QWidget>("phaseScroll")->geometry());
        if (button->parentWidget() && panel->findChild<QWidget*>("phaseContent")->isAncestorOf(button) && seen.isEmpty())
            continue;  // scrolled out of sight
        EXPECT_FALSE(alert.intersects(button->isAncestorOf(line) ? QRect() : (seen.isEmpty() ? area : seen)))
            << button->objectName().toStdString();
    }
    setMeta("custodian_paused", std::nullopt);
    EXPECT_TRUE(eventually([&] {
        QApplication::processEvents();
        return text("statusLine") == "Collecting" && !shown("messageLine");
    }));
    EXPECT_EQ(find<QPushButton>("pauseButton")->text(), "Pause collection");
}

// With no agent running on a short screen, the note that says so and its
// button are reachable: the panel takes the room the screen gives and the
// rest scrolls; the message line and the footer keep their own room.
TEST_F(CollectorViewsTest, OnAShortScreenTheNotRunningNoteAndItsButtonAreReachable) {
    acceptedAndCollecting();
    agent->current = AgentService::State::stopped;
    model->setMessage("Collection is paused on this computer until you resume it. Pausing does not pause any duty to "
                      "preserve these items.");
    for (const int limit : {440, 600}) {
        SCOPED_TRACE(limit);
        panel->setHeightLimit(limit);
        model->refresh();
        QApplication::processEvents();
        EXPECT_LE(panel->height(), limit);
        // The room is used: the panel is not left short while its content scrolls.
        auto* scroll = static_cast<QScrollArea*>(find<QWidget>("phaseScroll"));
        if (scroll->verticalScrollBar()->isVisibleTo(panel.get())) {
            EXPECT_GE(panel->height(), limit - 40);
        }
        // Every line of the message and the footer's buttons lie inside the
        // panel, the message below the content, never over it.
        auto* line = find<QLabel>("messageLine");
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        EXPECT_GE(panel->height(), panel->layout()->totalHeightForWidth(panel->width()));
        EXPECT_GE(line->geometry().top(), scroll->geometry().bottom());
        for (const char* name : {"messageLine", "checkForUpdatesButton", "quitButton"}) {
            auto* widget = find<QWidget>(name);
            EXPECT_TRUE(panel->rect().contains(QRect(widget->mapTo(panel.get(), QPoint(0, 0)), widget->size())))
                << name;
        }
        // The note and its button are reached by scrolling to them.
        for (const char* name : {"agentNote", "startAgentButton"}) {
            auto* widget = find<QWidget>(name);
            ASSERT_TRUE(widget->isVisibleTo(panel.get())) << name;
            scroll->ensureWidgetVisible(widget);
            QApplication::processEvents();
            const QRect area(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(area)) << name;
        }
    }
}

// At 800 by 480 with no agent running (a failed start said in the message
// line too), the note that says so and its Start button are seen whole as
// the panel opens, without scrolling.
TEST_F(CollectorViewsTest, OnASmallScreenTheNotRunningNoteAndStartAreSeenWithoutScrolling) {
    acceptedAndCollecting();
    walkTwice(*this);
    agent->current = AgentService::State::stopped;
    agent->startFails = "it stopped at once with exit status 2: --server must be the https base URL of /collector/v1";
    find<QPushButton>("startAgentButton")->click();
    panel->setHeightLimit(440);
    QApplication::processEvents();
    auto* scroll = static_cast<QScrollArea*>(find<QWidget>("phaseScroll"));
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    for (const char* name : {"agentNote", "startAgentButton"}) {
        auto* widget = find<QWidget>(name);
        ASSERT_TRUE(widget->isVisibleTo(panel.get())) << name;
        const QRect area(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(area)) << name;
    }
}

// Items the firm holds that the last walk did not list are said apart, by
// the reason the walk recorded, in the words status uses; no item is said
// gone, and none the walk did not list is counted as on this computer.
TEST_F(CollectorViewsTest, ItemsTheLastWalkDidNotListAreSaidApartNeverGone) {
    acceptedAndCollecting();
    walkTwice(*this);
    {
        CollectorStore store(queuePath());
        store.beginWalk("w3", "full", std::nullopt, "2026-01-02T00:00:00Z");
        SourceOutput out;
        out.entries = {ManifestEntry({.entryId = "w3-b", .observation = "present", .source = {"file", "fs"},
                                      .locator = "/home/v/b", .size = 10, .sha256 = std::string(64, 'b'),
                                      .tier = Tier::T1})};
        store.recordSource("w3", "files", out, "t");
        store.completeWalk("w3", "2026-01-02T00:06:07Z");
        store.forgetItemsNotListedBy("w3");
        store.close();
    }
    model->refresh();
    EXPECT_EQ(text("itemsLine"),
              "Sent to the firm: 1 item. Waiting in all: 0 items. Held back: 0 items.\n"
              "Also held by the firm, not listed by the last walk: 1 item (1 not found by the last walk).");
    for (const char* word : {"no longer", "deleted", "gone", "moved", "renamed"})
        EXPECT_FALSE(text("itemsLine").contains(word)) << word;
}

TEST_F(CollectorViewsTest, TheLinkFieldHasAnAccessibleName) {
    open();
    EXPECT_EQ(find<QLineEdit>("linkField")->accessibleName(), "Enrollment link");
}

}  // namespace
}  // namespace orvo::test
