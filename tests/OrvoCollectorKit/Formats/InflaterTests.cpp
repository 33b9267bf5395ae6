/*
 * Tests Inflater, which decodes a raw deflate stream given in pieces through process (pointer,
 * size, last flag, sink) or feed (bytes, last flag, sink). It hands its output to a sink callback
 * in chunks of at most Inflater::capacity bytes. Both calls return true once the stream has
 * reached its end, and they report failures as a ZipArchive::ZipError carrying a case. Collector
 * records what the sink receives, and caseOf turns a thrown error into its case. reset lets one
 * inflater decode stream after stream.
 */
#include "OrvoCollectorKit/Formats/Inflater.h"

#include <gtest/gtest.h>

#include <random>

#include "OrvoCollectorKit/Formats/ZipArchive.h"
#include "tests/OrvoCollectorKit/Formats/ZipFixtures.h"

namespace orvo {
namespace {

using test::rawDeflate;
using ZipErrorCase = ZipArchive::ZipError::Case;

// The seeded mt19937 gives the same text on every run, and rng() % 7 picks each byte from the
// seven letters 'a' through 'g'.
Bytes randomText(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 7);
    return out;
}

// Records the size of each sink call in chunks and appends the bytes to all, so tests can check
// both the content and how it was split. The sink captures this, so the Collector must outlive
// every call made through it.
struct Collector {
    Bytes all;
    std::vector<std::size_t> chunks;
    Inflater::Sink sink() {
        return [this](std::span<const std::uint8_t> c) {
            chunks.push_back(c.size());
            all.insert(all.end(), c.begin(), c.end());
        };
    }
};

// Any exception other than ZipError passes through. If f throws nothing, the test gets a nonfatal
// failure, and notAZip is returned only so there is a value.
ZipErrorCase caseOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZipArchive::ZipError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no ZipError";
    return ZipErrorCase::notAZip;
}

// The content is exactly three times the capacity, so exactly three full chunks are expected, with
// no empty or partial chunk after them.
TEST(Inflater, OutputOfExactMultipleOfBufferComesInFullChunksOnly) {
    const Bytes content(3 * Inflater::capacity, 'x');
    Collector out;
    Inflater inflater;
    const Bytes stream = rawDeflate(content);
    EXPECT_TRUE(inflater.process(stream.data(), stream.size(), true, out.sink()));
    EXPECT_TRUE(inflater.finished());
    EXPECT_EQ(out.all, content);
    ASSERT_EQ(out.chunks.size(), 3u);
    for (auto c : out.chunks) EXPECT_EQ(c, Inflater::capacity);
}

TEST(Inflater, WholeStreamAtOnceOrInTwoHalves) {
    const Bytes content = randomText(200000, 1);
    const Bytes stream = rawDeflate(content);
    {
        Collector out;
        Inflater inflater;
        EXPECT_TRUE(inflater.feed(stream, true, out.sink()));
        EXPECT_EQ(out.all, content);
        for (auto c : out.chunks) EXPECT_LE(c, Inflater::capacity);
    }
    {
        Collector out;
        Inflater inflater;
        const std::size_t half = stream.size() / 2;
        // The first half is given with last set to false, so the stream has not ended yet and the
        // call returns false without an error.
        EXPECT_FALSE(inflater.process(stream.data(), half, false, out.sink()));
        EXPECT_TRUE(inflater.process(stream.data() + half, stream.size() - half, true, out.sink()));
        EXPECT_EQ(out.all, content);
    }
    {  // one byte at a time
        Collector out;
        Inflater inflater;
        bool ended = false;
        // The last flag is true only for the final byte, so every earlier call must accept a
        // one-byte piece and wait for more.
        for (std::size_t i = 0; i < stream.size(); ++i)
            ended = inflater.process(stream.data() + i, 1, i + 1 == stream.size(), out.sink());
        EXPECT_TRUE(ended);
        EXPECT_EQ(out.all, content);
    }
}

TEST(Inflater, TrailingBytesAreIgnoredAndEndedStreamIsNotFedAgain) {
    const Bytes content = randomText(5000, 2);
    Bytes stream = rawDeflate(content);
    stream.insert(stream.end(), {0xde, 0xad, 0xbe, 0xef});
    Collector out;
    Inflater inflater;
    // The call returns true even though last is false, because the stream ends on its own. The
    // four bytes after its end are not decoded into the output.
    EXPECT_TRUE(inflater.process(stream.data(), stream.size(), false, out.sink()));
    EXPECT_EQ(out.all, content);
    const auto calls = out.chunks.size();
    // Once the stream has ended, more input still returns true, and the unchanged chunk count
    // shows that the sink is not called again.
    EXPECT_TRUE(inflater.feed(Bytes{1, 2, 3}, true, out.sink()));
    EXPECT_EQ(out.chunks.size(), calls);
}

