/*
 * Connects to a D-Bus bus through sd-bus and runs its dispatch loop on the caller's thread. The
 * constructor starts the connection. run() alternates sd_bus_process with a poll on the bus's
 * descriptor and on an eventfd that the stop token signals. The destructor flushes and closes the
 * connection.
 */
#include "Platform/Linux/SdBusConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvo {

std::optional<std::string> systemBusAddress() {
    // The well-known socket; the environment is not consulted.
    static constexpr const char* socket = "/run/dbus/system_bus_socket";
    std::error_code ec;
    if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
    return std::string("unix:path=") + socket;
}

SdBusConnection::SdBusConnection(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    // Each step runs only if the one before it succeeded; on failure the half-built bus is
    // released and nothing is kept.
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_unref(bus);
        throw DBusError(std::string("cannot connect to the bus: ") + std::strerror(-r));
    }
    bus_ = bus;
}

SdBusConnection::~SdBusConnection() { sd_bus_flush_close_unref(bus_); }

bool SdBusConnection::run(std::stop_token token) {
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return false;
    bool alive = true;
    {
        // The write makes the poll below return at once, so a stop does not wait for bus traffic
        // or the timeout. The enclosing block ends this callback before the descriptor is closed.
        std::stop_callback wake(token, [wakeFd] { eventfd_write(wakeFd, 1); });
        while (!token.stop_requested()) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                alive = false;
                break;
            }
            if (r > 0) continue;  // more may be queued
            const int events = sd_bus_get_events(bus_);
            if (events < 0) {
                alive = false;
                break;
            }
            int timeoutMs = -1;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
                // until is an absolute monotonic time in microseconds. The remainder is rounded up
                // so poll does not wake early and spin: 1500 µs left gives 2 ms.
                timeoutMs = until <= nowUs ? 0 : int((until - nowUs + 999) / 1000);
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), short(events), 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
                alive = false;
                break;
            }
        }
    }
    close(wakeFd);
    return alive;
}

}  // namespace orvo
