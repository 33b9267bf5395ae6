/*
 * Checks CRC32 against a known check value and against zlib's crc32. A fresh object holds the
 * all-ones register and reports 0. update takes a begin/end byte range and can be called any
 * number of times before value gives the final checksum. The static checksum must equal an
 * instance fed the same bytes, including when eight threads call it at once.
 */
#include "OrvoCollectorKit/Formats/CRC32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

namespace orvo {
namespace {

// zlib's crc32 seeded with 0 starts a new checksum, so its result is the reference for a CRC32 fed
// the same n bytes; the largest n used here is 70000.
std::uint32_t zlibCRC(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

TEST(CRC32, KnownValues) {
    EXPECT_EQ(CRC32::checksum(toBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(CRC32::checksum({}), 0u);
    CRC32 fresh;
    EXPECT_EQ(fresh.crc, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.value(), 0u);
    // An empty range given as two null pointers must leave the state untouched, so value stays 0.
    fresh.update(nullptr, nullptr);
    EXPECT_EQ(fresh.value(), 0u);
}

// Every length from 0 to 300 at every alignment 0-15, plus some large runs,
// against zlib's independent implementation.
TEST(CRC32, AgreesWithZlibOnRandomDataOfManyLengthsAndAlignments) {
    std::mt19937 rng(20240611);
    // The 16 spare bytes let every alignment from 0 to 15 read a full 70000-byte run without
    // passing the end.
    Bytes data(70000 + 16);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t align = 0; align < 16; ++align) {
        for (std::size_t length = 0; length <= 300; ++length) {
            CRC32 c;
            c.update(data.data() + align, data.data() + align + length);
            ASSERT_EQ(c.value(), zlibCRC(data.data() + align, length)) << "align " << align << " length " << length;
        }
        for (std::size_t length : {4095u, 4096u, 65536u, 70000u}) {
            CRC32 c;
            c.update(data.data() + align, data.data() + align + length);
            ASSERT_EQ(c.value(), zlibCRC(data.data() + align, length)) << "align " << align << " length " << length;
        }
    }
    EXPECT_EQ(CRC32::checksum(data), zlibCRC(data.data(), data.size()));
}

TEST(CRC32, PiecewiseUpdatesEqualOneCall) {
    std::mt19937 rng(7);
    Bytes data(10007);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (int round = 0; round < 50; ++round) {
        CRC32 c;
        std::size_t at = 0;
        while (at < data.size()) {
            // Steps of 0 to 36 bytes, zero-length updates included, cut the data at random points;
            // min keeps the last step inside the buffer.
            const std::size_t step = std::min<std::size_t>(data.size() - at, rng() % 37);
            c.update(data.data() + at, data.data() + at + step);
            at += step;
        }
        ASSERT_EQ(c.value(), CRC32::checksum(data));
    }
    CRC32 whole;
    whole.update(data);
    EXPECT_EQ(whole.value(), zlibCRC(data.data(), data.size()));
}

TEST(CRC32, FirstUseFromManyThreadsAgrees) {
    const Bytes data = toBytes("123456789");
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so results needs no lock and is read only after every
    // join.
    std::vector<std::uint32_t> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = CRC32::checksum(data); });
    for (auto& t : threads) t.join();
    for (auto r : results) EXPECT_EQ(r, 0xCBF43926u);
}

}  // namespace
}  // namespace orvo
