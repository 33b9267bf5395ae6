#pragma once
#include <memory>
#include <mutex>

#include "OrvoCollectorKit/Live/LiveCollectorActions.h"

namespace orvo {

// The relay's collection side as it stands now: forwards every call to the
// actions made for the scope in force, which the agent replaces when it
// adopts a new scope, so that hits are judged by the new scope's roots and
// providers without restarting the relay. A call already running finishes
// with the actions it started with.
class CurrentLiveActions final : public LiveCollectorActions {
public:
    explicit CurrentLiveActions(std::shared_ptr<LiveCollectorActions> actions);

    void replace(std::shared_ptr<LiveCollectorActions> actions);

    bool isPaused() override;
    bool inScope(const LiveIndexHit& hit) override;
    std::optional<std::string> prioritise(const LiveIndexHit& hit) override;

private:
    std::shared_ptr<LiveCollectorActions> current() const;

    mutable std::mutex lock_;
    std::shared_ptr<LiveCollectorActions> actions_;  // guarded by lock_; never null
};

}  // namespace orvo
