// Strict JSON parser: whatever parses must re-serialise to canonical text that
// parses to an equal value and is its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OrvoCollectorKit/Wire/JCS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    orvo::JSONValue value;
    try {
        value = orvo::JCS::parse(input);
    } catch (const orvo::JCSError&) {
        return 0;
    }
    std::string canonical = orvo::JCS::canonicalString(value);
    try {
        orvo::JSONValue again = orvo::JCS::parse(canonical);
        if (!(again == value)) std::abort();
        if (orvo::JCS::canonicalString(again) != canonical) std::abort();
    } catch (const orvo::JCSError&) {
        std::abort();
    }
    // The lenient response reader must take whatever the strict parser takes.
    try {
        if (!(orvo::readResponseJSON(input) == value)) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
