#pragma once
// A private D-Bus session bus for tests: dbus-daemon started on a socket in a
// temporary folder, stopped with the object.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::test {

class PrivateSessionBus {
public:
    // Starts the bus with its socket and configuration in `folder`; address()
    // is empty when dbus-daemon is missing or did not start. `runAs` goes
    // before the daemon's command (a session bus takes only its own user).
    explicit PrivateSessionBus(const std::filesystem::path& folder, std::vector<std::string> runAs = {}) {
        if (!commandExists("dbus-daemon")) return;
        const auto config = folder / "session-bus.conf";
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:dir=" +
                      folder.string() +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        runAs.insert(runAs.end(), {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"});
        daemon_ = std::make_unique<ChildProcess>(runAs);
        if (auto line = daemon_->readLine(std::chrono::seconds(10))) address_ = *line;
    }

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace orvo::test
