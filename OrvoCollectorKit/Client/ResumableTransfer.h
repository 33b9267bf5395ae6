#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Client/UploadSession.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"

namespace orvo {

// The outcome of one upload.
struct TransferResult {
    std::optional<std::string> tusLocation;         // tus: absolute URL of the upload resource
    std::optional<std::vector<CompletedPart>> parts; // multipart: one per part, by part number

    bool operator==(const TransferResult&) const = default;
};

// How far an upload got: reported once the tus resource is known (created or
// found by HEAD) and after every accepted chunk or part. A caller that keeps
// `tusLocation` (tus) or every `part` (multipart) with the session can resume
// the upload after a failure.
struct TransferProgress {
    std::optional<std::string> tusLocation;
    std::int64_t acceptedBytes = 0;  // bytes the endpoint holds so far
    std::int64_t totalBytes = 0;
    std::optional<CompletedPart> part;  // multipart: the part this report is about, with its ETag
};
using TransferProgressHandler = std::function<void(const TransferProgress&)>;

// Sends the content of one item to the upload endpoint the server named for it,
// by tus 1.0.0 or by multipart part uploads. Requests are strictly sequential,
// never retried and never carry the collector's credential; every request body
// is streamed from the source, so memory stays bounded by a small buffer
// whatever the chunk or item size. Holds no mutable state: one instance may
// serve several uploads at once.
//
// A chunk or part size outside 1 byte to 5 GiB, or an answer body beyond
// maxAnswerBytes, is a malformedResponse; nothing is sent for a bad size.
//
// Every operation throws TransferError, the source's read failure
// (FileSystemError), or the session's own failure unchanged (HTTPTransportError,
// CancelledError once `cancellation` is cancelled).
class ResumableTransfer {
public:
    explicit ResumableTransfer(std::shared_ptr<HTTPSession> urlSession,
                               std::optional<CancellationToken> cancellation = std::nullopt);

    const std::shared_ptr<HTTPSession>& urlSession() const noexcept { return urlSession_; }

    // Checks the source, runs the session's protocol ("tus" or "s3_multipart",
    // exactly), checks the source again with verifySent (a changed item fails
    // with sourceChanged even when the endpoint holds every byte) and returns
    // the result.
    // `resumeLocation` is the tusLocation of an earlier tus upload of the item.
    TransferResult upload(const ChunkSource& source, const UploadSession& session,
                          const std::optional<std::string>& resumeLocation = std::nullopt,
                          const TransferProgressHandler& progress = {}) const;

    // The tus run: HEAD the resume location (404/410: start anew), else POST a new
    // upload, then PATCH chunk by chunk. Returns the upload's absolute URL.
    std::string uploadTus(const ChunkSource& source, const UploadSession& session,
                          const std::optional<std::string>& resumeLocation,
                          const TransferProgressHandler& progress = {}) const;

    // The multipart run: one PUT per part not yet held, in part-number order.
    std::vector<CompletedPart> uploadParts(const ChunkSource& source, const UploadSession& session,
                                           const TransferProgressHandler& progress = {}) const;

private:
    HTTPResponse send(HTTPRequest request) const;
    HTTPResponse sendRange(HTTPRequest request, const ChunkSource& source, std::int64_t offset,
                           std::int64_t count) const;

    std::shared_ptr<HTTPSession> urlSession_;
    std::optional<CancellationToken> cancellation_;
};

}  // namespace orvo
