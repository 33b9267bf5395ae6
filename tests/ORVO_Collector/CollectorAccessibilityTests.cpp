// The panel as a screen reader meets it: over AT-SPI, on a private D-Bus
// session on a virtual display (tests/ORVO_Collector/accessibility-session.sh).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

bool toolsPresent() {
    return commandExists("Xvfb") && commandExists("dbus-run-session") &&
           std::filesystem::exists("/usr/libexec/at-spi-bus-launcher") &&
           runProcess({"/usr/bin/python3", "-c", "import pyatspi"}).exitCode == 0;
}

// Runs one accessibility session. A panel that could not reach its new
// virtual display (Xvfb ready but the connection refused, seen on a loaded
// machine) is given one more display: that is the display's failure, not the
// panel's.
ProcessResult runSession(const std::vector<std::string>& command) {
    ProcessResult result = runProcess(command);
    if (result.exitCode != 0 && result.err.find("could not connect to display") != std::string::npos)
        result = runProcess(command);
    return result;
}

TEST(CollectorAccessibility, ScreenReaderFindsTheFieldTheErrorTheTabsAndTheHeadedCounts) {
    ORVO_REQUIRE_PEER(toolsPresent(), "xvfb, dbus, at-spi2-core or python3-pyatspi missing (scripts/setup.sh)");
    const std::string here = std::string(ORVO_SOURCE_DIR) + "/tests/ORVO_Collector/";
    const std::string display = here + "virtual-display.sh";
    const std::string session = here + "accessibility-session.sh";
    struct Case {
        const char* scene;
        const char* check;
    };
    // "01-not-enrolled" fails a spent link a few seconds after it is shown.
    // "17-grows-low-on-the-screen" is shown low on its screen and then made taller.
    // "18-accepted-at-the-terminal" and "19-agent-waits-for-the-keyring": an
    // agent started at the terminal, collecting or waiting for the keyring.
    // "20-new-scope-waits": that agent met a new scope from the firm.
    // "24-scope-asked-again": the firm asks again for the accepted scope; Accept is pressed.
    for (const Case& c : {Case{"02-link-spent", "enroll-error"}, Case{"01-not-enrolled", "announced"},
                          Case{"08-collecting-status", "collecting"},
                          Case{"17-grows-low-on-the-screen", "on-screen"},
                          Case{"18-accepted-at-the-terminal", "terminal"},
                          Case{"19-agent-waits-for-the-keyring", "keyring-wait"},
                          Case{"20-new-scope-waits", "new-scope"},
                          Case{"24-scope-asked-again", "asked-again"}}) {
        SCOPED_TRACE(c.scene);
        const ProcessResult result = runSession(
            {"timeout", "120", display, "dbus-run-session", "--", session, ORVO_PANEL_PROGRAM, c.scene, c.check});
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// As the application runs on a desktop with a tray: the panel is the tray
// icon's, opened by a click on the icon, and used by the keyboard alone.
TEST(CollectorAccessibility, TheTrayPanelIsInTheTreeAndTheKeyboardLeavesTheTableAndPresses) {
    ORVO_REQUIRE_PEER(toolsPresent() && commandExists("dbus-send") &&
                          runProcess({"/usr/bin/python3", "-c", "import dbus, gi"}).exitCode == 0,
                      "xvfb, dbus, at-spi2-core, python3-pyatspi, python3-dbus or python3-gi missing (scripts/setup.sh)");
    const std::string here = std::string(ORVO_SOURCE_DIR) + "/tests/ORVO_Collector/";
    struct Case {
        const char* scene;
        const char* check;
    };
    for (const Case& c : {Case{"07-awaiting-scope", "tray-scope"}, Case{"08-collecting-status", "keyboard"}}) {
        SCOPED_TRACE(c.scene);
        const ProcessResult result =
            runSession({"timeout", "120", here + "virtual-display.sh", "dbus-run-session", "--",
                        here + "accessibility-session.sh", ORVO_PANEL_PROGRAM, c.scene, c.check, "tray"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

}  // namespace
}  // namespace orvo::test
