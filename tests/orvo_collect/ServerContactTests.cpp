// What the custodian is told while the client retries, and the one-shot
// run's bounded wait for an unreachable server (a fake clock and sleep).
#include "orvo_collect/ServerContact.h"

#include "orvo_collect/EventRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::collect {
namespace {

using Attempt = CollectorClient::Attempt;
using Cause = HTTPTransportError::Cause;
using Kind = HTTPTransportError::Kind;
using namespace std::chrono_literals;

Attempt transport(Kind kind, Cause cause, bool retrying = true) {
    Attempt a;
    a.outcome = Attempt::Outcome::transportFailed;
    a.transport = kind;
    a.cause = cause;
    a.detail = "http transport: something";
    a.retrying = retrying;
    return a;
}

Attempt refused(std::int64_t status, bool retrying = false, std::optional<std::string> code = std::nullopt) {
    Attempt a;
    a.outcome = Attempt::Outcome::refused;
    a.status = status;
    a.code = std::move(code);
    a.retrying = retrying;
    return a;
}

TEST(ServerContact, EachFailureHasItsOwnWords) {
    const std::string s = "firm.example:8443";
    const std::vector<std::pair<Attempt, std::optional<std::string>>> cases{
        {transport(Kind::couldNotConnect, Cause::connectionRefused),
         "Can't reach the firm's server at firm.example:8443: connection refused; retrying"},
        {transport(Kind::couldNotConnect, Cause::nameNotFound),
         "Can't reach the firm's server at firm.example:8443: its name was not found; retrying"},
        {transport(Kind::couldNotConnect, Cause::networkUnreachable),
         "Can't reach the firm's server at firm.example:8443: no route to it from this computer's network; retrying"},
        {transport(Kind::timedOut, Cause::unspecified),
         "Can't reach the firm's server at firm.example:8443: timed out; retrying"},
        {transport(Kind::connectionLost, Cause::unspecified, false),
         "Can't reach the firm's server at firm.example:8443: the connection was cut off"},
        {transport(Kind::tls, Cause::untrustedCertificate),
         "Can't trust the firm's server at firm.example:8443: its certificate is not trusted on this computer; "
         "retrying"},
        {transport(Kind::tls, Cause::certificateNameMismatch),
         "Can't trust the firm's server at firm.example:8443: its certificate is for another name; retrying"},
        {transport(Kind::tls, Cause::certificateExpired),
         "Can't trust the firm's server at firm.example:8443: its certificate has expired or is not yet valid; "
         "retrying"},
        {transport(Kind::tls, Cause::unspecified),
         "Can't make a secure connection to the firm's server at firm.example:8443; retrying"},
        {refused(404),
         "The firm's server at firm.example:8443 has no collector service at this address (HTTP 404, not found); "
         "check the --server address"},
        {refused(403), "The firm's server at firm.example:8443 refused this computer (HTTP 403, forbidden)"},
        {refused(401), "The firm's server at firm.example:8443 did not accept this computer's credential (HTTP 401)"},
        {refused(503, true), "The firm's server at firm.example:8443 is not working properly (HTTP 503); retrying"},
        {refused(429, true), "The firm's server at firm.example:8443 asks this computer to wait (HTTP 429); retrying"},
        // The collector's own dialogue with the server needs no word here.
        {refused(409), std::nullopt},
        {refused(422), std::nullopt},
        {refused(401, false, "device_revoked"), std::nullopt},
        {Attempt{}, std::nullopt},
    };
    for (const auto& [attempt, line] : cases)
        EXPECT_EQ(ServerContact::describe(attempt, s), line) << (line ? *line : "(nothing)");
}

TEST(ServerContact, TheServerIsNamedByHostAndPort) {
    EXPECT_EQ(ServerContact::serverName("https://firm.example/collector/v1"), "firm.example");
    EXPECT_EQ(ServerContact::serverName("http://127.0.0.1:8080/collector/v1"), "127.0.0.1:8080");
}

struct Said {
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

// Once per kind of failure, not per retry; after an answer the same failure is news again.
TEST(ServerContact, OneLinePerKindOfFailureUntilTheServerAnswers) {
    Said said;
    ServerContact contact("h", std::nullopt, said.sink(), CancellationToken());
    const Attempt down = transport(Kind::couldNotConnect, Cause::connectionRefused);
    for (int i = 0; i < 5; ++i) contact.observe(down);
    contact.observe(transport(Kind::couldNotConnect, Cause::connectionRefused, false));
    contact.observe(refused(503, true));
    contact.observe(refused(503, true));
    ASSERT_EQ(said.lines.size(), 2u);
    EXPECT_EQ(said.lines[0], "Can't reach the firm's server at h: connection refused; retrying");
    EXPECT_EQ(said.lines[1], "The firm's server at h is not working properly (HTTP 503); retrying");
    contact.observe(Attempt{});
    contact.observe(down);
    ASSERT_EQ(said.lines.size(), 3u);
    EXPECT_EQ(said.lines[2], said.lines[0]);
}

// On a terminal a retried failure shows in the progress line, every one of
// them, never as a line of its own; the line gives it up once the server
// answers; a failure that is not retried is still said; the log records
// every retry.
TEST(ServerContact, OnATerminalARetryShowsInTheProgressLineAndTheLogKeepsEach) {
    Said said;
    std::vector<std::string> records;
    std::vector<std::string> drawn;
    auto line = std::make_shared<ProgressLine>([&drawn](std::string_view text) { drawn.emplace_back(text); },
                                               [] { return 0.0; });
    ServerContact contact("h", std::nullopt, said.sink(), CancellationToken(), [] { return ServerContact::Clock::now(); },
                          CollectorLog([&records](std::string_view record) { records.emplace_back(record); }));
    contact.showRetrying([line](std::optional<std::string> cause) { line->retrying(std::move(cause)); });
    line->needed(1, 40);
    const std::string sending = "Sending: 0 of 1 item, 0 bytes of 40 bytes sent";

    for (int i = 0; i < 3; ++i) {
        contact.observe(refused(503, true));
        EXPECT_EQ(line->text(), sending + "; retrying: the firm's server at h is not working properly (HTTP 503)");
        contact.observe(Attempt{});
        EXPECT_EQ(line->text(), sending);
    }
    contact.observe(transport(Kind::connectionLost, Cause::unspecified));
    EXPECT_EQ(drawn.back(), "\r\033[K" + sending + "; retrying: can't reach the firm's server at h: the connection "
                            "was cut off\r");
    EXPECT_TRUE(said.lines.empty());
    EXPECT_EQ(records, (std::vector<std::string>{"server.retrying status=503", "server.retrying status=503",
                                                 "server.retrying status=503", "server.retrying cause=connection_lost"}));

    contact.observe(refused(403));
    EXPECT_EQ(said.lines, std::vector<std::string>{"The firm's server at h refused this computer (HTTP 403, forbidden)"});
}

// A one-shot run: the waits between attempts are cut to what is left of the
// bound, and once the server has been unreachable for all of it, the run is
// cancelled after one line saying so.
TEST(ServerContact, ABoundedWaitGivesUpOnceTheBoundIsOver) {
    Said said;
    ServerContact::Clock::time_point now{std::chrono::hours(1)};
    CancellationToken run;
    ServerContact contact("h", 10s, said.sink(), run, [&now] { return now; });
    std::vector<std::uint64_t> waits;
    const SleepOperation sleep = contact.bounded([&](std::uint64_t ns) {
        waits.push_back(ns);
        now += std::chrono::nanoseconds(ns);
    });
    const Attempt down = transport(Kind::couldNotConnect, Cause::connectionRefused);

    contact.observe(down);
    sleep(4'000'000'000);
    contact.observe(down);
    sleep(30'000'000'000);  // cut to the 6 s left
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{4'000'000'000, 6'000'000'000}));
    EXPECT_FALSE(contact.gaveUp());
    EXPECT_FALSE(run.isCancelled());

    contact.observe(down);
    EXPECT_THROW(sleep(1'000'000'000), CancelledError);
    EXPECT_TRUE(contact.gaveUp());
    EXPECT_TRUE(run.isCancelled());
    EXPECT_EQ(waits.size(), 2u);
    ASSERT_EQ(said.lines.size(), 2u);
    EXPECT_EQ(said.lines[1],
              "gave up waiting for the firm's server at h after 10 seconds (--wait); what is not sent yet stays "
              "queued for the next run");
    // Said once, however many requests end there.
    EXPECT_THROW(sleep(1), CancelledError);
    EXPECT_EQ(said.lines.size(), 2u);
}

// On a terminal the custodian sees the minutes left of the bound go down: the
// wait is made in steps that end where that number changes, and the count
// gives way once the server answers or the wait is given up.
TEST(ServerContact, TheMinutesLeftAreShownAsTheyGoDown) {
    Said said;
    ServerContact::Clock::time_point now{std::chrono::hours(1)};
    ServerContact contact("h", 130s, said.sink(), CancellationToken(), [&now] { return now; });
    std::vector<std::optional<std::int64_t>> shown;
    contact.showWaiting([&](std::optional<std::int64_t> minutes) { shown.push_back(minutes); });
    std::vector<std::uint64_t> waits;
    const SleepOperation sleep = contact.bounded([&](std::uint64_t ns) {
        waits.push_back(ns);
        now += std::chrono::nanoseconds(ns);
    });
    const Attempt down = transport(Kind::couldNotConnect, Cause::connectionRefused);

    contact.observe(down);
    sleep(5'000'000'000);  // within the third minute left
    sleep(300'000'000'000);  // cut to the 125 s left, in steps
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5'000'000'000, 5'000'000'000, 60'000'000'000, 60'000'000'000}));
    EXPECT_EQ(shown, (std::vector<std::optional<std::int64_t>>{3, 3, 2, 1}));
    contact.observe(down);
    EXPECT_THROW(sleep(1'000'000'000), CancelledError);
    EXPECT_EQ(shown.back(), std::nullopt);

    // An answer ends the count as well.
    ServerContact answered("h", 600s, said.sink(), CancellationToken(), [&now] { return now; });
    shown.clear();
    answered.showWaiting([&](std::optional<std::int64_t> minutes) { shown.push_back(minutes); });
    const SleepOperation wait = answered.bounded([&](std::uint64_t ns) { now += std::chrono::nanoseconds(ns); });
    answered.observe(down);
    wait(1'000'000'000);
    answered.observe(Attempt{});
    EXPECT_EQ(shown, (std::vector<std::optional<std::int64_t>>{10, std::nullopt}));
}

// An answer in between starts the bound afresh; without a bound (the agent)
// the client's waits pass through unchanged.
TEST(ServerContact, AnAnswerStartsTheBoundAfreshAndTheAgentHasNone) {
    Said said;
    ServerContact::Clock::time_point now{std::chrono::hours(1)};
    ServerContact contact("h", 10s, said.sink(), CancellationToken(), [&now] { return now; });
    const SleepOperation sleep = contact.bounded([&](std::uint64_t ns) { now += std::chrono::nanoseconds(ns); });
    const Attempt down = transport(Kind::timedOut, Cause::unspecified);
    contact.observe(down);
    sleep(8'000'000'000);
    contact.observe(Attempt{});
    contact.observe(down);
    sleep(8'000'000'000);
    contact.observe(down);
    EXPECT_NO_THROW(sleep(1'000'000'000));
    EXPECT_FALSE(contact.gaveUp());

    ServerContact agent("h", std::nullopt, said.sink(), CancellationToken(), [&now] { return now; });
    std::vector<std::uint64_t> waits;
    const SleepOperation unbounded = agent.bounded([&](std::uint64_t ns) { waits.push_back(ns); });
    agent.observe(down);
    now += std::chrono::hours(24);
    unbounded(300'000'000'000);
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{300'000'000'000}));
    EXPECT_FALSE(agent.gaveUp());
}

}  // namespace
}  // namespace orvo::collect
