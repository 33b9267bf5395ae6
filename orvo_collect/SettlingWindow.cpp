#include "orvo_collect/SettlingWindow.h"

#include <limits>

namespace orvo::collect {

SettlingWindow::SettlingWindow(CancellationToken run, CollectorLog log, std::chrono::milliseconds wait)
    : run_(std::move(run)),
      unanswered_(std::make_shared<std::atomic<std::int64_t>>(0)),
      log_(std::move(log)),
      wait_(wait) {
    thread_ = std::thread([this] { watch(); });
}

SettlingWindow::~SettlingWindow() {
    {
        const std::lock_guard held(mutex_);
        ended_ = true;
    }
    ending_.notify_all();
    // The run is over: its token ends the watch's first wait.
    run_.cancel();
    if (thread_.joinable()) thread_.join();
    settling_.cancel();
}

void SettlingWindow::watch() {
    try {
        run_.sleepFor(std::numeric_limits<std::uint64_t>::max());
    } catch (const CancelledError&) {
    }
    std::unique_lock held(mutex_);
    if (ending_.wait_for(held, wait_, [this] { return ended_; })) return;
    held.unlock();
    // What was sent and is still unanswered now (in flight, or waiting to be
    // asked again after a lost answer) did not get its answer in time.
    if (const std::int64_t open = unanswered_->load(); open > 0) {
        cutShort_ = open;
        log_.emit("transfer.unanswered", {{"requests", CollectorLogValue::count(open)}});
    }
    settling_.cancel();
}

}  // namespace orvo::collect
