// Renders the panel in each phase, in the light and the dark appearance, to PNG
// files in the folder given as the first argument. Run under a display server
// (scripts/panel-screenshots.sh starts one with Xvfb).
#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>

#include "ORVO_Collector/CollectorViews.h"
#include "tests/ORVO_Collector/ModelFakes.h"

using namespace orvo;
using namespace orvo::test;

namespace {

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
    const char* name;
    std::function<void(ModelFixture&, CollectorModel&, CollectorMenuView&)> setUp;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(menuBarMarkIcon(false));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    const Scene scenes[] = {
        {"1-not-enrolled", [](ModelFixture&, CollectorModel&, CollectorMenuView&) {}},
        {"2-not-enrolled-failed",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             f.server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
                 throw CollectorClientError::server(410, std::nullopt);
             };
             m.setPastedLink("https://firm.example/collect#t=xzr_spent");
             m.enroll();
         }},
        {"3-enrolling",
         [](ModelFixture&, CollectorModel& m, CollectorMenuView&) {
             m.setPastedLink("https://firm.example/collect#t=xzr_abcdef");
             m.enroll();
         }},
        {"4-awaiting-scope",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             f.enrollIdentity();
             m.refresh();
             m.fetchScope();
         }},
        {"5-collecting-status",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             f.enrollIdentity();
             m.refresh();
             m.fetchScope();
             m.acceptScope();
             f.agent->current = AgentService::State::notRegistered;
             m.refresh();
         }},
        {"6-collecting-paused",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView&) {
             f.enrollIdentity();
             m.refresh();
             m.fetchScope();
             m.acceptScope();
             m.togglePause(true);
         }},
        {"7-collecting-permissions",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView& v) {
             f.enrollIdentity();
             m.refresh();
             m.fetchScope();
             m.acceptScope();
             v.setTab(CollectorMenuView::Tab::permissions);
         }},
        {"8-collecting-searches",
         [](ModelFixture& f, CollectorModel& m, CollectorMenuView& v) {
             f.enrollIdentity();
             writeFile(f.base() + "/query-log.jsonl",
                       "{\"at\":\"2026-01-01T00:00:00Z\",\"event\":\"received\",\"queryID\":\"q1\"}\n"
                       "{\"at\":\"2026-01-01T00:00:01Z\",\"event\":\"received\",\"queryID\":\"q2\"}\n");
             m.refresh();
             m.fetchScope();
             m.acceptScope();
             v.setTab(CollectorMenuView::Tab::searches);
         }},
    };

    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
        for (const Scene& scene : scenes) {
            ModelFixture fixture;
            auto services = fixture.services();
            std::vector<std::function<void()>> held;
            const bool hold = std::string(scene.name) == "3-enrolling";
            services.runner = [&held, hold](std::function<void()> work, std::function<void()> then) {
                if (hold) {
                    held.push_back([work, then] { work(); then(); });
                    return;
                }
                work();
                then();
            };
            CollectorModel model(std::move(services));
            UpdaterController updater({"REPLACE_WITH_FEED", ""}, {}, "0.3.0");
            CollectorMenuView panel(model, updater);
            panel.show();
            scene.setUp(fixture, model, panel);
            panel.adjustSize();
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
            const QString file = folder + "/" + scene.name + (dark ? "-dark" : "-light") + ".png";
            if (!panel.grab().save(file)) {
                std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
                return 1;
            }
            std::printf("%s\n", file.toLocal8Bit().constData());
            panel.hide();
        }
    }
    return 0;
}
