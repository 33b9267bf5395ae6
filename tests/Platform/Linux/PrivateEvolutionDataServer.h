#pragma once
// A private Evolution Data Server for tests: a session bus of its own
// (dbus-daemon with the standard service folders, so the registry and the
// address-book and calendar factories start on demand) over a temporary home
// and XDG folders. This process is pointed at that bus and home, so a test
// executable uses one such server for all its tests.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <libedataserver/libedataserver.h>

#include "Platform/Linux/EvolutionDataServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

class PrivateEvolutionDataServer {
public:
    // `sources`: extra .source files (name, contents) placed before the
    // registry first starts.
    explicit PrivateEvolutionDataServer(const std::vector<std::pair<std::string, std::string>>& sources = {}) {
        const auto& root = home_.path();
        for (const char* folder : {".config", ".local/share", ".cache", "runtime"})
            std::filesystem::create_directories(root / folder);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        for (const auto& [name, contents] : sources) {
            std::filesystem::create_directories(root / ".config/evolution/sources");
            writeFile(root / ".config/evolution/sources" / name, contents);
        }
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DISPLAY");
        if (!commandExists("dbus-daemon")) {
            problem_ = "dbus-daemon is not installed";
            return;
        }
        if (!std::filesystem::exists("/usr/libexec/evolution-source-registry")) {
            problem_ = "evolution-data-server is not installed";
            return;
        }
        const std::string socket = "unix:path=" + (root / "runtime/bus").string();
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address", "--address=" + socket});
        const auto address = bus_->readLine(std::chrono::seconds(10));
        if (!address) {
            problem_ = "dbus-daemon did not start";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        keepRunningWhenTheBusCloses();
        // The registry starts on first use; the first start writes its
        // built-in sources, which takes a moment on a slow machine.
        if (!eventually([] { return EvolutionDataServer::available(std::chrono::seconds(20)); },
                        std::chrono::seconds(90), std::chrono::milliseconds(500)))
            problem_ = "the Evolution Data Server did not answer on the private bus";
    }

    PrivateEvolutionDataServer(const PrivateEvolutionDataServer&) = delete;
    PrivateEvolutionDataServer& operator=(const PrivateEvolutionDataServer&) = delete;

    // Empty when the server runs.
    const std::string& problem() const { return problem_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // GLib ends a process with SIGTERM when its session bus closes; this
    // process outlives the private bus. The connection is held for the
    // process's life, so every later user of the session bus shares it.
    static void keepRunningWhenTheBusCloses() {
        static GDBusConnection* held = nullptr;
        if (held) return;
        held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (held) g_dbus_connection_set_exit_on_close(held, FALSE);
    }

    // Under CI=true a server that cannot start is a failure; elsewhere the
    // tests that need it are skipped.
    static bool mustRun() {
        const char* ci = std::getenv("CI");
        return ci && std::string(ci) == "true";
    }

private:
    TempDir home_;
    std::unique_ptr<ChildProcess> bus_;
    std::string problem_;
};

}  // namespace orvo::test

// Used once per test program (EDSCalendarAdapterTests.cpp): the D-Bus object manager that
// libedataserver's registry makes keeps memory it never frees (the library's,
// not ours); the full stack is needed to tell it from a leak of ours.
#define ORVO_EDS_LEAK_SUPPRESSIONS                                                                  \
    extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }           \
    extern "C" const char* __lsan_default_suppressions() {                                          \
        return "leak:e_dbus_object_manager_client_new_for_bus_sync\n";                              \
    }

// In a test: skips (or fails under CI=true) when the server did not start.
#define ORVO_REQUIRE_EDS(server)                                                              \
    do {                                                                                      \
        if (!(server).problem().empty()) {                                                    \
            if (::orvo::test::PrivateEvolutionDataServer::mustRun()) FAIL() << (server).problem(); \
            GTEST_SKIP() << (server).problem();                                               \
        }                                                                                     \
    } while (false)
