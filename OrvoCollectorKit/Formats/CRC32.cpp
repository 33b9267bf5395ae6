#include "OrvoCollectorKit/Formats/CRC32.h"

#include <libdeflate.h>

namespace orvo {

// libdeflate computes the same CRC-32 (ISO-HDLC, reflected 0xEDB88320) with
// carry-less multiplication where the CPU has it, and by tables elsewhere. It
// takes and returns the finished value (the complement of our register), and
// builds nothing on first use, so any thread may call it at any time.
void CRC32::update(const std::uint8_t* start, const std::uint8_t* end) noexcept {
    if (start == nullptr || end <= start) return;
    crc = ~libdeflate_crc32(~crc, start, static_cast<std::size_t>(end - start));
}

std::uint32_t CRC32::checksum(const Bytes& bytes) noexcept {
    CRC32 c;
    c.update(bytes);
    return c.value();
}

}  // namespace orvo
