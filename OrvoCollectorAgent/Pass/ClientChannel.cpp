#include "OrvoCollectorAgent/Pass/ClientChannel.h"

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/TransferError.h"

namespace orvo::collect {

namespace {

// The upload endpoint no longer lets the stored session reach its upload:
// unknown or gone (404, 410), or its signature no longer admitted (401, 403).
bool refusesSession(const TransferError& error) {
    if (error.errorCase() != TransferError::Case::http) return false;
    const auto status = error.status();
    return status == 401 || status == 403 || status == 404 || status == 410;
}

// The server no longer knows the stored session when it is completed.
bool refusesSession(const CollectorClientError& error) {
    return error.errorCase() == CollectorClientError::Case::server && (error.status() == 404 || error.status() == 410);
}

}  // namespace

CompleteResponse ClientChannel::transfer(const std::string& manifestID, std::int64_t ordinal,
                                         const ChunkSource& content, const std::function<void()>& started,
                                         const TransferResume& resume) {
    std::optional<StoredUpload> kept = resume.upload;
    if (kept && (kept->manifestID != manifestID || kept->ordinal != ordinal)) {
        kept.reset();  // the session of another upload opens nothing here
        if (resume.forget) resume.forget();
    }
    bool open = false;
    for (;;) {
        const bool resuming = kept.has_value();
        StoredUpload upload;
        if (resuming) {
            upload = std::move(*kept);
            kept.reset();
        } else {
            upload = StoredUpload{manifestID, ordinal, client_->beginUpload(manifestID, ordinal), std::nullopt, {}};
            if (resume.remember) resume.remember(upload);
        }
        if (!open) {
            open = true;
            started();
        }
        try {
            const TransferResult result =
                transfer_.upload(content, upload.resumedSession(), upload.tusLocation, [&](const TransferProgress& progress) {
                    if (upload.note(progress) && resume.remember) resume.remember(upload);
                });
            return client_->completeUpload(manifestID, ordinal,
                                           CompleteBody{upload.session.uploadSessionId, result.parts});
        } catch (const TransferError& error) {
            if (!resuming || !refusesSession(error)) throw;
        } catch (const CollectorClientError& error) {
            if (!resuming || !refusesSession(error)) throw;
        }
        // The server refused the stored session definitely: a new one, once.
        if (resume.forget) resume.forget();
    }
}

std::string materializeEntry(const CollectorSourceInputs& inputs, const std::string& stagingFolder,
                             const ManifestEntry& entry) {
    if (entry.source.provider != PhotosSource::provider || !inputs.photos)
        throw PhotosSource::MaterializeError(PhotosSource::MaterializeError::Case::notAPhotoEntry);
    const std::string path = stagingFolder + "/transfer/" + entry.entryId;
    try {
        PhotosSource::materialize(entry, *inputs.photos, path);
    } catch (const PhotosSource::MaterializeError& e) {
        // The transfer withholds an item that changed since the walk rather
        // than counting it as a failed transfer.
        if (e.errorCase() == PhotosSource::MaterializeError::Case::changed) throw MaterializeChangedError();
        throw;
    }
    return path;
}

}  // namespace orvo::collect
