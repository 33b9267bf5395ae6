/*
 * Walks the photo library and turns each asset into manifest entries: one main entry for the
 * resource that stands for the asset, plus child entries for its paired video and alternate photo,
 * linked to it by parentEntryId. collect filters assets by creation day, picks the main resource
 * and calls resourceEntry for each resource to be kept. resourceEntry mints an id, streams the
 * bytes through a StagedStreamWriter to get their size and SHA-256, and maps stream failures to
 * refused or dataless flags. Each staged copy is either handed to context.transientStaging and
 * removed, or kept in contentRefs. materialize later streams a resource again by its asset id and
 * its recorded type, file name and uti, and rejects bytes whose digest or size no longer match.
 */
#include "OrvoCollectorAgent/Sources/PhotosSource.h"

#include <algorithm>
#include <set>

#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/IOSLocator.h"
#include "OrvoCollectorKit/Walk/MIMEGuess.h"
#include "OrvoCollectorKit/Walk/StagedStreamWriter.h"
#include "OrvoCollectorKit/Walk/Tiering.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

bool sameResource(const PhotoResource& a, const PhotoResource& b) {
    return a.type == b.type && a.originalFilename == b.originalFilename && a.uti == b.uti;
}

// Type priority comes before library order: the first "photo" wins, then the first "video", then
// the first "audio". With none of those, the first resource that is not an edited rendition is
// used, and nullptr is returned when every resource is edited or there are none. For example, an
// asset with only "paired_video" and "full_size_photo" gets the paired video as its main resource.
const PhotoResource* mainResource(const PhotoAsset& asset) {
    for (const std::string_view type : PhotosSource::primaryTypes) {
        for (const PhotoResource& r : asset.resources)
            if (r.type == type) return &r;
    }
    for (const PhotoResource& r : asset.resources)
        if (!PhotosSource::isEdited(r.type)) return &r;
    return nullptr;
}

const char* childRole(std::string_view type) {
    // Every child type other than "paired_video" is labelled an alternate original.
    return type == "paired_video" ? "live_photo_paired_video" : "alternate_original";
}

bool isChildType(std::string_view type) {
    return std::find(PhotosSource::childTypes.begin(), PhotosSource::childTypes.end(), type) !=
           PhotosSource::childTypes.end();
}

}  // namespace

// UTI keys must match exactly; a UTI that is not listed falls back to the file-name guess in
// mimeType.
const std::map<std::string, std::string>& PhotosSource::mimeTypes() {
    static const std::map<std::string, std::string> table{
        {"public.jpeg", "image/jpeg"},
        {"public.heic", "image/heic"},
        {"public.heif", "image/heif"},
        {"public.png", "image/png"},
        {"public.tiff", "image/tiff"},
        {"com.compuserve.gif", "image/gif"},
        {"com.adobe.raw-image", "image/x-adobe-dng"},
        {"com.apple.quicktime-movie", "video/quicktime"},
        {"public.mpeg-4", "video/mp4"},
        {"public.mpeg-4-audio", "audio/mp4"},
        {"com.apple.m4a-audio", "audio/mp4"},
    };
    return table;
}

std::optional<std::string> PhotosSource::mimeType(const PhotoResource& resource) {
    if (resource.uti) {
        const auto found = mimeTypes().find(*resource.uti);
        if (found != mimeTypes().end()) return found->second;
    }
    // Also reached when the resource carries no uti at all.
    return MIMEGuess::guess(resource.originalFilename);
}

bool PhotosSource::isEdited(std::string_view type) {
    return std::find(editedTypes.begin(), editedTypes.end(), type) != editedTypes.end();
}

JSONObject PhotosSource::resourceRecord(const PhotoResource& resource) {
    JSONObject record;
    record.set("resource_type", JSONValue(resource.type));
    record.set("original_filename", JSONValue(resource.originalFilename));
    if (resource.uti) record.set("uti", JSONValue(*resource.uti));
    return record;
}

