#pragma once
// Fakes of the platform seams of the personal-data sources that have no
// system service here: a notes application, an address book, a calendar
// store and a photo library. The photo library hands each resource out the way the platform's
// does: a data request whose chunks and completion arrive on a thread of its
// own, while the caller waits (PhotoKitLibrary::requestData).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "OrvoCollectorAgent/Sources/NotesSource.h"
#include "OrvoCollectorAgent/Sources/PIMAccessError.h"
#include "OrvoCollectorAgent/Sources/PhotoKitLibrary.h"
#include "OrvoCollectorAgent/Sources/PhotoLibraryAdapter.h"

namespace orvo::test {

struct FakeNotes : NotesAdapter {
    std::vector<NoteRecord> list;
    // "automation" or "unavailable": the adapter refuses with that payload.
    std::optional<std::string> refused;
    std::vector<NoteRecord> notes() const override {
        if (refused) throw PIMAccessError::notAuthorized(*refused);
        return list;
    }
};

struct FakeContactBook : ContactsAdapter {
    std::vector<VCardContact> list;
    std::vector<VCardContact> contacts() const override { return list; }
};

// Events as already expanded: each one that overlaps the asked window.
struct FakeCalendarStore : CalendarAdapter {
    std::vector<CalendarEvent> list;
    std::vector<CalendarEvent> events(CalendarTime start, CalendarTime end) const override {
        std::vector<CalendarEvent> found;
        for (const CalendarEvent& e : list)
            if (e.start < end && start < e.end) found.push_back(e);
        return found;
    }
};

class FakePhotoLibrary : public PhotoLibraryAdapter {
public:
    // What one resource's request delivers: its bytes in chunks of
    // `chunkSize`, then a completion with `error` (none on success).
    struct Content {
        Content() = default;
        Content(std::string bytesValue, std::optional<std::int64_t> errorValue = std::nullopt,
                std::size_t chunkSizeValue = 5)
            : bytes(std::move(bytesValue)), error(errorValue), chunkSize(chunkSizeValue) {}
        std::string bytes;
        std::optional<std::int64_t> error;
        std::size_t chunkSize = 5;
    };

    // Adds the asset; `contents` holds one content per resource, in order.
    void add(PhotoAsset asset, std::vector<Content> contents) {
        const std::lock_guard<std::mutex> held(lock_);
        const std::string id = asset.localIdentifier;
        assets_.push_back(std::move(asset));
        contents_[id] = std::move(contents);
    }
    // Replaces the content of the asset's resource at `index` (an edit).
    void edit(const std::string& assetID, std::size_t index, Content content) {
        const std::lock_guard<std::mutex> held(lock_);
        contents_.at(assetID).at(index) = std::move(content);
    }
    void remove(const std::string& assetID) {
        const std::lock_guard<std::mutex> held(lock_);
        std::erase_if(assets_, [&](const PhotoAsset& a) { return a.localIdentifier == assetID; });
        contents_.erase(assetID);
    }
    // How many requests ran, and on how many threads other than the caller's.
    int requests() const {
        const std::lock_guard<std::mutex> held(lock_);
        return requests_;
    }
    int foreignDeliveries() const {
        const std::lock_guard<std::mutex> held(lock_);
        return foreignDeliveries_;
    }

    std::vector<PhotoAsset> assets() const override {
        const std::lock_guard<std::mutex> held(lock_);
        return assets_;
    }

    // Finds the asset, then its first resource of that type and original
    // file name (the uniform type identifier is not compared), as the
    // platform's library does.
    void stream(const std::string& assetID, const PhotoResource& resource, const PhotoChunkSink& sink) const override {
        Content content;
        {
            const std::lock_guard<std::mutex> held(lock_);
            ++requests_;
            const PhotoAsset* asset = nullptr;
            for (const PhotoAsset& a : assets_)
                if (a.localIdentifier == assetID) asset = &a;
            if (!asset) throw PhotoStreamError::refused("ENOENT");
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < asset->resources.size() && !index; ++i)
                if (asset->resources[i].type == resource.type &&
                    asset->resources[i].originalFilename == resource.originalFilename)
                    index = i;
            if (!index) throw PhotoStreamError::refused("ENOENT");
            content = contents_.at(assetID).at(*index);
        }
        const std::thread::id caller = std::this_thread::get_id();
        std::jthread worker;  // joined when this call ends, thrown or not
        PhotoKitLibrary::requestData(sink, [&](PhotoKitLibrary::DataHandler data,
                                               PhotoKitLibrary::CompletionHandler done) {
            worker = std::jthread([this, content, caller, data = std::move(data), done = std::move(done)] {
                if (std::this_thread::get_id() != caller) {
                    const std::lock_guard<std::mutex> held(lock_);
                    ++foreignDeliveries_;
                }
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.bytes.data());
                for (std::size_t at = 0; at < content.bytes.size(); at += content.chunkSize)
                    data({bytes + at, std::min(content.chunkSize, content.bytes.size() - at)});
                done(content.error);
            });
        });
    }

private:
    mutable std::mutex lock_;
    std::vector<PhotoAsset> assets_;
    std::map<std::string, std::vector<Content>> contents_;
    mutable int requests_ = 0;
    mutable int foreignDeliveries_ = 0;
};

}  // namespace orvo::test
