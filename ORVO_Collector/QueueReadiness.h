#pragma once
#include <string>

namespace orvo {

// Whether the queue can be opened now without waiting on another process:
// absent; ready; or moving, when its schema is older than this code's (being
// moved to the new version by whoever opened it first, or still to be moved)
// or another process holds it so that even a read must wait. The
// application looks before it opens the queue from its window's thread,
// which must never wait on a move. Never throws; a file that does not read
// as a queue is ready (opening it says what is wrong).
enum class QueueReadiness { absent, ready, moving };

QueueReadiness queueReadiness(const std::string& path) noexcept;

}  // namespace orvo
