#pragma once
#include <cstdint>
#include <functional>

namespace orvo::pass {

// How a pass moves on, told as it goes to whoever shows it to a person (the
// program's progress line on a terminal). Every member may be left empty;
// each is called on the pass's own thread.
struct PassProgress {
    // The walk listed one item and read `bytes` to hash it (0 when it read none).
    std::function<void(std::int64_t bytes)> listed;
    // The firm's server asked for `items` more items, `bytes` in all, that
    // this pass sends now.
    std::function<void(std::int64_t items, std::int64_t bytes)> needed;
    // One of them, `bytes` long, was sent and the server verified it.
    std::function<void(std::int64_t bytes)> sent;
    // One of them was sent whole and the server's answer to its completion
    // never came: not counted as sent, and said apart.
    std::function<void()> unconfirmed;
};

}  // namespace orvo::pass
