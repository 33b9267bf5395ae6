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

TEST(EventRecords, TheProgressLineCountsWhatIsWalkedAndSent) {
    Written drawn;
    double now = 100;
    auto progress = std::make_shared<ProgressLine>(drawn.sink(), [&now] { return now; });
    const auto sink = eventRecordSink({.journal = false, .terminal = true}, nullptr, [](std::string_view) {}, progress);
    EXPECT_EQ(progress->text(), "");
    sink("walk.source walk=w entries=40");
    sink("walk.source walk=w entries=2");
    EXPECT_EQ(progress->text(), "Walking: 42 items listed");
    EXPECT_EQ(drawn.lines.back(), "\r\033[KWalking: 42 items listed\r");
    sink("manifest.accepted manifest=m needed=10 held=32");
    sink("entry.transfer manifest=m ordinal=1 verified=1");
    now = 102;
    sink("entry.transfer manifest=m ordinal=2 verified=1");
    sink("entry.transfer manifest=m ordinal=3 verified=1");
    EXPECT_EQ(progress->text(), "Sending: 3 of 10 items sent (1.0 items/s, about 7 s left)");
    progress->finish();
    EXPECT_EQ(drawn.lines.back(), "\r\033[K");
}

}  // namespace
}  // namespace orvo::collect