JSONObject PhotosSource::assetRecord(const PhotoAsset& asset, const PhotoResource& main) {
    JSONObject record = resourceRecord(main);
    record.set("media_type", JSONValue(asset.mediaType));
    // The set sorts and removes duplicates, so the record does not depend on the library's order:
    // {"live_photo", "hdr", "hdr"} becomes ["hdr", "live_photo"].
    const std::set<std::string> subtypes(asset.subtypes.begin(), asset.subtypes.end());
    JSONValue::Array names;
    for (const std::string& s : subtypes) names.emplace_back(s);
    record.set("subtypes", JSONValue(std::move(names)));
    record.set("pixel_width", JSONValue(asset.pixelWidth));
    record.set("pixel_height", JSONValue(asset.pixelHeight));
    // Stills with a duration of 0, and any non-positive duration, get no field. Positive durations
    // go through decimalText with precision 3.
    if (asset.duration > 0) record.set("duration_s", JSONValue(decimalText(asset.duration, 3)));
    // The location is written only when both coordinates are present; each is formatted with
    // precision 6.
    if (asset.latitude && asset.longitude)
        record.set("location", JSONValue(JSONObject{{"latitude", JSONValue(decimalText(*asset.latitude, 6))},
                                                    {"longitude", JSONValue(decimalText(*asset.longitude, 6))}}));
    record.set("favorite", JSONValue(asset.favorite));
    record.set("hidden", JSONValue(asset.hidden));
    if (asset.burstIdentifier) record.set("burst_id", JSONValue(*asset.burstIdentifier));
    // "edited" is true when any resource of the asset is an edited rendition, even though such
    // renditions are never collected.
    const bool edited = std::any_of(asset.resources.begin(), asset.resources.end(),
                                    [](const PhotoResource& r) { return isEdited(r.type); });
    record.set("edited", JSONValue(edited));
    return record;
}

SourceOutput PhotosSource::collect() const {
    SourceOutput output;
    // Without a library adapter the output is empty.
    if (!library) return output;
    const std::string folder = "photos";
    for (const PhotoAsset& asset : library->assets()) {
        if (asset.created) {
            // The first ten characters of the RFC 3339 text are the date part, which compares
            // lexically in calendar order. Both bounds are inclusive, and assets without a
            // creation time are never filtered out.
            const std::string day = RFC3339::format(*asset.created).substr(0, 10);
            if (context.dateStart && day < *context.dateStart) continue;
            if (context.dateEnd && *context.dateEnd < day) continue;
        }
        const PhotoResource* main = mainResource(asset);
        // An asset whose resources are all edited renditions produces no entries.
        if (!main) continue;

        std::map<std::string, std::string> attributes;
        if (asset.created) attributes["captured"] = RFC3339::format(*asset.created);
        if (asset.modified) attributes["mtime"] = RFC3339::format(*asset.modified);

        // The main entry has no parent and carries the full asset record instead of a bare
        // resource record.
        const auto mainEntry =
            resourceEntry(asset, *main, std::nullopt, attributes, assetRecord(asset, *main), folder, output);
        // When the main entry is dropped by the hard exclusions, its children are dropped too,
        // since they need its id as their parent.
        if (!mainEntry) continue;
        const std::string mainID = mainEntry->entryId;
        output.entries.push_back(*mainEntry);

        for (const PhotoResource& resource : asset.resources) {
            // With no primary type, the main resource may itself be a child type; it is skipped
            // here so it does not get a second entry.
            if (!isChildType(resource.type) || sameResource(resource, *main)) continue;
            JSONObject record = resourceRecord(resource);
            record.set("role", JSONValue(childRole(resource.type)));
            // Children share the asset's time attributes and hang off the main entry by its id.
            auto child = resourceEntry(asset, resource, mainID, attributes, std::move(record), folder, output);
            if (child) output.entries.push_back(std::move(*child));
        }
    }
    return output;
}

