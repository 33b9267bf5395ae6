#include "orvo_collect/EventRecords.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::collect {
namespace {

TEST(EventRecords, PriorityByEvent) {
    const std::pair<const char*, int> cases[] = {
        {"walk.failed walk=x", 3},         {"manifest.refused status=409", 3}, {"manifest.too_large", 3},
        {"credential.rotate_failed", 3},   {"heartbeat.compose_failed", 3},   {"part.not_stored", 3},
        {"manifest.unreachable", 4},       {"relay.unavailable", 4},          {"secret_store.file_fallback", 4},
        {"heartbeat.revoked", 4},          {"walk.stopped", 4},               {"revoke.wiped steps=3", 5},
        {"agent.stopped", 5},              {"enroll.ok", 5},                  {"entry.transfer ordinal=1", 7},
        {"walk.source entries=3", 7},      {"heartbeat.ok", 6},               {"manifest.accepted needed=2", 6},
        {"agent.program_replaced", 5},     {"agent.program_removed", 5},
        {"agent.program_lookup_failed reason=EACCES errno=13", 3},
    };
    for (const auto& [line, priority] : cases) EXPECT_EQ(eventPriority(line), priority) << line;
}

struct Written {
    std::vector<std::string> lines;
    CollectorLog::Sink sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST(EventRecords, TheJournalGetsEveryRecordWithItsPriority) {
    Written out;
    const auto sink = eventRecordSink({.journal = true, .terminal = false}, nullptr, out.sink());
    sink("walk.failed walk=x");
    sink("entry.transfer ordinal=1");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"<3>walk.failed walk=x", "<7>entry.transfer ordinal=1"}));
}

TEST(EventRecords, ATerminalShowsFailuresOnlyUnlessVerbose) {
    Written out;
    auto verbose = std::make_shared<std::atomic<bool>>(false);
    const auto sink = eventRecordSink({.journal = false, .terminal = true}, verbose, out.sink());
    sink("secret_store.file_fallback");
    sink("entry.transfer ordinal=1");
    sink("walk.failed walk=x");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"\r\033[Kwalk.failed walk=x"}));
    *verbose = true;
    sink("entry.transfer ordinal=2");
    EXPECT_EQ(out.lines.back(), "entry.transfer ordinal=2");
    // Not a terminal: every record as it is.
    Written piped;
    const auto plain = eventRecordSink({}, nullptr, piped.sink());
    plain("secret_store.file_fallback");
    EXPECT_EQ(piped.lines, (std::vector<std::string>{"secret_store.file_fallback"}));
}

