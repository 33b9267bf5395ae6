#pragma once
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

struct sd_bus;

namespace orvo {

// A D-Bus call or connection that failed, with the bus's error name when one came back.
class DBusError : public std::runtime_error {
public:
    DBusError(std::string what, std::string name = {}) : std::runtime_error(std::move(what)), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

// The system bus's address when its socket exists; none otherwise.
std::optional<std::string> systemBusAddress();

// One client connection (sd-bus) to the bus at an address. Not thread-safe:
// it is made on one thread and then used by one thread at a time.
class SdBusConnection {
public:
    // Connects and says hello; throws DBusError when the bus cannot be reached.
    explicit SdBusConnection(const std::string& address);
    ~SdBusConnection();
    SdBusConnection(const SdBusConnection&) = delete;
    SdBusConnection& operator=(const SdBusConnection&) = delete;

    sd_bus* get() const noexcept { return bus_; }

    // Dispatches incoming messages to their callbacks on the calling thread,
    // sleeping in poll between them, until the token asks to stop or the
    // connection is lost (then false).
    bool run(std::stop_token token);

private:
    sd_bus* bus_ = nullptr;
};

}  // namespace orvo
