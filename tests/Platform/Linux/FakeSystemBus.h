/*
 * Runs a private dbus-daemon on a unix socket inside its own temporary directory and starts Python
 * peer scripts against it. The constructor writes a config that listens on that socket, then takes
 * the daemon's address from the first line it prints. startPeer passes that address to each script
 * and waits for it to report readiness.
 */
#pragma once
// A private dbus-daemon for tests, standing in for the system bus, with
// stand-ins of system services (tests/peers/fake_*.py) started on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::test {

class FakeSystemBus {
public:
    FakeSystemBus() {
        // The policy lets any user connect, own any name and send or receive anything, so peer
        // scripts can claim whatever names they use.
        writeFile(dir_ / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>orvo-test</type>\n"
                  "  <listen>unix:path=" + (dir_ / "bus").string() + "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n"
                  "    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
        // --print-address=1 writes the address to standard output, which readLine then takes;
        // --nofork keeps the daemon itself as the child.
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"});
        auto line = daemon_->readLine();
        if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = *line;
    }

    const std::string& address() const { return address_; }

    // Starts tests/peers/<script> with the bus address and `args`; returns once
    // it has said "ready".
    std::unique_ptr<ChildProcess> startPeer(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", (peersDir() / script).string(), address_};
        argv.insert(argv.end(), args.begin(), args.end());
        auto peer = std::make_unique<ChildProcess>(argv);
        auto line = peer->readLine();
        // Both a missing line and any text other than "ready" throw.
        if (line != "ready") throw std::runtime_error(script + " did not start");
        return peer;
    }

private:
    // Declared first, so it exists before the constructor body writes into it and is destroyed
    // after daemon_.
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace orvo::test
