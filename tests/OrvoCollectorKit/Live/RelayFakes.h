/*
 * Fakes that let relay tests drive every outside dependency by hand from the test thread while the
 * relay runs on its own threads. The transport and the clock each guard their state with one mutex
 * and one condition variable, and every change notifies it. A relay thread blocked in
 * receiveMessage, ping or sleep therefore rechecks its condition as soon as the test pushes a
 * frame, cuts the line, answers pongs or advances time. The index, actions and query log are plain
 * recorders: the test sets their public fields to choose answers or failures and reads them back
 * afterwards.
 */
#pragma once
// In-process stand-ins for the relay's collaborators: a scripted WebSocket, a
// manual monotonic clock, an index, live actions and a query log that can be
// made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Live/FTSGrammar.h"
#include "OrvoCollectorKit/Live/LiveCollectorActions.h"
#include "OrvoCollectorKit/Live/LiveIndex.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Live/RelayTiming.h"
#include "OrvoCollectorKit/Live/RelayTransport.h"

namespace orvo::test {

// A WebSocket whose server side the test plays: frames are pushed in, sent
// frames are read out, connects can fail, pongs can stall, the line can be cut.
class FakeRelayTransport final : public RelayTransport {
public:
    // Every attempt is recorded, refused or not. Queued refusals are used up before the plain
    // failure count, each throwing once, and only an attempt that passes both opens the line.
    void connect(const std::string& url, const std::string& bearer) override {
        std::lock_guard held(mutex_);
        connects_.emplace_back(url, bearer);
        if (!refusals_.empty()) {
            const RelayError refusal = refusals_.front();
            refusals_.pop_front();
            throw refusal;
        }
        if (failConnects_ > 0) {
            --failConnects_;
            throw std::runtime_error("connection refused");
        }
        // The new connection number makes receives and pings still waiting on the old line throw
        // closed. Frames pushed before this point are dropped, so a test pushes only after the
        // relay has connected.
        open_ = true;
        ++connection_;
        incoming_.clear();
        changed_.notify_all();
    }
    // Throws closed while the line is not open, as before the first connect or after cut;
    // successful sends are kept in order for sent().
    void send(const std::string& text) override {
        std::lock_guard held(mutex_);
        if (!open_) throw RelayError(RelayError::Code::closed);
        sent_.push_back(text);
        changed_.notify_all();
    }
    std::string receive() override { return receiveMessage().text; }
    RelayMessage receiveMessage() override {
        std::unique_lock held(mutex_);
        // The connection is captured before waiting, so a reconnect, which sets open_ again, still
        // ends this receive with closed instead of handing it a frame meant for the new line.
        const int connection = connection_;
        // Counts the threads blocked here, so a test can wait until the relay is listening before
        // it pushes or cuts.
        ++receiving_;
        changed_.wait(held, [&] { return !open_ || connection != connection_ || !incoming_.empty(); });
        --receiving_;
        if (!open_ || connection != connection_) throw RelayError(RelayError::Code::closed);
        RelayMessage frame = std::move(incoming_.front());
        incoming_.pop_front();
        return frame;
    }
    void ping() override {
        std::unique_lock held(mutex_);
        if (!open_) throw RelayError(RelayError::Code::closed);
        // Counted before waiting, so a stalled ping is visible to the test. With
        // answerPongs(false) the call blocks until pongs are answered again, the line is cut or a
        // new connection starts.
        ++pings_;
        const int connection = connection_;
        changed_.wait(held, [&] { return !open_ || connection != connection_ || pongs_; });
        if (!open_ || connection != connection_) throw RelayError(RelayError::Code::closed);
    }
    void close() noexcept override {
        std::lock_guard held(mutex_);
        // Only closing an open line is counted, so a cut followed by the relay's own close counts
        // once.
        if (open_) ++closes_;
        open_ = false;
        changed_.notify_all();
    }