std::optional<ManifestEntry> PhotosSource::resourceEntry(const PhotoAsset& asset, const PhotoResource& resource,
                                                         const std::optional<std::string>& parent,
                                                         const std::map<std::string, std::string>& attributes,
                                                         JSONObject record, const std::string& folder,
                                                         SourceOutput& output) const {
    // A sensitive file name yields no entry at all, not a refused one, so nothing is staged or
    // recorded.
    if (HardExclusions::isSensitiveFileName(resource.originalFilename)) return std::nullopt;

    // The id is minted first because it also names the staged file (folder + "/" + id) and keys
    // contentRefs.
    const std::string id = context.mintID();
    ManifestEntry::ProviderIds ids{{"asset_id", asset.localIdentifier}};
    if (asset.cloudIdentifier) ids["cloud_id"] = *asset.cloudIdentifier;
    const std::optional<std::string> mime = mimeType(resource);
    std::optional<EntryTimes> times;
    // Times are attached only when a creation or modification time was known.
    if (!attributes.empty()) times = EntryTimes{std::string(provider), attributes};
    // The tier is first computed without a size. Only a successfully staged entry gets it
    // recomputed with its real size; refused and dataless entries keep this one.
    ManifestEntry entry({.entryId = id,
                         .observation = "present",
                         .source = {"photo", std::string(provider)},
                         .locator = IOSLocator::photokit(asset.localIdentifier, resource.type),
                         .providerIds = std::move(ids),
                         .mime = mime,
                         .tier = Tiering::tier("photo", mime, std::nullopt, context.limits),
                         .times = std::move(times),
                         .parentEntryId = parent});

    // The lambda moves both the entry and the record out, so each return path calls it exactly
    // once.
    const auto finishWith = [&](std::vector<EntryFlag> flags) {
        entry.record = JSONValue(std::move(record));
        entry.flags = std::move(flags);
        return std::optional<ManifestEntry>(std::move(entry));
    };

    std::optional<StagedStreamWriter> writer;
    try {
        // Made below the staging folder's descriptor, never through a link.
        writer.emplace(context.stagingDirectory, folder + "/" + id);
    } catch (const FileSystemError& e) {
        // A staging failure refuses the entry with the file-system error code, and the library is
        // never asked for bytes.
        record.set("error", JSONValue(e.code()));
        return finishWith({EntryFlag::refused});
    }

    std::string digest;
    try {
        // The sink writes straight into staging. If the writer throws inside the sink, stream
        // passes that exception on, and it lands in the catch-all below.
        library->stream(asset.localIdentifier, resource,
                        [&](std::span<const std::uint8_t> chunk) { writer->write(chunk.data(), chunk.size()); });
        digest = writer->finish();
    } catch (const PhotoStreamError& e) {
        writer->discard();
        // Bytes that exist only in the cloud keep their entry, flagged dataless and without an
        // error field.
        if (e.errorCase() == PhotoStreamError::Case::notLocal) return finishWith({EntryFlag::dataless});
        record.set("error", JSONValue(e.code()));
        return finishWith({EntryFlag::refused});
    } catch (...) {
        writer->discard();
        record.set("error", JSONValue("EIO"));
        return finishWith({EntryFlag::refused});
    }

    // The check runs after the full stream on the leading bytes. A match drops the entry
    // completely, the same as a sensitive name.
    if (HardExclusions::looksLikePrivateKey(writer->leading())) {
        writer->discard();
        return std::nullopt;
    }

    entry.size = writer->size();
    entry.sha256 = digest;
    entry.tier = Tiering::tier("photo", mime, entry.size, context.limits);
    std::vector<EntryFlag> flags;
    if (Tiering::isOversize(entry.size, context.limits)) flags.push_back(EntryFlag::oversize);
    auto made = finishWith(std::move(flags));
    if (context.transientStaging) {
        // The copy lives only for the walk: whoever wants it reads it now,
        // and the upload streams the library again (materialize).
        context.transientStaging(*made, writer->path());
        // After the callback returns the staged copy is gone, so the callback must use the path
        // before returning.
        writer->discard();
    } else {
        // Otherwise the staged file stays on disk, keyed by entry id, for the upload to read.
        output.contentRefs[id] = writer->path();
    }
    return made;
}

void PhotosSource::materialize(const ManifestEntry& entry, const PhotoLibraryAdapter& library,
                               const std::string& path) {
    // Returns a pointer into the entry's own record, valid as long as the entry is. A missing
    // record, a missing member or a non-string value all count as absent.
    const auto text = [&](std::string_view name) -> const std::string* {
        if (!entry.record) return nullptr;
        const JSONValue* value = entry.record->member(name);
        return value && value->isString() ? &value->asString() : nullptr;
    };
    const std::string* type = text("resource_type");
    const std::string* filename = text("original_filename");
    // Every check comes before the writer is created, so a notAPhotoEntry failure leaves nothing
    // on disk.
    if (entry.source.provider != provider || !entry.providerIds || !entry.providerIds->contains("asset_id") ||
        !type || !filename)
        throw MaterializeError(MaterializeError::Case::notAPhotoEntry);

    StagedStreamWriter writer(path);
    const std::string* uti = text("uti");
    // The resource is rebuilt from the same three fields that resourceRecord wrote, so the adapter
    // can find it again by type, original file name and uti.
    const PhotoResource resource{*type, *filename, uti ? std::optional<std::string>(*uti) : std::nullopt};
    std::string digest;
    try {
        library.stream(entry.providerIds->at("asset_id"), resource,
                       [&](std::span<const std::uint8_t> chunk) { writer.write(chunk.data(), chunk.size()); });
        digest = writer.finish();
    } catch (...) {
        // The partial file is removed before the error is rethrown unchanged: a PhotoStreamError,
        // a writer error or a sink error.
        writer.discard();
        throw;
    }
    // Entries collected as refused or dataless carry no sha256 or size, so they always fail here
    // as changed.
    if (!entry.sha256 || *entry.sha256 != digest || !entry.size || *entry.size != writer.size()) {
        writer.discard();
        throw MaterializeError(MaterializeError::Case::changed);
    }
}

}  // namespace orvo
