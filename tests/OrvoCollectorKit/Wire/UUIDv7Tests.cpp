/*
 * Tests UUIDv7 generation: the bit layout built from a millisecond time and injected random draws,
 * and how second and time_point inputs are truncated and clamped. It also checks the format and
 * uniqueness of now(), and that a forked child does not reuse the random bytes its parent has
 * buffered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "OrvoCollectorKit/Wire/UUIDv7.h"

using namespace orvo;

TEST(UUIDv7, LayoutFromMillisecondsAndRandomDraws) {
    // All-zero draws leave only the version nibble 7 and the variant bits 10. All-one draws fill
    // the other 74 bits.
    EXPECT_EQ(UUIDv7::generate(0, [] { return std::uint64_t(0); }), "00000000-0000-7000-8000-000000000000");
    EXPECT_EQ(UUIDv7::generate(0, [] { return ~std::uint64_t(0); }), "00000000-0000-7fff-bfff-ffffffffffff");
    // Only the low 48 bits of the time are used: the leading FFFF is dropped, leaving
    // 0123456789ab.
    EXPECT_EQ(UUIDv7::generate(0xFFFF0123456789ABULL, [] { return std::uint64_t(0); }).substr(0, 15), "01234567-89ab-7");
    // Only the low eight bits of each draw are used, in byte order.
    std::uint64_t next = 0x1100;
    // Ten draws from 0x1100 to 0x1109 give bytes 00 to 09 for bytes 6 to 15. The version sets byte
    // 6's high nibble (00 01 → 7001), and the variant sets byte 8's top bits (02 → 82).
    EXPECT_EQ(UUIDv7::generate(1, [&] { return next++; }), "00000000-0001-7001-8203-040506070809");
}

TEST(UUIDv7, TimesAreTruncatedAndClampedAtZero) {
    using namespace std::chrono;
    auto prefix = [](const std::string& id) { return id.substr(0, 8) + id.substr(9, 4); };
    EXPECT_EQ(prefix(UUIDv7::string(-5.0)), "000000000000");
    // 1.9999 s is 1999.9 ms, truncated to 1999, which is 0x7cf.
    EXPECT_EQ(prefix(UUIDv7::string(1.9999)), "0000000007cf");  // 1999
    // A negative time is clamped to 0 rather than wrapping.
    EXPECT_EQ(prefix(UUIDv7::string(system_clock::time_point(milliseconds(-1)))), "000000000000");
    // 1,999,999 µs also truncates to 1999 ms.
    EXPECT_EQ(prefix(UUIDv7::string(system_clock::time_point(microseconds(1999999)))), "0000000007cf");
    std::set<std::string> seen;
    // All 1000 ids must match the version-7 pattern and be distinct.
    for (int i = 0; i < 1000; ++i) {
        std::string id = UUIDv7::now();
        ASSERT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Random bytes are drawn in blocks; a forked child must not mint from the
// block its parent holds.
TEST(UUIDv7, ForkedChildDrawsItsOwnRandomBytes) {
    (void)UUIDv7::generate(0);  // the parent now holds a partly used block
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its id through the pipe and leaves with _exit, which skips atexit handlers
    // and the test framework's teardown.
    if (child == 0) {
        const std::string id = UUIDv7::generate(0);
        const ssize_t written = ::write(fds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string fromChild(36, '\0');
    ssize_t got = 0;
    // Reads until all 36 characters have arrived or the pipe closes. A short read leaves got below
    // 36 and fails the assert.
    while (got < 36) {
        const ssize_t n = ::read(fds[0], fromChild.data() + got, 36 - static_cast<std::size_t>(got));
        if (n <= 0) break;
        got += n;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 36);
    // Both processes draw at time 0, so the ids differ only if the child did not carry on from the
    // parent's block.
    EXPECT_NE(fromChild, UUIDv7::generate(0));
}
