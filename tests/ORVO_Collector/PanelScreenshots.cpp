// Renders the panel in each phase, in the light and the dark appearance, to PNG
// files in the folder given as the first argument. Run under a display server
// (scripts/panel-screenshots.sh starts one with Xvfb). With "--show SCENE" it
// shows that one scene's panel until it is ended (the accessibility test
// looks at it over AT-SPI); with "--tray SCENE" the panel is the tray's, as
// the application makes it, and opens when the tray icon is clicked.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "ORVO_Collector/CollectorTray.h"
#include "ORVO_Collector/CollectorViews.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "tests/ORVO_Collector/ModelFakes.h"

using namespace orvo;
using namespace orvo::test;

namespace {

// A dark palette for the second screenshot pass; its window colour 0x2B2B2B is one the palette
// test expects appearanceOfBackground to report as dark.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::ButtonText, Qt::white);
    return p;
}

// Holds the model at a phase: enrolling stays pending, the others finish.
struct Scene {
    // Both the screenshot's file name and the name matched against the scene argument of --show
    // and --tray.
    const char* name;
    // Runs after the panel is shown, with the scene's fresh fixture, model and panel, to drive
    // them into the phase.
    std::function<void(ModelFixture&, CollectorModel&, CollectorMenuView&)> setUp;
    // Scenes 04 and 05 pass an empty string here, so no server is set up before the pasted link's
    // host is weighed.
    std::string defaultServer = "https://collector.test/collector/v1";
    // Zero leaves the panel's height unlimited; only the screenshot loop passes this to
    // setHeightLimit, and the --show and --tray path ignores it.
    int heightLimit = 0;  // a short screen: 440 pixels, as on a 1024x440 display
};

// Brings a fresh fixture to the collecting phase: an enrolled identity, a refresh that reads it, a
// fetched scope, and that scope accepted.
void collecting(ModelFixture& f, CollectorModel& m) {
    f.enrollIdentity();
    m.refresh();
    m.fetchScope();
    m.acceptScope();
}

// The collector lock a scene holds as a run started at the terminal would,
// until its panel is grabbed.
std::optional<CollectorLock> heldLock;

// Each scene's keyring, which a scene may lock.
std::shared_ptr<LockableSecretStore> keyring;

// Enrolled and the scope accepted at the terminal (`orvo-collect --enroll -
// --ack-scope-digest …`), which writes no agent.json; an agent started there
// holds the lock.
void acceptedAtTheTerminal(ModelFixture& f) {
    f.enrollIdentity();
    // Records the digest of the version 3 sample scope as accepted, the same block a default fetch
    // returns in scenes that do not replace fetchScope.
    f.setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    f.agent->current = AgentService::State::running;
    // acquire returns a variant; if the lock cannot be taken, heldLock stays empty and the scene
    // goes on without a held lock.
    auto lock = CollectorLock::acquire(f.base());
    if (auto* taken = std::get_if<CollectorLock>(&lock)) heldLock.emplace(std::move(*taken));
}

// A finished pass that left items out, for the lines the status shows.
void passWithItemsLeftOut(ModelFixture& f) {
    // Builds one manifest entry whose id and locator are both the path; an error code such as
    // "EACCES" becomes the record {"error":"EACCES"}, and with no error the record stays empty.
    const auto entry = [](const std::string& locator, EntryFlag flag, const char* error = nullptr,
                          EntrySource source = {"file", "fs"}) {
        std::optional<JSONValue> record;
        if (error) record = JCS::parseText(std::string(R"({"error":")") + error + "\"}");
        return ManifestEntry({.entryId = locator, .observation = "present", .source = std::move(source),
                              .locator = locator, .record = std::move(record), .flags = {flag}});
    };
    const std::string home = f.home.path().string();
    CollectorStore store(f.queuePath());
    // Opens walk "w1" as a full pass; the same id ties the source record and the completion below
    // to this pass.
    store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
    // Five items left out: three refused with an error, one oversize, one symlink; the last is a
    // contacts source rather than the default file source.
    store.recordSource("w1", "files",
                       {{entry(home + "/Projects", EntryFlag::refused, "ENOENT"),
                         entry(home + "/Documents/locked.pdf", EntryFlag::refused, "EACCES"),
                         entry(home + "/Videos/deposition.mov", EntryFlag::oversize),
                         entry(home + "/Desktop/shortcut", EntryFlag::symlink),
                         entry("contacts:", EntryFlag::refused, "ENOENT", {"contact", "contacts"})},
                        {}},
                       "2026-03-04T05:00:01Z");
    // Completing the walk makes this a finished pass.
    store.completeWalk("w1", "2026-03-04T05:06:07Z");
    // Closed before the scene's next refresh, so nothing is left open on the queue.
    store.close();
}

}  // namespace

