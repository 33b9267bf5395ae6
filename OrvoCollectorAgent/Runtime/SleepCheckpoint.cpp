#include "OrvoCollectorAgent/Runtime/SleepCheckpoint.h"

#include <cstdint>
#include <string>

#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::SleepCheckpoint {

void willSleep(CollectorStore& store, std::chrono::system_clock::time_point time) {
    const std::string at = RFC3339::string(time);
    const std::string counterKey = std::string("counter.") + sleepsCounter;
    // One hold for the time and the counter, so no increment is ever lost.
    CollectorStore::Lock held(store.lock());
    store.setMetaLocked(held, sleptAtKey, at);
    const auto stored = store.metaValueLocked(held, counterKey);
    const std::int64_t sleeps = stored ? CollectorStore::parseInteger(*stored).value_or(0) : 0;
    store.setMetaLocked(held, counterKey, std::to_string(sleeps < INT64_MAX ? sleeps + 1 : sleeps));
}

void didWake(CollectorStore& store, std::chrono::system_clock::time_point time) {
    const std::string at = RFC3339::string(time);
    CollectorStore::Lock held(store.lock());
    store.setMetaLocked(held, wokeAtKey, at);
}

}  // namespace orvo::SleepCheckpoint
