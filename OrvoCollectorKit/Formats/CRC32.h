#pragma once
#include <cstddef>
#include <cstdint>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Running CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320), the checksum
// that ZIP stores for each member. `crc` is the register: it starts at all ones
// and its complement is the checksum.
class CRC32 {
public:
    std::uint32_t crc = 0xFFFFFFFFu;

    void update(const std::uint8_t* start, const std::uint8_t* end) noexcept;
    void update(const Bytes& bytes) noexcept { update(bytes.data(), bytes.data() + bytes.size()); }
    std::uint32_t value() const noexcept { return ~crc; }

    static std::uint32_t checksum(const Bytes& bytes) noexcept;
};

}  // namespace orvo
