/*
 * Reads an "--interval" value digit by digit with an overflow check, and takes the last readable
 * value from an argument list.
 */
#include "OrvoCollectorAgent/Runtime/AgentInterval.h"

#include <limits>

namespace orvo::AgentInterval {

std::optional<std::int64_t> seconds(const std::string& text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
    // A leading "+" is skipped, so "+120" gives 120, while "-120" and a lone sign give none.
    if (i == text.size() || negative) return std::nullopt;
    std::int64_t value = 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The check runs before the multiplication, so a value just past the int64 maximum gives
        // none rather than wrapping.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < minimumSeconds) return std::nullopt;
    return value;
}

std::int64_t of(const std::vector<std::string>& arguments) {
    std::int64_t interval = defaultSeconds;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "--interval") continue;
        // An unreadable value keeps the interval read before it: "--interval 120 --interval 5"
        // gives 120.
        if (const auto value = seconds(arguments[i + 1])) interval = *value;
    }
    return interval;
}

}  // namespace orvo::AgentInterval
