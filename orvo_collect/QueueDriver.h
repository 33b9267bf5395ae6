#pragma once
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// Uploads the queued entries whose tier may move now, then asks for the
// freezes that are due. Never throws.
void drainQueue(CollectorRun& run) noexcept;

// Asks the server to freeze every walk that is complete. Never throws.
void requestFreeze(CollectorRun& run) noexcept;

}  // namespace orvo::collect
