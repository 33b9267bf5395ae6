#include "orvo_collect/QueueDriver.h"

namespace orvo::collect {

void drainQueue(CollectorRun&) noexcept {}

void requestFreeze(CollectorRun&) noexcept {}

}  // namespace orvo::collect
