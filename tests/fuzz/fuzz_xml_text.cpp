// The office XML collector on hostile bytes: entities and external entities
// refused, collection bounded by the limit given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Index/XMLText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t limit = 1 << 16;
    orvo::XMLText collector({"w:t", "t", "a:t"});
    collector.parse(std::string_view(reinterpret_cast<const char*>(data), size), limit);
    std::size_t total = 0;
    for (const auto& run : collector.runs()) total += run.size();
    if (total > size + limit) __builtin_trap();
    return 0;
}
