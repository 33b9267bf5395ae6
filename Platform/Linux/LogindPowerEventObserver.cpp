#include "Platform/Linux/LogindPowerEventObserver.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

// A new delay inhibitor for sleep: its descriptor, or -1 with the bus error's name.
int takeSleepDelay(sd_bus* bus, std::string& errorName) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    int r = sd_bus_call_method(bus, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", "sleep",
                               "ORVO Collector", "Recording the sleep checkpoint", "delay");
    if (r >= 0) {
        int received = -1;
        // The descriptor belongs to the message; keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &received) > 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    } else {
        errorName = error.name ? error.name : "";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return fd;
}
}  // namespace

struct LogindPowerEventObserver::Registration {
    Handler* handler = nullptr;
    const CollectorLog* log = nullptr;
    std::unique_ptr<SdBusConnection> bus;
    sd_bus_slot* match = nullptr;
    int delayFd = -1;

    void releaseDelay() {
        if (delayFd >= 0) close(delayFd);
        delayFd = -1;
    }
    ~Registration() {
        releaseDelay();
        sd_bus_slot_unref(match);
    }

    void deliver(PowerTransition transition) noexcept {
        try {
            (*handler)(transition);
        } catch (...) {
            // Handlers record and poke; a failure there must not stop the observer.
            logCaught(*log, "power.handler_failed");
        }
    }

    static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& reg = *static_cast<Registration*>(userdata);
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) <= 0) return 0;
        if (sleeping) {
            reg.deliver(PowerTransition::willSleep);
            reg.releaseDelay();  // now the system may sleep
        } else {
            // Hold the next sleep back before anything else happens.
            if (reg.delayFd < 0) {
                std::string ignored;
                reg.delayFd = takeSleepDelay(sd_bus_message_get_bus(m), ignored);
            }
            reg.deliver(PowerTransition::didWake);
        }
        return 0;
    }
};

LogindPowerEventObserver::LogindPowerEventObserver(Handler handler, std::optional<std::string> systemBus,
                                                   CollectorLog log)
    : handler_(std::move(handler)), systemBus_(std::move(systemBus)), log_(std::move(log)) {}

LogindPowerEventObserver::~LogindPowerEventObserver() { stop(); }

bool LogindPowerEventObserver::start() {
    std::lock_guard guard(lock_);
    if (registration_) return true;
    if (!systemBus_) return false;
    auto reg = std::make_unique<Registration>();
    reg->handler = &handler_;
    reg->log = &log_;
    try {
        reg->bus = std::make_unique<SdBusConnection>(*systemBus_);
    } catch (const DBusError&) {
        return false;
    }
    sd_bus* bus = reg->bus->get();
    if (sd_bus_match_signal(bus, &reg->match, kService, kPath, kManager, "PrepareForSleep",
                            &Registration::onPrepareForSleep, reg.get()) < 0)
        return false;
    std::string errorName;
    reg->delayFd = takeSleepDelay(bus, errorName);
    // Without logind there is nothing to observe; a refused inhibitor still
    // leaves the notifications, only without holding the sleep back.
    if (reg->delayFd < 0 && (errorName.empty() || errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                             errorName == "org.freedesktop.DBus.Error.NameHasNoOwner"))
        return false;
    registration_ = std::move(reg);
    thread_ = std::jthread([this](std::stop_token token) { registration_->bus->run(token); });
    return true;
}

void LogindPowerEventObserver::stop() {
    std::lock_guard guard(lock_);
    if (!registration_) return;
    thread_.request_stop();
    thread_.join();
    registration_.reset();
}

}  // namespace orvo
