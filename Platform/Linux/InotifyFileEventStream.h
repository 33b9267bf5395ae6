#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Runtime/FileEventStream.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// The file-event stream on inotify. Every folder under the roots is watched,
// and folders that appear later are watched as they appear. Events are
// coalesced per path and flags and delivered one batch at a time on the
// stream's own thread, at most the latency after the batch's first event.
// Event ids are the stream's own and continue after the id that `start` is
// given; since inotify cannot replay what happened before, such an id first
// yields one request to re-walk everything. A kernel queue overflow, a root
// that is deleted or moved, and folders that can no longer be watched (the
// watch limit) ask for a full re-walk too.
class InotifyFileEventStream final : public FileEventStream {
public:
    struct Options {
        // Folders never followed, such as the agent's own state folder (its
        // writes would otherwise wake the agent forever).
        std::vector<std::string> unwatched;
        // Distinct changes kept per batch; beyond that the batch asks for a full re-walk.
        std::size_t maxBatch = 65536;
        // Hears of a handler that throws.
        CollectorLog log = {};
    };

    explicit InotifyFileEventStream(Handler handler);
    InotifyFileEventStream(Handler handler, Options options);
    ~InotifyFileEventStream() override;
    InotifyFileEventStream(const InotifyFileEventStream&) = delete;
    InotifyFileEventStream& operator=(const InotifyFileEventStream&) = delete;

    // Watches the folders before it returns: a change made after `start`
    // returned true is reported. False when no root can be watched.
    bool start(const std::vector<std::string>& paths, std::optional<std::uint64_t> sinceEventID,
               double latencySeconds) override;
    // Not from the handler (it would wait for itself): there it does nothing.
    void flushSync() override;
    void stop() override;

    // Number of folders watched right now (for the benchmark's report).
    std::size_t watchedFolders() const;

private:
    struct Watcher;
    void run(std::stop_token token);
    void deliver();

    Handler handler_;
    Options options_;
    int wakeFd_ = -1;

    std::mutex lock_;  // serialises start and stop
    std::unique_ptr<Watcher> watcher_;
    std::jthread thread_;
    std::atomic<std::thread::id> threadID_{};

    mutable std::mutex flushLock_;
    std::condition_variable flushed_;
    bool running_ = false;
    std::uint64_t flushRequested_ = 0;
    std::uint64_t flushDone_ = 0;
    std::size_t watchedCount_ = 0;
};

}  // namespace orvo
