// An Evolution event's recurrence rules, of hostile bytes: counting how many
// occurrences it has within a window ends on every input (a rule no day
// matches, a COUNT from long before the window included), never counts fewer
// than its own start, and never more in a window than in one that holds it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <libecal/libecal.h>

#include "Platform/Linux/EDSRecurrenceBound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string rules(reinterpret_cast<const char*>(data), size);
    rules = rules.substr(0, rules.find('\0'));
    const std::string text = "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260610T090000Z\r\n" + rules + "\r\nEND:VEVENT\r\n";
    ICalComponent* event = i_cal_component_new_from_string(text.c_str());
    if (!event) return 0;
    const std::time_t from = 1'780'272'000;
    // In UTC, and with the start's clock taken in a zone whose offset changes.
    for (ICalTimezone* zone : {static_cast<ICalTimezone*>(nullptr), i_cal_timezone_get_builtin_timezone("America/Santiago")}) {
        const std::int64_t month = orvo::EDSRecurrenceBound::mostOccurrences(event, from, from + 30 * 86'400, zone);
        const std::int64_t years = orvo::EDSRecurrenceBound::mostOccurrences(event, from, from + 1'460 * 86'400, zone);
        if (month < 1 || (years <= orvo::EDSRecurrenceBound::listable && month > years)) __builtin_trap();
    }
    g_object_unref(event);
    return 0;
}
