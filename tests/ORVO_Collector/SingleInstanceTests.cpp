/*
 * Tests that only one SingleInstance can claim a socket path, that the holder is told when a
 * second start tries, and that a file left at the path does not block a claim. A core application
 * comes from the shared Qt test environment, because the holder hears of the second start through
 * the event loop.
 */
#include "ORVO_Collector/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/ORVO_Collector/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

// Set at namespace scope so the core application is asked for before any test runs.
const auto* const singleInstanceQtEnvironment =
    QtTestEnvironment::use<QCoreApplication>("single");

TEST(SingleInstanceTest, ASecondStartShowsTheFirstAndEnds) {
    TempDir dir;
    const QString path = QString::fromStdString((dir.path() / "run/orvo-collector.socket").string());
    SingleInstance first(path);
    int shows = 0;
    first.onAnotherStart([&shows] { ++shows; });
    ASSERT_TRUE(first.claim());

    SingleInstance second(path);
    EXPECT_FALSE(second.claim());
    // Events are processed on each poll so the first instance's callback can run; exactly one show
    // is expected.
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return shows == 1;
    }));
}

TEST(SingleInstanceTest, ASocketLeftByADeadInstanceDoesNotBlockTheNextStart) {
    TempDir dir;
    const std::string path = (dir.path() / "orvo-collector.socket").string();
    // A plain empty file sits where the socket would be.
    writeFile(path, "");  // what a killed instance leaves behind
    SingleInstance next(QString::fromStdString(path));
    EXPECT_TRUE(next.claim());
}

}  // namespace
}  // namespace orvo::test
