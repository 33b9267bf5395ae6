#include "OrvoCollectorKit/Formats/CRC32.h"

#include <array>
#include <cstring>

namespace orvo {

namespace {

// Slicing-by-16: table 0 is the classic byte table; table k advances a byte
// through k further zero bytes, so sixteen input bytes cost sixteen independent
// lookups instead of a serial chain.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 16> t{};

    Tables() {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = t[0][n];
            for (std::size_t k = 1; k < t.size(); ++k) {
                c = t[0][c & 0xFFu] ^ (c >> 8);
                t[k][n] = c;
            }
        }
    }
};

// Built once, on first use; the local static makes that safe from any thread.
const Tables& tables() {
    static const Tables instance;
    return instance;
}

inline std::uint32_t load32le(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

}  // namespace

void CRC32::update(const std::uint8_t* start, const std::uint8_t* end) noexcept {
    if (start == nullptr || end <= start) return;
    const auto& t = tables().t;
    std::uint32_t c = crc;
    const std::uint8_t* p = start;
    while (end - p >= 16) {
        const std::uint32_t a = load32le(p) ^ c;
        const std::uint32_t b = load32le(p + 4);
        const std::uint32_t d = load32le(p + 8);
        const std::uint32_t e = load32le(p + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        p += 16;
    }
    while (p < end) c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
    crc = c;
}

std::uint32_t CRC32::checksum(const Bytes& bytes) noexcept {
    CRC32 c;
    c.update(bytes);
    return c.value();
}

}  // namespace orvo