int main(int argc, char** argv) {
    // "--tray" also counts as a show mode, so both flags take the scene name from argv[2].
    const bool inTray = argc >= 2 && std::string(argv[1]) == "--tray";
    const bool showOnly = argc >= 2 && (std::string(argv[1]) == "--show" || inTray);
    // A folder alone is enough, but a show flag without a scene name gets the usage line and exit
    // status 2, before any QApplication is made.
    if (argc < 2 || (showOnly && argc < 3)) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER | --show SCENE | --tray SCENE\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // Fusion is set for every run, so the panel does not draw with whatever style the desktop
    // would pick.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(menuBarMarkIcon(false));
    // In the show modes argv[1] is the flag itself; the folder is then neither created nor used.
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!showOnly) QDir().mkpath(folder);

    // Replaces the server's scope with a version 3 scope of five file roots plus mail and
    // contacts; the permissions scenes use it to get folder rows.
    const auto withScope = [](ModelFixture& f) {
        f.server->fetchScope = [] {
            ScopeStateResponse answer;
            answer.effective = scopeBlock(
                3, R"({"version":3,"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop","~/Projects",)"
                   R"("/srv/shared/finance","~/Mail"]},{"provider":"apple_mail"},{"provider":"contacts"}],)"
                   R"("date_range":{"start":"2023-01-01"}})");
            return answer;
        };
    };
    // Scenes run in this order; 24 is listed before 23, but each file name carries its scene's own
    // name.
    const Scene scenes[] = {
        {"01-not-enrolled", [](ModelFixture&, CollectorModel&, CollectorMenuView&) {}},
        {"02-link-spent",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             // A 410 answer from the server for the pasted link, thrown from the fake server's
             // enroll.
             f.server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
                 throw CollectorClientError::server(410, std::nullopt);
             };
             m.setPastedLink("https://collector.test/collect#t=xzr_spent");
             m.enroll();
         }},
        {"03-bad-link",
         [](ModelFixture&, CollectorModel& m, CollectorMenuView&) {
             // A link with no "#t=" fragment, so no token can be taken from it.
             m.setPastedLink("https://collector.test/collect");
             m.enroll();
         }},
        {"04-confirm-host",
         [](ModelFixture&, CollectorModel& m, CollectorMenuView&) {
             // The link's host, firm.example, is not the fixture's server, and the scene leaves
             // the default server empty.
             m.setPastedLink("https://firm.example/collect#t=xzr_abcdef");
             m.enroll();
         },
         ""},
        {"05-server-unreachable",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             f.server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
                 throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused");
             };
             m.setPastedLink("https://firm.example/collect#t=xzr_abcdef");
             m.enroll();
             // Confirms the host after enroll, so the request is made and then fails to connect.
             m.confirmHost();
         },
         ""},
        {"06-enrolling",
         [](ModelFixture&, CollectorModel& m, CollectorMenuView&) {
             // Only in the screenshot loop is this request's runner work held, so the panel is
             // grabbed while enrolling is still pending.
             m.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
             m.enroll();
         }},
        {"07-awaiting-scope",
         [withScope](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             withScope(f);
             f.enrollIdentity();
             // Sets the holding metadata to a legal hold, then fetches without accepting, so the
             // scope is left awaiting acceptance.
             f.setMeta("holding", R"({"kind":"legal_hold","case_id":"Smith v. Jones","custodian_id":null,"subject_id":null})");
             m.refresh();
             m.fetchScope();
         }},
        {"08-collecting-status", [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) { collecting(f, m); }},
        {"09-agent-failed",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             // Makes the fake agent's registration fail before the normal collecting steps run.
             f.agent->failRegister = true;
             collecting(f, m);
         }},
        {"10-collecting-paused",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             m.togglePause(true);
         }},
        {"11-firm-paused",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             // The firm's pause is set as metadata, and only the refresh after it brings it to the
             // model.
             f.setMeta("firm_paused", "1");
             m.refresh();
         }},
        {"12-revoked",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             f.setMeta("revoked", "1");
             m.refresh();
         }},
        {"13-collecting-permissions",
         [withScope](ModelFixture& f, CollectorModel& m, CollectorMenuView& v) {
             withScope(f);
             // Only ~/Documents is made in the fake home, so the other home roots of withScope are
             // not there, beside the one folder that is.
             std::filesystem::create_directories(f.home.path() / "Documents");
             collecting(f, m);
             v.setTab(CollectorMenuView::Tab::permissions);
         }},
        {"14-collecting-searches",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView& v) {
             f.enrollIdentity();
             // Two "received" events in the query log for the searches tab to list.
             writeFile(f.base() + "/query-log.jsonl",
                       "{\"at\":\"2026-01-01T00:00:00Z\",\"event\":\"received\",\"queryID\":\"q1\"}\n"
                       "{\"at\":\"2026-01-01T00:00:01Z\",\"event\":\"received\",\"queryID\":\"q2\"}\n");
             m.refresh();
             m.fetchScope();
             m.acceptScope();
             v.setTab(CollectorMenuView::Tab::searches);
         }},
        {"15-small-screen-permissions",
         [withScope](ModelFixture& f, CollectorModel& m, CollectorMenuView& v) {
             withScope(f);
             collecting(f, m);
             v.setTab(CollectorMenuView::Tab::permissions);
         },
         "https://collector.test/collector/v1", 440},
        {"16-one-shot-run-left-out",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             // Written after the scope is accepted, so the finished pass is on the queue when the
             // refresh reads it.
             passWithItemsLeftOut(f);
             f.agent->current = AgentService::State::stopped;
             auto lock = CollectorLock::acquire(f.base());
             // The agent is stopped, yet the lock is held, as a one-shot run at the terminal would
             // hold it.
             if (auto* taken = std::get_if<CollectorLock>(&lock)) heldLock.emplace(std::move(*taken));
             m.refresh();
         }},
        // Shown low on its screen, then grown by a message (the AT-SPI check
        // "on-screen" looks where its footer's buttons are).
        {"17-grows-low-on-the-screen", [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) { collecting(f, m); }},
        {"18-accepted-at-the-terminal",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             acceptedAtTheTerminal(f);
             m.refresh();
         }},
        // The agent waits for a locked keyring, which the application cannot read either.
        {"19-agent-waits-for-the-keyring",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             acceptedAtTheTerminal(f);
             // A waiting state record with this process's own id, saved under the fixture's base
             // folder.
             AgentStateRecord{AgentStateRecord::State::waiting, ::getpid(),
                              "this computer's credential could not be read (the keyring is locked); the background "
                              "collector waits and goes on once the keyring is unlocked"}
                 .save(f.base());
             // The keyring is locked after acceptedAtTheTerminal has enrolled, so the
             // application's own reads fail from here on.
             keyring->locked = true;
             m.refresh();
         }},
        // The agent started at the terminal met a new scope from the firm (v4
        // adds ~/Desktop) and recorded it as waiting for the custodian.
        {"20-new-scope-waits",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             acceptedAtTheTerminal(f);
             const ScopeBlock next = scopeBlock(
                 4, R"({"version":4,"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop"]},)"
                    R"({"provider":"apple_mail"}],"date_range":{"start":"2023-01-01"}})");
             // The server now answers with version 3 in effect and version 4 pending.
             f.server->fetchScope = [next] {
                 ScopeStateResponse answer;
                 answer.effective = scopeBlock(3, sampleScope);
                 answer.pending = next;
                 return answer;
             };
             CollectorStore store(f.queuePath());
             // Records version 4 and its digest as awaiting the custodian, as the agent would.
             store.recordScopeAwaiting({4, next.digest});
             store.close();
             m.refresh();
         }},
        // "Start collecting in the background" whose agent ends at once.
        {"21-start-failed",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             f.agent->current = AgentService::State::stopped;
             // The fake agent's start fails with this message while its state stays stopped.
             f.agent->startFails = "it stopped at once with exit status 2: --server must be the https base URL of "
                                   "/collector/v1";
             m.startAgent();
         }},
        // No agent runs, on a short screen: the note and its button are reachable.
        {"22-not-running-short-screen",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             passWithItemsLeftOut(f);
             // Stopped as in scene 16, but no lock is taken, so nothing is shown as running.
             f.agent->current = AgentService::State::stopped;
             m.refresh();
         },
         "https://collector.test/collector/v1", 440},
        // The firm asks again (requires_ack) for the scope accepted before;
        // the agent started at the terminal recorded it as waiting.
        {"24-scope-asked-again",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             acceptedAtTheTerminal(f);
             ScopeBlock again = scopeBlock(3, sampleScope);
             // The same version 3 scope, flagged as needing acknowledgement again, and recorded as
             // awaiting at its own digest.
             again.requiresAck = true;
             f.server->fetchScope = [again] {
                 ScopeStateResponse answer;
                 answer.effective = again;
                 return answer;
             };
             CollectorStore store(f.queuePath());
             store.recordScopeAwaiting({3, again.digest});
             store.close();
             m.refresh();
         }},
        // Paused here, then resumed at the terminal: no pause alert is left.
        {"23-paused-then-resumed-at-the-terminal",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             collecting(f, m);
             m.togglePause(true);
             // Removes the custodian_paused metadata behind the model's back, as a resume at the
             // terminal would, before the refresh.
             f.setMeta("custodian_paused", std::nullopt);
             m.refresh();
         }},
    };

    if (showOnly) {
        for (const Scene& scene : scenes) {
            // Only the scene named in argv[2] is built; a name that matches none falls through to
            // the message and exit status 2.
            if (std::string(scene.name) != argv[2]) continue;
            ModelFixture fixture;
            fixture.defaultServer = scene.defaultServer;
            auto services = fixture.services();
            services.secretStorePlace = [] { return SecretStorePlace::secretService; };
            // The keyring wraps the fixture's secrets and lives in a global, so a scene's setUp
            // can lock it.
            keyring = std::make_shared<LockableSecretStore>(fixture.secrets);
            services.secrets = keyring;
            CollectorModel model(std::move(services));
            UpdaterController updater({"REPLACE_WITH_FEED", ""}, {}, "0.3.0");
            CollectorMenuView panel(model, updater);
            panel.setWindowTitle("ORVO Collector");
            std::unique_ptr<CollectorTray> tray;
            if (inTray) {
                // Exit status 3 tells a calling script that the display offers no tray.
                if (!QSystemTrayIcon::isSystemTrayAvailable()) {
                    std::fprintf(stderr, "no system tray on this display\n");
                    return 3;
                }
                // The tray gets the panel and a callback that ends the event loop.
                tray = std::make_unique<CollectorTray>(model, panel, [] { QApplication::quit(); });
                tray->show();
            } else {
                panel.show();
            }
            // setUp runs only after the panel or tray is shown, so what a listener sees changes on
            // screen.
            scene.setUp(fixture, model, panel);
            if (std::string(scene.name) == "01-not-enrolled") {
                // A failure that arrives while a screen reader listens: a spent
                // link, eight seconds in, after the listener has started.
                fixture.server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
                    throw CollectorClientError::server(410, std::nullopt);
                };
                // The timer is parented to the panel, so it cannot fire after the panel is gone;
                // the fake enroll was already replaced to answer 410.
                QTimer::singleShot(8000, &panel, [&model] {
                    model.setPastedLink("https://collector.test/collect#t=xzr_spent");
                    model.enroll();
                });
            }
            if (std::string(scene.name) == "17-grows-low-on-the-screen") {
                // Its bottom at the screen's bottom edge, then a message makes it taller.
                QTimer::singleShot(1000, &panel, [&panel] {
                    const QRect available = panel.screen()->availableGeometry();
                    // The frame's bottom lands on the available area's last row: with a bottom of
                    // 1079 and a frame 500 high, y = 1079 + 1 - 500 = 580.
                    panel.move(available.left() + 40, available.bottom() + 1 - panel.frameGeometry().height());
                });
                // Two seconds after the move, the message grows the panel from its place at the
                // bottom edge.
                QTimer::singleShot(3000, &panel, [&model] {
                    model.setMessage("Collection is paused on this computer until you resume it. Pausing does not "
                                     "pause any duty to preserve these items.");
                });
            }
            // "shown" is flushed at once, so a script reading this process's output knows the
            // panel is up before the event loop runs.
            std::printf("shown\n");
            std::fflush(stdout);
            // Runs until the tray's quit callback fires or the process is ended.
            return app.exec();
        }
        std::fprintf(stderr, "no scene %s\n", argv[2]);
        return 2;
    }

    for (const bool dark : {false, true}) {
        // The light pass uses the style's standard palette and the dark pass the palette above, so
        // each scene is grabbed twice.
        QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
        for (const Scene& scene : scenes) {
            ModelFixture fixture;
            fixture.defaultServer = scene.defaultServer;
            auto services = fixture.services();
            services.secretStorePlace = [] { return SecretStorePlace::secretService; };
            keyring = std::make_shared<LockableSecretStore>(fixture.secrets);
            services.secrets = keyring;
            // Held work is never run, so a held request stays pending through the grab.
            std::vector<std::function<void()>> held;
            // The enrollment's request is held; the first read of the keyring is not.
            bool hold = false;
            // Either queues the work with its continuation or runs work then continuation at once,
            // on the calling thread.
            services.runner = [&held, &hold](std::function<void()> work, std::function<void()> then) {
                if (hold) {
                    held.push_back([work, then] { work(); then(); });
                    return;
                }
                work();
                then();
            };
            CollectorModel model(std::move(services));
            // Set only after the model is built, and only for 06-enrolling, so its enroll request
            // is the one held.
            hold = std::string(scene.name) == "06-enrolling";
            UpdaterController updater({"REPLACE_WITH_FEED", ""}, {}, "0.3.0");
            CollectorMenuView panel(model, updater);
            panel.show();
            panel.setHeightLimit(scene.heightLimit);
            scene.setUp(fixture, model, panel);
            // Five rounds of events let queued layout and paint work finish before the grab.
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
            // A file name such as OUTPUT_FOLDER/06-enrolling-dark.png.
            const QString file = folder + "/" + scene.name + (dark ? "-dark" : "-light") + ".png";
            // A failed write ends the run with exit status 1, leaving the scenes after it
            // ungrabbed.
            if (!panel.grab().save(file)) {
                std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
                return 1;
            }
            std::printf("%s\n", file.toLocal8Bit().constData());
            panel.hide();
            // Frees any lock the scene took, so the next scene starts without one.
            heldLock.reset();
        }
    }
    return 0;
}