// The line as the pass tells it: items and bytes hashed while walking; items
// and bytes sent of the total, the rate and the time left while sending; and
// a summary in its place at the end. The clock is the test's own.
TEST(EventRecords, TheProgressLineCountsItemsAndBytesWalkedAndSent) {
    Written drawn;
    double now = 100;
    auto line = std::make_shared<ProgressLine>(drawn.sink(), [&now] { return now; });
    const std::shared_ptr<const PassProgress> pass = ProgressLine::passProgress(line);
    EXPECT_EQ(line->text(), "");
    EXPECT_EQ(line->summary(), "");
    pass->listed(1500);
    EXPECT_EQ(drawn.lines.back(), "\r\033[KWalking: 1 item, 1.5 kB hashed\r");
    pass->listed(0);  // a link or an unreadable item: listed, nothing read
    for (int i = 0; i < 40; ++i) pass->listed(2'000'000);
    EXPECT_EQ(line->text(), "Walking: 42 items, 80 MB hashed");
    pass->needed(10, 5'000'000);
    EXPECT_EQ(line->text(), "Sending: 0 of 10 items, 0 bytes of 5.0 MB sent");
    EXPECT_EQ(drawn.lines.back(), "\r\033[KSending: 0 of 10 items, 0 bytes of 5.0 MB sent\r");
    now = 104;
    pass->sent(1'000'000);
    pass->sent(1'000'000);
    pass->needed(2, 1'000'000);  // a later part of the same walk
    EXPECT_EQ(line->text(), "Sending: 2 of 12 items, 2.0 MB of 6.0 MB sent, 500 kB/s, about 8 s left");
    now = 1304;  // 20 minutes on: the rate falls and the time left grows
    EXPECT_EQ(line->text(), "Sending: 2 of 12 items, 2.0 MB of 6.0 MB sent, 1.7 kB/s, about 40 min left");
    for (int i = 0; i < 10; ++i) pass->sent(400'000);
    EXPECT_EQ(line->text(), "Sending: 12 of 12 items, 6.0 MB of 6.0 MB sent, 5.0 kB/s");
    line->finish();
    EXPECT_EQ(drawn.lines.back(), "\r\033[KHashed 80 MB in 42 items; sent 12 of 12 items (6.0 MB) in 20 min, 5.0 kB/s.\n");
    // A second finish draws nothing more.
    const std::size_t count = drawn.lines.size();
    line->finish();
    EXPECT_EQ(drawn.lines.size(), count);
}

// Redrawing every item of a large walk would flood the terminal: between two
// drawings at least redrawSeconds pass, except when the line changes in kind
// or the last needed item is sent.
TEST(EventRecords, TheProgressLineIsNotRedrawnForEveryItem) {
    Written drawn;
    double now = 0;
    auto line = std::make_shared<ProgressLine>(drawn.sink(), [&now] { return now; });
    for (int i = 0; i < 1000; ++i) line->listed(10);
    EXPECT_EQ(drawn.lines.size(), 1u);
    now += ProgressLine::redrawSeconds;
    line->listed(10);
    EXPECT_EQ(drawn.lines.size(), 2u);
    EXPECT_EQ(drawn.lines.back(), "\r\033[KWalking: 1001 items, 10 kB hashed\r");
    line->needed(2, 20);
    EXPECT_EQ(drawn.lines.size(), 3u);
    line->sent(10);
    EXPECT_EQ(drawn.lines.size(), 3u);
    line->sent(10);
    EXPECT_EQ(drawn.lines.size(), 4u);
    EXPECT_EQ(drawn.lines.back(), "\r\033[KSending: 2 of 2 items, 20 bytes of 20 bytes sent\r");
    // Nothing counted: finish only clears.
    Written none;
    ProgressLine idle(none.sink(), [] { return 0.0; });
    idle.finish();
    EXPECT_TRUE(none.lines.empty());
}

// A one-shot run waiting for an unreachable server: the line counts down the
// minutes left of --wait in place of what it showed, and gives it back once
// the server answers; a line that showed nothing else goes.
TEST(EventRecords, TheProgressLineCountsDownTheWaitForTheServer) {
    Written drawn;
    double now = 0;
    auto line = std::make_shared<ProgressLine>(drawn.sink(), [&now] { return now; });
    line->waitingForServer(10);
    EXPECT_EQ(drawn.lines.back(), "\r\033[Kwaiting for the firm's server: retrying for 10 more minutes\r");
    line->waitingForServer(10);  // the same words are not drawn again
    EXPECT_EQ(drawn.lines.size(), 1u);
    line->waitingForServer(1);
    EXPECT_EQ(drawn.lines.back(), "\r\033[Kwaiting for the firm's server: retrying for 1 more minute\r");
    line->waitingForServer(std::nullopt);
    EXPECT_EQ(drawn.lines.back(), "\r\033[K");
    EXPECT_EQ(line->text(), "");

    line->needed(2, 20);
    line->waitingForServer(3);
    EXPECT_EQ(line->text(), "waiting for the firm's server: retrying for 3 more minutes");
    line->waitingForServer(std::nullopt);
    EXPECT_EQ(drawn.lines.back(), "\r\033[KSending: 0 of 2 items, 0 bytes of 20 bytes sent\r");
    // The summary tells what was sent, not the wait.
    line->waitingForServer(2);
    line->finish();
    EXPECT_EQ(drawn.lines.back(), "\r\033[KSent 0 of 2 items (0 bytes).\n");
}

TEST(EventRecords, DurationsInWords) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"}, {0.4, "0 s"}, {59.4, "59 s"}, {59.6, "1 min"}, {89, "1 min"}, {91, "2 min"},
        {3569, "59 min"}, {3600, "1 h 0 min"}, {7500, "2 h 5 min"}, {-3, "0 s"},
    };
    for (const auto& [seconds, words] : cases) EXPECT_EQ(durationWords(seconds), words) << seconds;
}

}  // namespace
}  // namespace orvo::collect
