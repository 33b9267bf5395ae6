/*
 * Checks that the two query-log counters, the free function and CollectorModel's static one, give
 * the same count and count only lines whose "event" is the string "received". Each case writes its
 * log into a fresh temporary folder and reads it back through both.
 */
#include "ORVO_Collector/QueryLogCount.h"

#include "ORVO_Collector/CollectorModel.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

TEST(QueryLogCountTest, CountsReceivedSearchesOnly) {
    // In the raw string, the \n inside "text" is a backslash and an n, not a line break, so each
    // event stays on one line.
    const std::string received = R"({"at":"2026-01-01T00:00:00Z","event":"received","queryID":"q1","text":"a\nb"})";
    const std::string answered = R"({"at":"2026-01-01T00:00:01Z","event":"answered","hitCount":2,"queryID":"q1"})";
    const std::string refused = R"({"at":"2026-01-01T00:00:02Z","code":"paused","event":"refused","queryID":"q2"})";
    struct Case {
        const char* name;
        std::string content;
        std::int64_t count;
    };
    // Blank lines, broken JSON, an array, a bare string and an event that is a number count as
    // nothing, while a last line with no line feed still counts: received, received gives 2.
    const Case cases[] = {
        {"empty", "", 0},
        {"three searches", received + "\n" + received + "\n" + received + "\n", 3},
        {"answers and refusals are not searches", received + "\n" + answered + "\n" + refused + "\n", 1},
        {"last line without a line feed", received + "\n" + received, 2},
        {"blank and broken lines skipped", "\n" + received + "\n{not json\n\n[1]\n\"received\"\n", 1},
        {"event of another type", R"({"event":1})" "\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "query-log.jsonl", c.content);
        EXPECT_EQ(countReceivedSearches((dir / "query-log.jsonl").string()), c.count);
        // Both counters must agree on every case.
        EXPECT_EQ(CollectorModel::countQueryLogLines((dir / "query-log.jsonl").string()), c.count);
    }
}

TEST(QueryLogCountTest, MissingOrUnreadableCountsZero) {
    TempDir dir;
    EXPECT_EQ(countReceivedSearches((dir / "absent.jsonl").string()), 0);
    // A folder in place of the log counts zero, as a missing file does.
    EXPECT_EQ(countReceivedSearches(dir.path().string()), 0);  // a folder
    EXPECT_EQ(CollectorModel::countQueryLogLines((dir / "absent.jsonl").string()), 0);
}

}  // namespace
}  // namespace orvo::test
