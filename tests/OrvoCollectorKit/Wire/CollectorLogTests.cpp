/*
 * Checks CollectorLog's line format and its sinks. A line is the event name followed by
 * space-separated name=value fields in the order given, and identifiers print only when they have
 * the UUID shape. Copies of a log share one sink. A default log writes each line and one line feed
 * to standard error, whole even when several threads emit at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "tests/support/TestSupport.h"

using namespace orvo;

TEST(CollectorLog, WritesEventAndFieldsInOrder) {
    CapturingLogSink capture;
    CollectorLog log(capture.sink());
    log.emit("heartbeat.ok");
    // Each field follows one space as name=value; a negative bytes value and an INT64_MIN count
    // print in full with their sign.
    log.emit("E", {{"n", CollectorLogValue::count(3)}, {"size", CollectorLogValue::bytes(-1)}});
    log.emit("manifest.accepted", {{"status", CollectorLogValue::status(201)}, {"reason", CollectorLogValue::code("EACCES")}});
    std::vector<LogField> fields{{"count", CollectorLogValue::count(INT64_MIN)}};
    log.emit("x.y", fields);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"heartbeat.ok", "E n=3 size=-1", "manifest.accepted status=201 reason=EACCES",
                                                         "x.y count=-9223372036854775808"}));
}

TEST(CollectorLog, CopiesShareOneSink) {
    // A sink with state of its own: every copy of the log must reach that one state.
    std::vector<std::string> seen;
    // The sink counts its own calls; if each copy held a separate copy of the lambda, the lines
    // would read 1 a, 1 b, 1 c instead of counting up.
    CollectorLog log([count = 0, &seen](std::string_view line) mutable {
        ++count;
        seen.push_back(std::to_string(count) + " " + std::string(line));
    });
    CollectorLog copy = log;
    CollectorLog assigned;
    assigned = copy;
    log.emit("a");
    copy.emit("b");
    assigned.emit("c");
    EXPECT_EQ(seen, (std::vector<std::string>{"1 a", "2 b", "3 c"}));
}

TEST(CollectorLog, PrintsOnlyUUIDShapedIdentifiers) {
    const std::string uuid = "018f3a2b-7c4d-7e5f-8a9b-0c1d2e3f4a5b";
    std::string upper = uuid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string id;
        std::string printed;
    };
    // Only lower-case 8-4-4-4-12 hex with hyphens prints as itself, of any version. Upper case,
    // empty, a misplaced hyphen, an extra digit, a path, a non-hex letter or an embedded NUL all
    // print invalid-id, so arbitrary text never reaches the log.
    const Case cases[] = {
        {uuid, uuid},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},  // any version
        {upper, "invalid-id"},
        {"", "invalid-id"},
        {"018f3a2b7-c4d-7e5f-8a9b-0c1d2e3f4a5b", "invalid-id"},
        {uuid + "0", "invalid-id"},
        {"/Users/alice/Documents/secret.pdf", "invalid-id"},
        {"018f3a2b-7c4d-7e5f-8a9b-0c1d2e3f4a5g", "invalid-id"},
        {std::string("018f3a2b-7c4d-7e5f-8a9b-0c1d2e3f4a5\0", 36), "invalid-id"},
    };
    CapturingLogSink capture;
    CollectorLog log(capture.sink());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CollectorLogValue::id(c.id).text(), c.printed);
        log.emit("device.seen", {{"device", CollectorLogValue::id(c.id)}});
        EXPECT_EQ(capture.lines().back(), "device.seen device=" + c.printed);
    }
    // In these cases values compare by what they print: two invalid ids are equal, and count and
    // bytes of 5 are equal.
    EXPECT_EQ(CollectorLogValue::id("bad"), CollectorLogValue::id("worse"));
    EXPECT_EQ(CollectorLogValue::count(5), CollectorLogValue::bytes(5));
    EXPECT_FALSE(CollectorLogValue::count(5) == CollectorLogValue::status(6));
}

TEST(CollectorLog, StandardErrorSinkWritesTheLineAndOneLineFeed) {
    test::TempDir dir;
    auto path = dir / "stderr.txt";
    // Standard error is pointed at a file with dup2 and restored before reading, so a
    // default-constructed log writes into that file.
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    CollectorLog log;
    log.emit("pass.held", {{"count", CollectorLogValue::count(2)}});
    std::vector<std::thread> threads;
    // Four threads emit 200 lines each through one shared log.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) log.emit("walk.progress", {{"count", CollectorLogValue::count(123456789)}});
        });
    for (auto& t : threads) t.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    std::string text = test::readFile(path);
    // "pass.held count=2\n" is 18 bytes; taking 19 also checks that the next byte starts a
    // walk.progress line.
    ASSERT_EQ(text.substr(0, 19), "pass.held count=2\nw");
    // Whole lines only, even from several threads.
    std::string rest = text.substr(18);
    std::string expected;
    for (int i = 0; i < 800; ++i) expected += "walk.progress count=123456789\n";
    // 4 × 200 = 800 identical whole lines; a line split by another thread's write would break the
    // equality.
    EXPECT_EQ(rest, expected);
}
