#pragma once
#include <chrono>

#include "OrvoCollectorAgent/Store/CollectorStore.h"

namespace orvo {

// The durable marks of the machine's sleeps and wakes in the queue store
// (CollectorStore::sleepMarks): the time of the last sleep and of the last
// wake (RFC 3339, UTC, milliseconds) and the number of sleeps recorded.
namespace SleepCheckpoint {

// Writes "power.slept_at" and raises "counter.sleeps" by one (a stored value
// that is not an integer counts as 0). Throws store errors; when the time
// cannot be written the counter is left as it was.
void willSleep(CollectorStore& store, std::chrono::system_clock::time_point time);
// Writes "power.woke_at". Throws store errors.
void didWake(CollectorStore& store, std::chrono::system_clock::time_point time);

}  // namespace SleepCheckpoint
}  // namespace orvo
