#include "ORVO_Collector/QueryLogCount.h"

#include "OrvoCollectorKit/Live/LiveQueryLog.h"

namespace orvo {

std::int64_t countReceivedSearches(const std::string& path) noexcept {
    try {
        std::int64_t count = 0;
        for (const LiveQueryLogEntry& entry : readLiveQueryLog(path))
            if (entry.event == "received") ++count;
        return count;
    } catch (...) {
        return 0;
    }
}

}  // namespace orvo
