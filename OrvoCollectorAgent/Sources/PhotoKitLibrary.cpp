/*
 * Turns the photo library's numeric resource types, media types and subtype bit masks into names,
 * and runs one asynchronous data request as a blocking call. requestData wraps the caller's sink
 * in a shared StreamBox and hands the request two handlers that each hold the box. It then blocks
 * in wait while the library's threads feed receive and finally call complete, which releases the
 * semaphore. The box's mutex guards the sink, the sink's first error and the completion state,
 * which those threads and the waiting thread share.
 */
#include "OrvoCollectorAgent/Sources/PhotoKitLibrary.h"

#include <array>
#include <memory>
#include <utility>

namespace orvo {

std::string PhotoKitLibrary::resourceTypeName(std::int64_t value) {
    static constexpr std::array<const char*, 12> names{"photo",
                                                      "video",
                                                      "audio",
                                                      "alternate_photo",
                                                      "full_size_photo",
                                                      "full_size_video",
                                                      "adjustment_data",
                                                      "adjustment_base_photo",
                                                      "paired_video",
                                                      "full_size_paired_video",
                                                      "adjustment_base_paired_video",
                                                      "adjustment_base_video"};
    // The table is 1-based: value 1 maps to names[0]. Zero, negative values and values past 12
    // fall through, so 13 gives "other_13".
    if (value >= 1 && value <= static_cast<std::int64_t>(names.size())) return names[value - 1];
    return "other_" + std::to_string(value);
}

std::string PhotoKitLibrary::mediaTypeName(std::int64_t value) {
    switch (value) {
        case 1: return "image";
        case 2: return "video";
        case 3: return "audio";
        default: return "unknown";
    }
}

std::vector<std::string> PhotoKitLibrary::subtypeNames(std::uint64_t bits) {
    static constexpr std::array<std::pair<std::uint64_t, const char*>, 8> table{{{0x1, "panorama"},
                                                                                {0x2, "hdr"},
                                                                                {0x4, "screenshot"},
                                                                                {0x8, "live_photo"},
                                                                                {0x10, "depth_effect"},
                                                                                {0x10000, "streamed"},
                                                                                {0x20000, "high_frame_rate"},
                                                                                {0x40000, "timelapse"}}};
    std::vector<std::string> names;
    // Each set bit adds its name on its own, so 0x3 yields {"panorama", "hdr"}. Bits that are not
    // in the table are ignored, and 0 yields an empty list.
    for (const auto& [bit, name] : table)
        if (bits & bit) names.emplace_back(name);
    return names;
}

void PhotoKitLibrary::StreamBox::receive(std::span<const std::uint8_t> chunk) {
    const std::lock_guard<std::mutex> held(lock_);
    // Once the sink has thrown, it is never called again; the request still runs on until its
    // completion arrives.
    if (sinkError_ || completed_) return;
    try {
        sink_(chunk);
    } catch (...) {
        sinkError_ = std::current_exception();
    }
}

void PhotoKitLibrary::StreamBox::complete(std::optional<std::int64_t> error) {
    {
        const std::lock_guard<std::mutex> held(lock_);
        // A second completion is ignored, so the semaphore is released at most once and the first
        // error code is the one kept.
        if (completed_) return;
        completed_ = true;
        error_ = error;
    }
    // Released after the lock is dropped, so the woken waiter can take the lock at once.
    done_.release();
}

void PhotoKitLibrary::StreamBox::wait() {
    // There is no timeout: if the library never calls the completion handler, this never returns.
    done_.acquire();
    std::exception_ptr sinkError;
    std::optional<std::int64_t> error;
    {
        const std::lock_guard<std::mutex> held(lock_);
        sinkError = sinkError_;
        error = error_;
    }
    // A sink failure takes precedence over the request's own error code.
    if (sinkError) std::rethrow_exception(sinkError);
    if (!error) return;
    if (*error == networkAccessRequired) throw PhotoStreamError::notLocal();
    // Only the network-access code becomes notLocal; any other code becomes refused, so code 7
    // gives "EPHOTOS_7".
    throw PhotoStreamError::refused("EPHOTOS_" + std::to_string(*error));
}

void PhotoKitLibrary::requestData(const PhotoChunkSink& sink, const DataRequest& request) {
    // The box is shared rather than local so that a handler the library still holds after wait
    // returns or throws touches live state.
    const auto box = std::make_shared<StreamBox>(sink);
    request([box](std::span<const std::uint8_t> chunk) { box->receive(chunk); },
            [box](std::optional<std::int64_t> error) { box->complete(error); });
    box->wait();
}

}  // namespace orvo
