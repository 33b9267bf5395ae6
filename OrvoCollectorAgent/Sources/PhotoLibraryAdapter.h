#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo {

// One resource of a photo-library asset, found again by its type and original
// file name.
struct PhotoResource {
    std::string type;  // "photo", "paired_video", "full_size_photo", ...
    std::string originalFilename;
    std::optional<std::string> uti;

    bool operator==(const PhotoResource&) const = default;
};

// One asset of the photo library, as the library describes it.
struct PhotoAsset {
    std::string localIdentifier;
    std::optional<std::string> cloudIdentifier;
    std::string mediaType;  // "image", "video", "audio" or "unknown"
    std::vector<std::string> subtypes;
    std::optional<std::chrono::system_clock::time_point> created;
    std::optional<std::chrono::system_clock::time_point> modified;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double duration = 0;  // seconds; 0 for a still image
    std::optional<double> latitude;
    std::optional<double> longitude;  // present exactly when latitude is
    bool favorite = false;
    bool hidden = false;
    std::optional<std::string> burstIdentifier;
    std::vector<PhotoResource> resources;  // in the library's order

    bool operator==(const PhotoAsset&) const = default;
};

// Why a resource's bytes could not be streamed: `refused` with a code
// ("ENOENT" when the asset or resource is gone, "EPHOTOS_<n>" for the
// library's own failure), or `notLocal` when the bytes are only in the cloud
// and the network may not be used.
class PhotoStreamError : public std::runtime_error {
public:
    enum class Case { refused, notLocal };

    static PhotoStreamError refused(std::string code) { return PhotoStreamError(Case::refused, std::move(code)); }
    static PhotoStreamError notLocal() { return PhotoStreamError(Case::notLocal, ""); }

    Case errorCase() const noexcept { return case_; }
    // The code of `refused`; empty for `notLocal`.
    const std::string& code() const noexcept { return code_; }

private:
    PhotoStreamError(Case c, std::string code)
        : std::runtime_error(c == Case::notLocal ? "the resource is not on this machine" : "resource refused: " + code),
          case_(c),
          code_(std::move(code)) {}
    Case case_;
    std::string code_;
};

// Receives a resource's bytes one chunk at a time; may throw.
using PhotoChunkSink = std::function<void(std::span<const std::uint8_t>)>;

// Where photo assets come from. Read only; never fetches from the network.
class PhotoLibraryAdapter {
public:
    virtual ~PhotoLibraryAdapter() = default;
    // Every asset, in the library's order.
    virtual std::vector<PhotoAsset> assets() const = 0;
    // Hands the resource's bytes to the sink in order and returns once all
    // were handed over. Throws PhotoStreamError, or what the sink threw.
    virtual void stream(const std::string& assetID, const PhotoResource& resource,
                        const PhotoChunkSink& sink) const = 0;
};

}  // namespace orvo
