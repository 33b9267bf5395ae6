#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "OrvoCollectorAgent/Runtime/PowerEventObserver.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "Platform/Linux/SdBusConnection.h"

namespace orvo {

// Power events from systemd-logind on the system bus: "PrepareForSleep" true
// becomes `willSleep`, false becomes `didWake`. A delay inhibitor is held while
// awake and let go only after the handler has returned from `willSleep`, so
// the system sleeps once the handler is done (logind waits at most its
// InhibitDelayMaxSec). The handler runs on the observer's own thread.
class LogindPowerEventObserver final : public PowerEventObserver {
public:
    // `systemBus`: the bus logind is on; none means registration always fails.
    // `log` hears of a handler that throws.
    explicit LogindPowerEventObserver(Handler handler, std::optional<std::string> systemBus = systemBusAddress(),
                                      CollectorLog log = {});
    ~LogindPowerEventObserver() override;
    LogindPowerEventObserver(const LogindPowerEventObserver&) = delete;
    LogindPowerEventObserver& operator=(const LogindPowerEventObserver&) = delete;

    // False when the bus cannot be reached or logind does not answer.
    bool start() override;
    void stop() override;

private:
    struct Registration;

    Handler handler_;
    std::optional<std::string> systemBus_;
    CollectorLog log_;
    std::mutex lock_;  // serialises start and stop
    std::unique_ptr<Registration> registration_;
    std::jthread thread_;
};

}  // namespace orvo
