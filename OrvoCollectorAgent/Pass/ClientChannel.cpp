#include "OrvoCollectorAgent/Pass/ClientChannel.h"

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/ServerWord.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo::pass {

namespace {

// The upload endpoint no longer lets the stored session reach its upload:
// unknown or gone (404, 410), or its signature no longer admitted (401, 403).
bool refusesSession(const TransferError& error) {
    if (error.errorCase() != TransferError::Case::http) return false;
    const auto status = error.status();
    return status == 401 || status == 403 || status == 404 || status == 410;
}

// New sessions one transfer may begin after the server refused the one it had.
constexpr int maxRenewals = 2;

// A request that may succeed when tried again: no connection, a cut or a
// time-out (a name not found is a connection that could not be made).
bool passes(const HTTPTransportError& error) {
    switch (error.kind()) {
    case HTTPTransportError::Kind::couldNotConnect:
    case HTTPTransportError::Kind::timedOut:
    case HTTPTransportError::Kind::connectionLost:
    case HTTPTransportError::Kind::other:
        return true;
    default:
        return false;
    }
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
    int renewals = 0;           // new sessions after definite refusals
    std::int64_t failures = 0;  // passing failures in a row, for the back-off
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
        std::optional<TransferResult> result;
        try {
            result = transfer_.upload(content, upload.resumedSession(), upload.tusLocation,
                                      [&](const TransferProgress& progress) {
                                          // The server answered: a wait for it starts again.
                                          failures = 0;
                                          client_->noteAnswered();
                                          if (upload.note(progress) && resume.remember) resume.remember(upload);
                                      });
        } catch (const TransferError& error) {
            if (error.isTransient()) {
                CollectorClient::Attempt failed;
                failed.outcome = CollectorClient::Attempt::Outcome::refused;
                failed.status = error.status();
                waitToRetry(failed, ++failures, error.retryAfterSeconds(), resume);
                kept = std::move(upload);  // on from where the server stopped
                continue;
            }
            if (error.errorCase() == TransferError::Case::http &&
                ServerWord::refusal(error.status(), error.code()).settles() == ServerWord::Settles::revoked) {
                // The upload endpoint told of the revocation: the client stops every request at once.
                client_->noteRefused(error.status(), error.code());
                throw;
            }
            if (!resuming || !refusesSession(error) || ++renewals > maxRenewals) throw;
            // The server refused the stored session definitely: a new one.
            if (resume.forget) resume.forget();
            continue;
        } catch (const HTTPTransportError& error) {
            if (!passes(error)) throw;
            CollectorClient::Attempt failed;
            failed.outcome = CollectorClient::Attempt::Outcome::transportFailed;
            failed.transport = error.kind();
            failed.cause = error.cause();
            failed.detail = error.what();
            waitToRetry(failed, ++failures, std::nullopt, resume);
            kept = std::move(upload);
            continue;
        }
        // Every byte is with the server: from here on the upload is completed
        // again after a lost answer, never begun again, and always under the
        // same key, so the server answers a repeat as the request it was.
        if (!upload.completionKey) upload.completionKey = UUIDv7::now();
        if (resume.sent) resume.sent(upload);
        try {
            return client_->completeUpload(manifestID, ordinal,
                                           CompleteBody{upload.session.uploadSessionId, result->parts},
                                           upload.completionKey);
        } catch (const CollectorClientError& error) {
            if (!refusesSession(error) || ++renewals > maxRenewals) throw;
        }
        // The server no longer knows the session: a new one.
        if (resume.forget) resume.forget();
    }
}

void ClientChannel::waitToRetry(const CollectorClient::Attempt& failed, std::int64_t failures,
                                std::optional<std::uint64_t> serverDelaySeconds, const TransferResume& resume) const {
    // The client's attempts used up: the last failure stands (the entry stays queued).
    if (!client_->waitToRetry(failed, failures, serverDelaySeconds, resume.keepWaiting)) throw CancelledError();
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

}  // namespace orvo::pass
