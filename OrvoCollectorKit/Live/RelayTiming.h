#pragma once
#include <stop_token>

namespace orvo {

// The relay's monotonic waits and its jitter, a seam so that back-off and
// keepalive can be driven without real waiting.
class RelayTiming {
public:
    virtual ~RelayTiming() = default;

    // Waits the seconds on a monotonic clock, or until a stop is requested;
    // true when the whole time passed.
    virtual bool sleep(double seconds, std::stop_token stop) = 0;
    // Uniform in [0, 1).
    virtual double jitter() = 0;
};

// steady_clock waits and a random-device seeded generator.
class SystemRelayTiming final : public RelayTiming {
public:
    bool sleep(double seconds, std::stop_token stop) override;
    double jitter() override;
};

}  // namespace orvo
