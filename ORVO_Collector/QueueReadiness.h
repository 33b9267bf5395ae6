#pragma once
#include <string>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// Whether the queue can be opened now without waiting on another process:
// absent; ready; moving, when its schema is older than this code's or not
// made yet (being moved to the new version by whoever opened it first, or
// still to be moved) or another process holds it so that even a read must
// wait; or unreadable, when it cannot be read as a queue at all (not a
// database, a folder, refused), which opening it would not mend. The
// application looks before it opens the queue from its window's thread,
// which must never wait on a move. Never throws.
enum class QueueReadiness { absent, ready, moving, unreadable };

QueueReadiness queueReadiness(const std::string& path) noexcept;
// As above; a queue found unreadable is logged as "app.queue_unread" with
// "step=readiness" and the kind of failure.
QueueReadiness queueReadiness(const std::string& path, const CollectorLog& log) noexcept;

}  // namespace orvo
