/*
 * Carries one entry's content to the server as a begin, a resumable send and a completion, and
 * writes photo-library entries into the staging folder before they are sent. A library item that
 * changed since the walk is reported by its own error.
 */
#include "orvo_collect/ClientChannel.h"

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"

namespace orvo::collect {

CompleteResponse ClientChannel::transfer(const std::string& manifestID, std::int64_t ordinal,
                                         const ChunkSource& content, const std::function<void()>& started,
                                         const TransferResume& resume) {
    const UploadSession session = client_->beginUpload(manifestID, ordinal);
    started();
    // Tracks the last upload location handed on, so that remember is called only when the uploader
    // reports a new one, not on every progress report.
    std::optional<std::string> known = resume.tusLocation;
    const TransferResult result =
        transfer_.upload(content, session, resume.tusLocation, [&](const TransferProgress& progress) {
            if (progress.tusLocation && progress.tusLocation != known) {
                known = progress.tusLocation;
                if (resume.remember) resume.remember(*known);
            }
        });
    return client_->completeUpload(manifestID, ordinal, CompleteBody{session.uploadSessionId, result.parts});
}

std::string materializeEntry(const CollectorRun& run, const ManifestEntry& entry) {
    // Any entry of another provider, or a run without a photo library, is refused before a path is
    // made.
    if (entry.source.provider != PhotosSource::provider || !run.sourceInputs.photos)
        throw PhotosSource::MaterializeError(PhotosSource::MaterializeError::Case::notAPhotoEntry);
    const std::string path = run.stagingFolder + "/transfer/" + entry.entryId;
    try {
        PhotosSource::materialize(entry, *run.sourceInputs.photos, path);
    } catch (const PhotosSource::MaterializeError& e) {
        // The transfer withholds an item that changed since the walk rather
        // than counting it as a failed transfer.
        if (e.errorCase() == PhotosSource::MaterializeError::Case::changed) throw MaterializeChangedError();
        throw;
    }
    return path;
}

}  // namespace orvo::collect
