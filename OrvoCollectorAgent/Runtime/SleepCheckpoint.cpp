/*
 * Turns each given time into RFC 3339 text and hands it to the store's sleep or wake record, which
 * keeps the counter.
 */
#include "OrvoCollectorAgent/Runtime/SleepCheckpoint.h"

#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::SleepCheckpoint {

void willSleep(CollectorStore& store, std::chrono::system_clock::time_point time) {
    store.recordSleep(RFC3339::string(time));
}

void didWake(CollectorStore& store, std::chrono::system_clock::time_point time) {
    store.recordWake(RFC3339::string(time));
}

}  // namespace orvo::SleepCheckpoint
