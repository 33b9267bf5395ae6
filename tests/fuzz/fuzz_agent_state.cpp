// The agent's state record is read from the state folder by status and the
// application: any text reads as a record or as none, and a record read
// back from its own encoding is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = orvo::AgentStateRecord::parse(text);
    if (record) {
        if (record->pid <= 0) std::abort();
        const auto again = orvo::AgentStateRecord::parse(record->encoded());
        if (!again || !(*again == *record)) std::abort();
    }
    return 0;
}
