#include "OrvoCollectorKit/Wire/UUIDv7.h"

#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace orvo::UUIDv7 {

namespace {

std::string format(std::uint64_t milliseconds, const std::array<std::uint8_t, 10>& random) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(milliseconds >> (8 * (5 - i)));
    for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x70);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string generate(std::uint64_t milliseconds, const RandomSource& random) {
    std::array<std::uint8_t, 10> r{};
    for (auto& byte : r) byte = static_cast<std::uint8_t>(random() & 0xFF);
    return format(milliseconds, r);
}

std::string generate(std::uint64_t milliseconds) {
    std::array<std::uint8_t, 10> r{};
    if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) throw std::runtime_error("random generator failed");
    return format(milliseconds, r);
}

std::string string(std::chrono::system_clock::time_point time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return generate(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string string(double secondsSince1970) {
    double ms = secondsSince1970 * 1000.0;
    std::uint64_t m = 0;
    if (ms >= 18446744073709549568.0)
        m = UINT64_MAX;
    else if (ms > 0)
        m = static_cast<std::uint64_t>(ms);  // truncates; NaN and negatives give 0
    return generate(m);
}

std::string now() { return string(std::chrono::system_clock::now()); }

}  // namespace orvo::UUIDv7
