#include "orvo_collect/SettlingWindow.h"

#include <limits>

namespace orvo::collect {

namespace {

// Counts the requests in flight through the session it wraps.
class CountedSession final : public HTTPSession {
public:
    CountedSession(std::shared_ptr<HTTPSession> inner, std::shared_ptr<std::atomic<std::int64_t>> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

    HTTPResponse perform(const HTTPRequest& request) override {
        struct InFlight {
            std::atomic<std::int64_t>& count;
            explicit InFlight(std::atomic<std::int64_t>& c) : count(c) { ++count; }
            ~InFlight() { --count; }
        } const inFlight(*inFlight_);
        return inner_->perform(request);
    }

private:
    std::shared_ptr<HTTPSession> inner_;
    std::shared_ptr<std::atomic<std::int64_t>> inFlight_;
};

}  // namespace

SettlingWindow::SettlingWindow(CancellationToken run, std::shared_ptr<HTTPSession> session, CollectorLog log,
                               std::chrono::milliseconds wait)
    : run_(std::move(run)),
      inFlight_(std::make_shared<std::atomic<std::int64_t>>(0)),
      counted_(std::make_shared<CountedSession>(std::move(session), inFlight_)),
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
    // The requests of the run were cancelled with it; what is still in
    // flight now settles what was sent, and its answer did not come in time.
    if (const std::int64_t open = inFlight_->load(); open > 0) {
        cutShort_ = open;
        log_.emit("transfer.unanswered", {{"requests", CollectorLogValue::count(open)}});
    }
    settling_.cancel();
}

}  // namespace orvo::collect
