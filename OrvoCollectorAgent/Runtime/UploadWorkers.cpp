/*
 * Hands out item indices from one counter under a mutex, so helper threads and the calling thread
 * take items strictly in order, and each item runs to its end on the thread that took it. The
 * first false or throwing start check sets a flag that stops all further taking. The count taken
 * is read back after every helper has joined.
 */
#include "OrvoCollectorAgent/Runtime/UploadWorkers.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

std::size_t UploadWorkers::run(std::size_t count, const std::function<bool()>& mayStart,
                               const std::function<void(std::size_t)>& send) const noexcept {
    std::mutex takeMutex;
    std::size_t next = 0;     // guarded by takeMutex
    bool stopped = false;     // guarded by takeMutex
    const auto take = [&]() -> std::optional<std::size_t> {
        const std::lock_guard held(takeMutex);
        if (stopped || next >= count) return std::nullopt;
        bool go = true;
        try {
            go = !mayStart || mayStart();
        } catch (...) {
            logCaught(log, "upload.start_check_failed");
            go = false;  // a question that cannot be answered holds the work
        }
        if (!go) {
            stopped = true;
            return std::nullopt;
        }
        return next++;
    };
    const auto work = [&]() noexcept {
        while (const auto item = take()) {
            try {
                send(*item);
            } catch (...) {
                logCaught(log, "upload.send_failed");
            }
        }
    };

    // For example, an inFlight of 0 becomes 1 and 40 becomes 16; with 3 items and inFlight 4,
    // three threads run: two helpers and the caller.
    const std::int64_t wanted = std::clamp<std::int64_t>(inFlight, 1, maxInFlight);
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(wanted), count);
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads > 0 ? threads - 1 : 0);
        for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked for: the uploads still go, fewer at once.
        logCaught(log, "upload.threads_short",
                  {{"threads", CollectorLogValue::count(static_cast<std::int64_t>(helpers.size()) + 1)}});
    }
    // The calling thread works too, so if no helper could be made, the uploads still run one after
    // another.
    work();
    for (std::thread& helper : helpers) helper.join();
    const std::lock_guard held(takeMutex);
    return next;
}

}  // namespace orvo
