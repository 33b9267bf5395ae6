#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// Runs a list of uploads with several in flight at once, on reused threads.
// Items are taken strictly in list order (item i starts only once items 0 to
// i - 1 have started); each item runs from start to end on one thread, so its
// chunks stay in order within its own upload. Every item that was started has
// ended when `run` returns, so callers that run one tier's list after another
// never start a later tier's upload while an earlier tier's entry waits.
struct UploadWorkers {
    static constexpr std::int64_t defaultInFlight = 4;
    static constexpr std::int64_t maxInFlight = 16;

    // 1 (one after another, on the calling thread) to maxInFlight; a value
    // outside is brought within.
    std::int64_t inFlight = defaultInFlight;
    // Hears of a `send` or `mayStart` that throws, and of threads that cannot be made.
    CollectorLog log = {};

    // Calls `send(i)` for i = 0 ... count - 1. Before each item is taken,
    // `mayStart` is asked (none: always yes); a false answer takes no further
    // item, while those in flight run to their end. Returns how many items
    // were taken. `mayStart` is called by one thread at a time; `send` by
    // several at once, and an exception it throws is dropped (the item
    // counts as taken, and the failure is logged). Never throws: threads that cannot be made leave
    // fewer in flight, down to the calling thread alone.
    std::size_t run(std::size_t count, const std::function<bool()>& mayStart,
                    const std::function<void(std::size_t)>& send) const noexcept;
};

}  // namespace orvo
