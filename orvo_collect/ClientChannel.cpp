#include "orvo_collect/ClientChannel.h"

#include "OrvoCollectorAgent/Sources/PhotosSource.h"

namespace orvo::collect {

CompleteResponse ClientChannel::transfer(const std::string& manifestID, std::int64_t ordinal,
                                         const ChunkSource& content, const std::function<void()>& started,
                                         const TransferResume& resume) {
    const UploadSession session = client_->beginUpload(manifestID, ordinal);
    started();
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
    (void)run;
    (void)entry;
    // No photo library is reachable from this build, so nothing can be
    // materialized; photo entries arrive with their source.
    throw PhotosSource::MaterializeError(PhotosSource::MaterializeError::Case::notAPhotoEntry);
}

}  // namespace orvo::collect
