#pragma once
#include <atomic>
#include <memory>

namespace orvo::pass {

// The word that the firm sent a new scope: said by the thread that hears the
// firm's command (the heartbeat's), heard by a pass between its items, parts
// and uploads, which then sends nothing more under the scope it began with,
// and taken by the agent's loop when it reads the command to fetch the scope.
// Every copy shares one flag; all of it may be used from any thread.
class ScopeChange {
public:
    ScopeChange() : announced_(std::make_shared<std::atomic<bool>>(false)) {}

    void announce() const noexcept { announced_->store(true, std::memory_order_release); }
    bool announced() const noexcept { return announced_->load(std::memory_order_acquire); }
    // The command is taken: a later one is announced anew.
    void take() const noexcept { announced_->store(false, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> announced_;
};

}  // namespace orvo::pass
