#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvo {

class SdBusConnection;

// Follows NetworkManager's "Metered" property on the system bus. The initial
// state is reported before the constructor returns: metered when NetworkManager
// says "yes" or "guess-yes", unmetered otherwise, and unmetered when the bus or
// NetworkManager cannot be reached. Later changes (and NetworkManager leaving or
// coming back) are reported from a thread of its own until destruction.
class NetworkManagerMeteredMonitor {
public:
    using Handler = std::function<void(bool metered)>;

    NetworkManagerMeteredMonitor(const std::string& busAddress, Handler handler);
    ~NetworkManagerMeteredMonitor();
    NetworkManagerMeteredMonitor(const NetworkManagerMeteredMonitor&) = delete;
    NetworkManagerMeteredMonitor& operator=(const NetworkManagerMeteredMonitor&) = delete;

    // Metered verdict of one NMMetered value.
    static bool isMetered(std::uint32_t nmMetered) noexcept { return nmMetered == 1 || nmMetered == 3; }

private:
    struct Callbacks;
    Handler handler_;
    std::unique_ptr<SdBusConnection> bus_;
    std::unique_ptr<Callbacks> callbacks_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace orvo
