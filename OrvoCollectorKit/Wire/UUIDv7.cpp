#include "OrvoCollectorKit/Wire/UUIDv7.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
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

// Random bytes from the system's cryptographic generator, drawn a block at a
// time per thread: one draw per identifier costs a lock and a process-id check
// inside the generator, which shows when a walk mints one per file. Bytes are
// used once and wiped when taken. A forked child must never reuse its parent's
// bytes, so a fork makes every block stale.
std::atomic<std::uint64_t> forkGeneration{0};

void afterForkInChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

class RandomBlock {
public:
    RandomBlock() {
        static const int registered = pthread_atfork(nullptr, nullptr, afterForkInChild);
        (void)registered;
    }
    ~RandomBlock() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    void take(std::uint8_t* out, std::size_t n) {
        const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
        if (generation != generation_ || used_ + n > bytes_.size()) refill(generation);
        std::memcpy(out, bytes_.data() + used_, n);
        OPENSSL_cleanse(bytes_.data() + used_, n);
        used_ += n;
    }

private:
    void refill(std::uint64_t generation) {
        if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
            used_ = bytes_.size();
            throw std::runtime_error("random generator failed");
        }
        used_ = 0;
        generation_ = generation;
    }

    std::array<std::uint8_t, 640> bytes_{};  // 64 identifiers
    std::size_t used_ = bytes_.size();
    std::uint64_t generation_ = 0;
};

}  // namespace

std::string generate(std::uint64_t milliseconds, const RandomSource& random) {
    std::array<std::uint8_t, 10> r{};
    for (auto& byte : r) byte = static_cast<std::uint8_t>(random() & 0xFF);
    return format(milliseconds, r);
}

std::string generate(std::uint64_t milliseconds) {
    thread_local RandomBlock block;
    std::array<std::uint8_t, 10> r{};
    block.take(r.data(), r.size());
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
