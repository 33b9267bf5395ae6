/*
 * Counts the "received" entries of the live query log; any exception while reading is logged under
 * "live.query_log_unreadable" and counts as zero.
 */
#include "ORVO_Collector/QueryLogCount.h"

#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

std::int64_t countReceivedSearches(const std::string& path, const CollectorLog& log) noexcept {
    try {
        std::int64_t count = 0;
        for (const LiveQueryLogEntry& entry : readLiveQueryLog(path))
            if (entry.event == "received") ++count;
        return count;
    } catch (...) {
        logCaught(log, "live.query_log_unreadable");
        return 0;
    }
}

}  // namespace orvo
