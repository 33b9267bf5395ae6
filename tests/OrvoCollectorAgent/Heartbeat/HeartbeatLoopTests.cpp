// The heartbeat loop with scripted beats and a timer that records the
// intervals it is asked to sleep: when beats happen, which interval follows
// which result, pokes, the revocation paths, and stopping.
#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/FakeHeartbeatTimer.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using Result = HeartbeatExchange::Result;
using Time = std::chrono::system_clock::time_point;
using test::FakeHeartbeatTimer;

// Scripted beats; past the script every beat fails. Records what happened in order.
class Script {
public:
    // The results are moved into a deque so each beat can take the next one from the front.
    explicit Script(std::vector<Result> results) : results_(results.begin(), results.end()) {}

    // Each beat is counted and recorded under the lock, and the callback then runs outside it with
    // the 1-based beat number; past the script a beat fails with no status.
    HeartbeatLoop::Beat beat(std::function<void(int)> during = {}) {
        return [this, during](const HeartbeatContext& context, Time now) {
            int n;
            {
                std::lock_guard held(mutex_);
                events_.push_back("beat " + context.deviceID);
                times_.push_back(now);
                n = ++beats_;
            }
            if (during) during(n);
            std::lock_guard held(mutex_);
            if (results_.empty()) return Result::failed(std::nullopt);
            Result r = results_.front();
            results_.pop_front();
            return r;
        };
    }
    // Each call yields a numbered device ID, so the events show which context each beat received.
    HeartbeatLoop::ContextSource context() {
        return [this] {
            std::lock_guard held(mutex_);
            HeartbeatContext c;
            c.deviceID = "context" + std::to_string(++contexts_);
            return c;
        };
    }
    // A wipe is written as "wipe" and every other action by its type, so the order of the actions
    // shows in the event text.
    HeartbeatLoop::ActionsHandler onActions() {
        return [this](const std::vector<AgentAction>& actions) {
            std::lock_guard held(mutex_);
            std::string text = "actions";
            for (const auto& a : actions) text += " " + (a.actionCase() == AgentAction::Case::wipe ? "wipe" : a.type());
            events_.push_back(text);
        };
    }
    HeartbeatLoop::RevokedHandler onRevoked() {
        return [this] {
            std::lock_guard held(mutex_);
            events_.push_back("revoked");
        };
    }
    std::vector<std::string> events() const {
        std::lock_guard held(mutex_);
        return events_;
    }
    std::vector<Time> times() const {
        std::lock_guard held(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result> results_;
    std::vector<std::string> events_;
    std::vector<Time> times_;
    int beats_ = 0;
    int contexts_ = 0;
};

// failed carries status 503, so it differs from a failure with no status.
Result ok(std::int64_t interval, std::vector<AgentAction> actions = {}) { return Result::ok(interval, std::move(actions)); }
const Result failed = Result::failed(503);

// After a failure the loop sleeps the interval of the last successful beat, 300 before any
// success. There is no sleep after the last beat, because the limit ends the run first.
TEST(HeartbeatLoopTest, IntervalFollowsTheLastSuccessfulBeat) {
    struct Case {
        const char* name;
        std::vector<Result> results;
        std::vector<std::int64_t> sleeps;  // one after each beat but the last
    };
    const Case cases[] = {
        {"unreachable from the start", {failed, failed, failed}, {300, 300}},
        {"server sends none", {ok(300), ok(300), ok(300)}, {300, 300}},
        {"server asks for 60", {ok(60), ok(60), ok(60)}, {60, 60}},
        {"failures keep the interval set", {failed, ok(1800), failed, failed, ok(120), failed}, {300, 1800, 1800, 1800, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.results);
        auto timer = std::make_shared<FakeHeartbeatTimer>(true);
        HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
        // The second argument is the beat limit.
        loop.run(std::stop_token(), static_cast<std::int64_t>(c.results.size()));
        EXPECT_EQ(loop.beats(), static_cast<std::int64_t>(c.results.size()));
        EXPECT_EQ(timer->intervals(), c.sleeps);
    }
}

// Each clock read returns the next multiple of 1000 s, so the recorded times show one clock read
// per beat, passed straight to that beat.
TEST(HeartbeatLoopTest, FirstBeatComesAtOnceAndEachBeatHasAFreshContextAndTime) {
    Script script({ok(60), ok(60)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(true);
    int clockReads = 0;
    const auto clock = [&] { return Time(std::chrono::seconds(1000 * ++clockReads)); };
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), clock, timer);
    loop.run(std::stop_token(), 2);
    EXPECT_EQ(script.events(), (std::vector<std::string>{"beat context1", "beat context2"}));
    EXPECT_EQ(script.times(), (std::vector<Time>{Time(std::chrono::seconds(1000)), Time(std::chrono::seconds(2000))}));
    EXPECT_EQ(timer->intervals(), std::vector<std::int64_t>{60});
}

// Limits 0 and 1 both give one beat and no sleep: the limit is checked only after a beat.
TEST(HeartbeatLoopTest, BeatLimitIsTestedAfterTheBeat) {
    for (std::int64_t limit : {0, 1}) {
        Script script({});
        auto timer = std::make_shared<FakeHeartbeatTimer>(true);
        HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
        loop.run(std::stop_token(), limit);
        EXPECT_EQ(loop.beats(), 1) << limit;
        EXPECT_TRUE(timer->intervals().empty());
    }
}

// The actions reach the handler after the beat that returned them and before the next beat; beats
// without actions do not call the handler at all.
TEST(HeartbeatLoopTest, ActionsGoToTheAgentInOrder) {
    Script script({ok(300, {AgentAction::queued("walk"), AgentAction::queued("rotate")}), ok(300), failed});
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {},
                       std::make_shared<FakeHeartbeatTimer>(true));
    loop.run(std::stop_token(), 3);
    EXPECT_EQ(script.events(), (std::vector<std::string>{"beat context1", "actions walk rotate", "beat context2",
                                                         "beat context3"}));
}

// A wipe is not passed to the actions handler, not even with the walk beside it: one more beat
// runs, then onRevoked is called and the loop ends without sleeping.
TEST(HeartbeatLoopTest, RevokeCommandGetsOneMoreBeatThenTheRevocation) {
    Script script({ok(300, {AgentAction::queued("walk"), AgentAction::wipe()}), ok(300)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(true);
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
    loop.run(std::stop_token());
    EXPECT_EQ(script.events(), (std::vector<std::string>{"beat context1", "beat context2", "revoked"}));
    // The extra beat after a wipe is not counted in beats().
    EXPECT_EQ(loop.beats(), 1);
    EXPECT_TRUE(timer->intervals().empty());
}

// A revoked result ends the loop at once, so the third scripted result is never used.
TEST(HeartbeatLoopTest, RevokedAnswerEndsTheLoopWithoutAnotherBeat) {
    Script script({ok(60), Result::revoked(), ok(60)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(true);
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
    loop.run(std::stop_token());
    EXPECT_EQ(script.events(), (std::vector<std::string>{"beat context1", "beat context2", "revoked"}));
    EXPECT_EQ(loop.beats(), 2);
}

// Two pokes during one sleep collapse into one early beat: after it the loop goes back to sleep
// rather than beating again, and the poke flag has been cleared.
TEST(HeartbeatLoopTest, PokesDuringASleepGiveOneEarlyBeat) {
    Script script({ok(1800), ok(1800), ok(1800)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(false);
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });
    ASSERT_TRUE(timer->awaitSleeps(1));
    loop.poke();
    loop.poke();
    EXPECT_EQ(loop.beats(), 1);
    timer->release();
    ASSERT_TRUE(timer->awaitSleeps(2));
    EXPECT_EQ(loop.beats(), 2);
    EXPECT_FALSE(loop.poked());  // used up by the beat it caused
    EXPECT_TRUE(loop.sleeping());
    thread.request_stop();
    thread.join();
    EXPECT_EQ(loop.beats(), 2);
    EXPECT_EQ(timer->intervals(), (std::vector<std::int64_t>{1800, 1800}));
}

// self is set after construction because the callback needs the loop that is built from it.
TEST(HeartbeatLoopTest, PokeDuringABeatGivesOneMoreBeatRightAfter) {
    Script script({ok(900), ok(900), ok(900)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(false);
    HeartbeatLoop* self = nullptr;
    // Poking during beat 1 makes beat 2 follow with no sleep in between, so only one interval is
    // recorded.
    HeartbeatLoop loop(script.beat([&](int n) {
                           if (n == 1) self->poke();
                       }),
                       script.context(), script.onActions(), script.onRevoked(), {}, timer);
    self = &loop;
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });
    ASSERT_TRUE(timer->awaitSleeps(1));
    EXPECT_EQ(loop.beats(), 2);
    thread.request_stop();
    thread.join();
    EXPECT_EQ(script.events(), (std::vector<std::string>{"beat context1", "beat context2"}));
    EXPECT_EQ(timer->intervals(), std::vector<std::int64_t>{900});
}

// The stop is checked before the first beat and after each beat, so no beat or sleep follows a
// stop request.
TEST(HeartbeatLoopTest, StopEndsTheLoopWithoutAnotherBeat) {
    // Requested before the start: no beat at all.
    {
        Script script({});
        HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {},
                           std::make_shared<FakeHeartbeatTimer>(true));
        std::stop_source stop;
        stop.request_stop();
        loop.run(stop.get_token());
        EXPECT_EQ(loop.beats(), 0);
    }
    // Requested during a beat: that beat ends the loop.
    {
        Script script({});
        std::stop_source stop;
        HeartbeatLoop loop(script.beat([&](int) { stop.request_stop(); }), script.context(), script.onActions(),
                           script.onRevoked(), {}, std::make_shared<FakeHeartbeatTimer>(true));
        loop.run(stop.get_token());
        EXPECT_EQ(loop.beats(), 1);
    }
}

// A context source that throws makes a failed beat without calling the beat function: the script
// is not consumed, so the intervals are 300 (no success yet) and then 60, and the exception's
// class is logged.
TEST(HeartbeatLoopTest, ContextThatCannotBeHadIsAFailedBeat) {
    Script script({ok(60), ok(60)});
    int calls = 0;
    auto timer = std::make_shared<FakeHeartbeatTimer>(true);
    CapturingLogSink capture;
    HeartbeatLoop loop(
        script.beat(),
        [&]() -> HeartbeatContext {
            if (++calls == 1) throw std::runtime_error("no identity");
            return HeartbeatContext{};
        },
        script.onActions(), script.onRevoked(), {}, timer, CollectorLog(capture.sink()));
    loop.run(std::stop_token(), 3);
    EXPECT_EQ(loop.beats(), 3);
    EXPECT_EQ(timer->intervals(), (std::vector<std::int64_t>{300, 60}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"heartbeat.beat_failed failure=runtime_error"});
}

// An actions handler that throws is logged with its class and errno, while the beat still counts
// as successful.
TEST(HeartbeatLoopTest, ActionsTheAgentCannotTakeAreToldAndTheBeatsGoOn) {
    Script script({ok(60, {AgentAction::queued("walk")}), ok(120)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(true);
    CapturingLogSink capture;
    HeartbeatLoop loop(
        script.beat(), script.context(),
        [](const std::vector<AgentAction>&) { throw std::system_error(ENOSPC, std::generic_category(), "store"); },
        script.onRevoked(), {}, timer, CollectorLog(capture.sink()));
    loop.run(std::stop_token(), 2);
    EXPECT_EQ(loop.beats(), 2);
    // The beat itself went well: its interval holds.
    EXPECT_EQ(timer->intervals(), (std::vector<std::int64_t>{60}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"heartbeat.actions_failed failure=system_error errno=28"});
}

// No timer is passed, so the loop uses its real one.
TEST(HeartbeatLoopTest, SystemTimerWakesOnPokeAndOnStop) {
    // Real waits of 300 s that only a poke or the stop can end early.
    Script script({ok(3600), ok(3600)});
    std::mutex mutex;
    std::condition_variable beaten;
    int beats = 0;
    HeartbeatLoop loop(script.beat([&](int n) {
                           std::lock_guard held(mutex);
                           beats = n;
                           beaten.notify_all();
                       }),
                       script.context(), script.onActions(), script.onRevoked());
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });
    // Waits up to 30 s for beat n, using the mutex and condition variable the beat callback
    // signals.
    const auto awaitBeat = [&](int n) {
        std::unique_lock held(mutex);
        return beaten.wait_for(held, std::chrono::seconds(30), [&] { return beats >= n; });
    };
    ASSERT_TRUE(awaitBeat(1));
    ASSERT_TRUE(test::eventually([&] { return loop.sleeping(); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(1)));
    loop.poke();
    ASSERT_TRUE(awaitBeat(2));
    ASSERT_TRUE(test::eventually([&] { return loop.sleeping(); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(1)));
    thread.request_stop();
    thread.join();
    EXPECT_EQ(loop.beats(), 2);
}

// A second run while the first is sleeping returns without beating; the jthread destructor then
// requests stop and joins the first run.
TEST(HeartbeatLoopTest, SecondRunWhileRunningReturnsAtOnce) {
    Script script({ok(300)});
    auto timer = std::make_shared<FakeHeartbeatTimer>(false);
    HeartbeatLoop loop(script.beat(), script.context(), script.onActions(), script.onRevoked(), {}, timer);
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });
    ASSERT_TRUE(timer->awaitSleeps(1));
    loop.run(std::stop_token(), 5);
    EXPECT_EQ(loop.beats(), 1);
}

}  // namespace
}  // namespace orvo
