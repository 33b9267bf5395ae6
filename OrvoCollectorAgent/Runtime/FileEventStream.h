#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/FileChange.h"

namespace orvo {

// Follows file-system changes under a set of folders and hands them, in
// batches, to a handler that runs on the stream's own serial thread.
class FileEventStream {
public:
    using Handler = std::function<void(std::vector<FileChange>)>;

    virtual ~FileEventStream() = default;

    // Starts following `paths` after the event id `sinceEventID` (none: from
    // now on), delivering a batch at most `latencySeconds` after its first
    // event. False when a stream already runs, the list is empty, or the
    // platform refuses; nothing is left half made.
    virtual bool start(const std::vector<std::string>& paths, std::optional<std::uint64_t> sinceEventID,
                       double latencySeconds) = 0;
    // Delivers every pending event now and returns once the handler has run.
    // Nothing when no stream runs.
    virtual void flushSync() = 0;
    // Ends the stream; nothing when none runs. A stopped stream can start again.
    virtual void stop() = 0;
};

}  // namespace orvo
