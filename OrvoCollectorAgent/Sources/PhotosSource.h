#pragma once
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvoCollectorAgent/Sources/PhotoLibraryAdapter.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// The photo library, asset by asset: the resource that stands for each asset
// (the unedited photo, video or audio) with the Live Photo's video and an
// alternate original as its children, each streamed into the staging area and
// hashed there. Edited renditions are never collected.
struct PhotosSource {
    SourceContext context;
    std::shared_ptr<const PhotoLibraryAdapter> library;

    // The provider id of photo entries; the collector routes entries of this
    // provider to materialize.
    static constexpr std::string_view provider = "photokit";
    static constexpr std::array<std::string_view, 3> primaryTypes{"photo", "video", "audio"};
    static constexpr std::array<std::string_view, 2> childTypes{"paired_video", "alternate_photo"};
    static constexpr std::array<std::string_view, 4> editedTypes{"full_size_photo", "full_size_video",
                                                                 "adjustment_data", "full_size_paired_video"};

    class MaterializeError : public std::runtime_error {
    public:
        enum class Case { notAPhotoEntry, changed };
        explicit MaterializeError(Case c)
            : std::runtime_error(c == Case::notAPhotoEntry ? "not a photo entry"
                                                           : "the library's item no longer matches the entry"),
              case_(c) {}
        Case errorCase() const noexcept { return case_; }

    private:
        Case case_;
    };

    // Throws only what the library's enumeration throws.
    SourceOutput collect() const;

    // Writes the content of a photo entry to `path` (folder 0700, file 0600)
    // and proves it is the content the entry declares. Throws
    // MaterializeError (notAPhotoEntry before anything is created; changed
    // when the bytes differ from the entry's digest or size), the library's
    // PhotoStreamError, or the writer's FileSystemError. On any failure no
    // file is left at the path.
    static void materialize(const ManifestEntry& entry, const PhotoLibraryAdapter& library, const std::string& path);

    // The MIME type of a resource: by its uniform type identifier where the
    // table knows it, else guessed from its original file name.
    static std::optional<std::string> mimeType(const PhotoResource& resource);
    static const std::map<std::string, std::string>& mimeTypes();
    static bool isEdited(std::string_view type);
    // The record of an asset's main entry.
    static JSONObject assetRecord(const PhotoAsset& asset, const PhotoResource& main);
    // "resource_type", "original_filename" and, when known, "uti".
    static JSONObject resourceRecord(const PhotoResource& resource);

private:
    std::optional<ManifestEntry> resourceEntry(const PhotoAsset& asset, const PhotoResource& resource,
                                               const std::optional<std::string>& parent,
                                               const std::map<std::string, std::string>& attributes,
                                               JSONObject record, const std::string& folder,
                                               SourceOutput& output) const;
};

}  // namespace orvo
