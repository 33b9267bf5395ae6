#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/PhotoLibraryAdapter.h"

namespace orvo {

// The platform photo library's names and its resource request. The library
// itself exists only where the platform has one; this build has none, so the
// photos kind gets no adapter in a real run. What is shared by every library
// lives here: the mapping of the library's numbers to names, and the wait for
// one data request whose handlers run on the library's own threads.
struct PhotoKitLibrary {
    // Error code of a request that would need the network.
    static constexpr std::int64_t networkAccessRequired = 3164;

    // "photo", "video", ... for the library's resource type value; "other_<n>"
    // for a value without a name.
    static std::string resourceTypeName(std::int64_t value);
    // "image", "video", "audio"; "unknown" for any other value.
    static std::string mediaTypeName(std::int64_t value);
    // The names of the subtype bits that are set, in table order.
    static std::vector<std::string> subtypeNames(std::uint64_t bits);

    // One data request: the chunks and the completion that the library's
    // threads deliver, handed to the waiting thread. The lock serialises the
    // handlers, so the sink sees one chunk at a time, in delivery order.
    class StreamBox {
    public:
        explicit StreamBox(PhotoChunkSink sink) : sink_(std::move(sink)) {}

        // The data handler: passes the chunk to the sink unless the sink has
        // failed before; keeps the sink's first error. A chunk after the
        // completion is dropped: the waiting thread may have let the sink go.
        void receive(std::span<const std::uint8_t> chunk);
        // The completion handler: keeps the request's error code (none on
        // success), then wakes the waiting thread.
        void complete(std::optional<std::int64_t> error);
        // Blocks until complete was called; then throws the sink's error, or
        // the request's error as a PhotoStreamError, or returns.
        void wait();

    private:
        std::mutex lock_;
        PhotoChunkSink sink_;
        std::exception_ptr sinkError_;
        std::optional<std::int64_t> error_;
        bool completed_ = false;
        std::binary_semaphore done_{0};
    };

    using DataHandler = std::function<void(std::span<const std::uint8_t>)>;
    using CompletionHandler = std::function<void(std::optional<std::int64_t>)>;
    // Starts one request of the library's resource manager; the library calls
    // the handlers later, from threads of its own, and the completion once.
    using DataRequest = std::function<void(DataHandler, CompletionHandler)>;

    // Runs one request to its end, without a time limit, and throws as
    // StreamBox::wait says. The handlers keep the box alive for as long as
    // the library holds them.
    static void requestData(const PhotoChunkSink& sink, const DataRequest& request);
};

}  // namespace orvo
