#pragma once
#include <functional>

namespace orvo {

enum class PowerTransition { willSleep, didWake };

// Tells its handler, on a serial thread of its own, when the machine is about
// to sleep and when it has woken. The system sleeps only after the handler has
// returned from `willSleep`.
class PowerEventObserver {
public:
    using Handler = std::function<void(PowerTransition)>;

    virtual ~PowerEventObserver() = default;
    // Registers for power notifications; true when registered (also when it
    // already was), false when the platform refused.
    virtual bool start() = 0;
    // Deregisters; nothing when not registered. A stopped observer can start again.
    virtual void stop() = 0;
};

}  // namespace orvo