    // ---- the test's side ----
    void push(std::string frame, bool binary = false) {
        // Frames queue in push order, and each is taken by exactly one receive.
        std::lock_guard held(mutex_);
        incoming_.push_back(RelayMessage{std::move(frame), binary});
        changed_.notify_all();
    }
    // The server drops the connection.
    void cut() { close(); }
    // Replaces, rather than adds to, the number of plain failures still pending.
    void failNextConnects(int n) {
        std::lock_guard held(mutex_);
        failConnects_ = n;
    }
    // The next connects are refused by the server with these answers.
    void refuseNextConnects(std::vector<RelayError> refusals) {
        // Unlike failNextConnects, these accumulate; each entry is thrown by one later connect, in
        // order.
        std::lock_guard held(mutex_);
        refusals_.insert(refusals_.end(), refusals.begin(), refusals.end());
    }
    // Turning answers back on wakes any ping already stalled.
    void answerPongs(bool answer) {
        std::lock_guard held(mutex_);
        pongs_ = answer;
        changed_.notify_all();
    }
    bool isOpen() const {
        std::lock_guard held(mutex_);
        return open_;
    }
    std::vector<std::pair<std::string, std::string>> connects() const {
        std::lock_guard held(mutex_);
        return connects_;
    }
    std::size_t connectCount() const { return connects().size(); }
    std::vector<std::string> sent() const {
        std::lock_guard held(mutex_);
        return sent_;
    }
    // Receives waiting for a frame now.
    int receiving() const {
        std::lock_guard held(mutex_);
        return receiving_;
    }
    int pings() const {
        std::lock_guard held(mutex_);
        return pings_;
    }

private:
    // Guards every field below; mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> connects_;
    std::vector<std::string> sent_;
    std::deque<RelayMessage> incoming_;
    std::deque<RelayError> refusals_;
    int failConnects_ = 0;
    // Raised by each successful connect; waiters compare it with the value they saw on entry.
    int connection_ = 0;
    int pings_ = 0;
    int receiving_ = 0;
    int closes_ = 0;
    bool open_ = false;
    bool pongs_ = true;
};

// A monotonic clock that moves only when the test advances it.
class ManualRelayTiming final : public RelayTiming {
public:
    bool sleep(double seconds, std::stop_token stop) override {
        // Made before the lock is taken: it may run at once, on this thread.
        std::stop_callback wake(stop, [this] {
            // Locking before notifying means a stop cannot slip between a sleeper's check of
            // stop_requested and its wait.
            std::lock_guard inner(mutex_);
            changed_.notify_all();
        });
        // The lock comes after the callback is registered because a callback that runs at once
        // locks mutex_ itself, and std::mutex would deadlock if this thread already held it.
        std::unique_lock held(mutex_);
        requests_.push_back(seconds);
        // The deadline is fixed against manual time. A sleep of 5 started at time 0 stays blocked
        // after advance(3) and returns after a further advance(2) brings now_ to 5.
        const double deadline = now_ + seconds;
        // Lets a test wait until the relay is parked on the clock before advancing it.
        ++sleeping_;
        changed_.notify_all();
        changed_.wait(held, [&] { return now_ >= deadline || stop.stop_requested(); });
        --sleeping_;
        // True only when the full time passed without a stop; a stop gives false even if the
        // deadline was also reached.
        return now_ >= deadline && !stop.stop_requested();
    }
    double jitter() override { return jitter_; }

    void advance(double seconds) {
        std::lock_guard held(mutex_);
        now_ += seconds;
        changed_.notify_all();
    }
    int sleeping() const {
        std::lock_guard held(mutex_);
        return sleeping_;
    }
    std::vector<double> requests() const {
        std::lock_guard held(mutex_);
        return requests_;
    }
    // The requests other than the keepalive's.
    std::vector<double> waitsOtherThan(double keepalive) const {
        // Durations are compared exactly, so the keepalive must be passed as the same double the
        // relay requested.
        std::vector<double> out;
        for (double r : requests())
            if (r != keepalive) out.push_back(r);
        return out;
    }
    void setJitter(double jitter) { jitter_ = jitter; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double now_ = 0;
    int sleeping_ = 0;
    std::vector<double> requests_;
    // Returned by every jitter() call until setJitter replaces it.
    double jitter_ = 0.5;
};

class FakeLiveIndex final : public LiveIndex {
public:
    // Any exception the grammar throws for bad text reaches the caller unchanged.
    void validate(const std::string& text) const override { (void)FTSGrammar::parse(text); }
    LiveSearchResult search(const std::string& text, std::int64_t limit) override {
        std::lock_guard held(mutex_);
        // Recorded before the optional failure, so a test also sees what was asked of a broken
        // index.
        searches.emplace_back(text, limit);
        if (fail) throw std::runtime_error("index gone");
        return result;
    }
    std::int64_t itemCount() override { return items; }

    std::mutex mutex_;
    LiveSearchResult result;
    std::vector<std::pair<std::string, std::int64_t>> searches;
    bool fail = false;
    std::int64_t items = 42;
};

class FakeLiveActions final : public LiveCollectorActions {
public:
    // Every call is counted; both fields are atomic so the test may flip paused while the relay
    // thread reads it.
    bool isPaused() override {
        ++pauseChecks;
        return paused;
    }
    // A hit is in scope unless its hitRef was put in outOfScope.
    bool inScope(const LiveIndexHit& hit) override { return !outOfScope.contains(hit.hitRef); }
    std::optional<std::string> prioritise(const LiveIndexHit& hit) override {
        // Recorded before the optional failure; on success the hit's own entryID is returned as
        // the answer.
        prioritised.push_back(hit.hitRef);
        if (failPrioritise) throw std::runtime_error("store gone");
        return hit.entryID;
    }

    std::atomic<bool> paused{false};
    std::atomic<int> pauseChecks{0};
    std::set<std::string> outOfScope;
    std::vector<std::string> prioritised;
    bool failPrioritise = false;
};

// A log over a real file whose appends of some events, or whose reads, fail.
class FailingQueryLog final : public LiveQueryLog {
public:
    // Wraps a real log, and everything not made to fail is passed through to it.
    explicit FailingQueryLog(std::shared_ptr<LiveQueryLog> inner) : inner_(std::move(inner)) {}
    void append(const LiveQueryLogEntry& entry) override {
        // A failing append never reaches the inner log, so the event is absent from later reads.
        if (failEvents.contains(entry.event)) throw std::runtime_error("disk full");
        inner_->append(entry);
    }
    std::vector<LiveQueryLogEntry> entries() const override {
        // failReads stops all three readers alike.
        if (failReads) throw std::runtime_error("unreadable");
        return inner_->entries();
    }
    bool received(const std::string& queryID) const override {
        if (failReads) throw std::runtime_error("unreadable");
        return inner_->received(queryID);
    }
    std::optional<std::vector<LiveIndexHit>> answeredHits(const std::string& queryID) const override {
        if (failReads) throw std::runtime_error("unreadable");
        return inner_->answeredHits(queryID);
    }

    std::set<std::string> failEvents;
    bool failReads = false;

private:
    std::shared_ptr<LiveQueryLog> inner_;
};

}  // namespace orvo::test