TEST(Inflater, FailuresAreTypedCases) {
    Collector out;
    {
        Inflater fresh;
        // A fresh inflater given no bytes with last set reports truncated rather than an empty
        // result.
        EXPECT_EQ(caseOf([&] { fresh.process(nullptr, 0, true, out.sink()); }), ZipErrorCase::truncated);
    }
    {
        const Bytes stream = rawDeflate(randomText(100000, 3));
        Inflater inflater;
        // The same half that returned false at the earlier step throws truncated here, because
        // last says no more input will come.
        EXPECT_EQ(caseOf([&] { inflater.process(stream.data(), stream.size() / 2, true, out.sink()); }), ZipErrorCase::truncated);
    }
    {
        const Bytes reserved{0x07, 0x00, 0x00};  // final block of the reserved type 3
        Inflater inflater;
        EXPECT_EQ(caseOf([&] { inflater.feed(reserved, true, out.sink()); }), ZipErrorCase::inflate);
    }
    {
        // Stored block whose length and its complement disagree.
        const Bytes badStored{0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
        Inflater inflater;
        EXPECT_EQ(caseOf([&] { inflater.feed(badStored, true, out.sink()); }), ZipErrorCase::inflate);
    }
}

TEST(Inflater, OutputBeforeAnErrorIsDeliveredAndSinkFailurePassesThrough) {
    // A non-final stored block "abc", then a block of the reserved type.
    const Bytes damaged{0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 0x07};
    Collector out;
    Inflater inflater;
    EXPECT_EQ(caseOf([&] { inflater.feed(damaged, true, out.sink()); }), ZipErrorCase::inflate);
    EXPECT_EQ(out.all, toBytes("abc"));

    Inflater second;
    const Bytes good = rawDeflate(randomText(1000, 5));
    struct SinkFailure {};
    // An exception thrown by the sink reaches the caller as it is, not wrapped in a ZipError.
    EXPECT_THROW(second.feed(good, true, [](std::span<const std::uint8_t>) { throw SinkFailure{}; }), SinkFailure);
}

// One inflater serves stream after stream: whatever the last stream did (end,
// damaged input, early end, a failing sink, or nothing at all), a reset leaves
// no trace of it in the next one.
TEST(Inflater, ResetStartsAFreshStreamAfterAnyOutcome) {
    const Bytes text = randomText(200000, 9);
    const Bytes good = rawDeflate(text);
    const Bytes other = randomText(70000, 10);
    const Bytes otherStream = rawDeflate(other);
    const Bytes reserved{0x07, 0x00, 0x00};
    struct SinkFailure {};
    const std::vector<std::pair<const char*, std::function<void(Inflater&)>>> before = {
        {"nothing", [](Inflater&) {}},
        {"ended", [&](Inflater& i) { Collector c; ASSERT_TRUE(i.feed(good, true, c.sink())); }},
        {"damaged", [&](Inflater& i) { Collector c; EXPECT_EQ(caseOf([&] { i.feed(reserved, true, c.sink()); }), ZipErrorCase::inflate); }},
        {"cut short", [&](Inflater& i) {
             Collector c;
             EXPECT_EQ(caseOf([&] { i.process(good.data(), good.size() / 2, true, c.sink()); }), ZipErrorCase::truncated);
         }},
        {"half fed", [&](Inflater& i) { Collector c; EXPECT_FALSE(i.process(good.data(), good.size() / 2, false, c.sink())); }},
        {"sink failed", [&](Inflater& i) {
             EXPECT_THROW(i.feed(good, true, [](std::span<const std::uint8_t>) { throw SinkFailure{}; }), SinkFailure);
         }},
    };
    // For each earlier outcome, reset must clear finished, decode a different stream completely,
    // and then, after a second reset, report truncated for empty final input. That last check
    // shows the ended state of the previous stream is gone.
    for (const auto& [name, first] : before) {
        SCOPED_TRACE(name);
        Inflater inflater;
        first(inflater);
        inflater.reset();
        EXPECT_FALSE(inflater.finished());
        Collector out;
        EXPECT_TRUE(inflater.feed(otherStream, true, out.sink()));
        EXPECT_EQ(out.all, other);
        inflater.reset();
        Collector again;
        EXPECT_EQ(caseOf([&] { inflater.process(nullptr, 0, true, again.sink()); }), ZipErrorCase::truncated);
    }
}

}  // namespace
}  // namespace orvo
