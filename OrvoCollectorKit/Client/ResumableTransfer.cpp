/*
 * Uploads one ChunkSource by one of two protocols named in the UploadSession. With tus, it resumes
 * or creates an upload, then sends PATCH chunks in order. With s3_multipart, it sends a PUT for
 * each part the server does not yet hold and collects the ETags. Every request goes through send,
 * which attaches the transfer's cancellation token and bounds the answer; sendRange streams one
 * byte range from the source. upload checks the source before starting and calls verifySent after,
 * so a file that changed meanwhile fails the whole transfer.
 */
#include "OrvoCollectorKit/Client/ResumableTransfer.h"

#include <stdexcept>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/UploadRules.h"
#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace {

// The tus protocol version sent in every Tus-Resumable header.
constexpr const char* tusVersion = "1.0.0";

// The tus answer's "Upload-Offset": a non-negative decimal 64-bit integer.
std::int64_t uploadOffset(const HTTPResponse& response) {
    const auto value = response.headers.value("Upload-Offset");
    // A missing or empty header is malformed too; no offset is ever assumed.
    if (!value || value->empty()) throw TransferError::malformedResponse();
    const auto offset = UploadRules::parseDecimal(*value);
    if (!offset || *offset < 0) throw TransferError::malformedResponse();
    return *offset;
}

// A status outside 100 to 999 is not an HTTP status, and send rejects such an answer as malformed.
bool isHTTPStatus(std::int64_t status) { return status >= 100 && status <= 999; }

// An answer the upload did not want, with its error code and the wait it
// asked for: an error body's retry_after_s, else a numeric "Retry-After".
TransferError refusal(const HTTPResponse& answer) {
    std::optional<std::uint64_t> seconds;
    std::optional<std::string> code;
    // The body is tried first; an answer that is not an error body throws while parsing, and that
    // is caught, so the answer still becomes an HTTP error. A negative retry_after_s is ignored.
    try {
        const std::string text(answer.body.begin(), answer.body.end());
        const auto body = CollectorErrorBody::fromJSON(readResponseJSON(text));
        if (body.error.retryAfterS && *body.error.retryAfterS >= 0)
            seconds = static_cast<std::uint64_t>(*body.error.retryAfterS);
        code = body.error.code;
    } catch (const std::exception&) {
        // Not an error body: the header, if any, says it.
    }
    // The header is read only when the body gave no usable seconds, so the body's value wins when
    // both are present.
    if (!seconds)
        if (const auto header = answer.headers.value("Retry-After")) seconds = CollectorClient::parseRetryAfter(*header);
    return TransferError::http(answer.status, seconds, std::move(code));
}

void report(const TransferProgressHandler& progress, const std::optional<std::string>& location, std::int64_t accepted,
            std::int64_t total, std::optional<CompletedPart> part = std::nullopt) {
    // A null handler is allowed: progress is then not reported.
    if (progress) progress(TransferProgress{location, accepted, total, std::move(part)});
}

}  // namespace

ResumableTransfer::ResumableTransfer(std::shared_ptr<HTTPSession> urlSession, std::optional<CancellationToken> cancellation)
    : urlSession_(std::move(urlSession)), cancellation_(std::move(cancellation)) {
    // Every request dereferences the session, so a missing one is refused here rather than at the
    // first send.
    if (!urlSession_) throw std::invalid_argument("ResumableTransfer needs a URL session");
}

HTTPResponse ResumableTransfer::send(HTTPRequest request) const {
    // This replaces any token the caller set, so the transfer's token cancels each of its
    // requests.
    request.cancellation = cancellation_;
    // Answers are read for their status and headers only; an endless body is refused.
    request.maxResponseBytes = maxAnswerBytes;
    HTTPResponse response;
    try {
        response = urlSession_->perform(request);
    } catch (const HTTPTransportError& e) {
        // An oversized answer becomes a malformed response for the upload; every other transport
        // error propagates unchanged.
        if (e.kind() == HTTPTransportError::Kind::responseTooLarge) throw TransferError::malformedResponse();
        throw;
    }
    if (!isHTTPStatus(response.status)) throw TransferError::malformedResponse();
    return response;
}

HTTPResponse ResumableTransfer::sendRange(HTTPRequest request, const ChunkSource& source, std::int64_t offset,
                                          std::int64_t count) const {
    // Opening the range fails (unreadable, replaced file) before anything is sent.
    auto reader = source.openRange(offset, count);
    // The provider refers to reader by reference; reader lives in this frame until send has
    // returned, and the request holding the provider is consumed inside send.
    request.streamingBody = HTTPStreamingBody{
        static_cast<std::uint64_t>(count), [&reader](std::uint8_t* buffer, std::size_t capacity) {
            const std::size_t got = reader->readSome(buffer, capacity);
            // The item ended before the range did: the request is abandoned.
            if (got == 0) throw TransferError::sourceChanged();
            // A short piece is fine: the pieces only need to sum to count.
            return got;
        }};
    return send(std::move(request));
}

TransferResult ResumableTransfer::upload(const ChunkSource& source, const UploadSession& session,
                                         const std::optional<std::string>& resumeLocation,
                                         const TransferProgressHandler& progress) const {
    // Checking before any request means a file changed since it was stamped fails without
    // contacting the server.
    source.verifyUnchanged();
    TransferResult result;
    // Protocol names are matched exactly; any other value, including a differently cased one, is
    // unsupported.
    if (session.protocol == "tus") {
        result.tusLocation = uploadTus(source, session, resumeLocation, progress);
    } else if (session.protocol == "s3_multipart") {
        result.parts = uploadParts(source, session, progress);
    } else {
        throw TransferError::unsupportedProtocol();
    }
    // Runs after every range is sent and before the caller completes the upload, so a change
    // during sending is caught here.
    source.verifySent();
    return result;
}

std::string ResumableTransfer::uploadTus(const ChunkSource& source, const UploadSession& session,
                                         const std::optional<std::string>& resumeLocation,
                                         const TransferProgressHandler& progress) const {
    // Invalid declared sizes count as a malformed answer; a missing endpoint or signature counts
    // as a malformed session.
    if (!UploadRules::hasValidSizes(session)) throw TransferError::malformedResponse();
    if (!session.endpoint) throw TransferError::malformedSession();
    const auto endpoint = UploadRules::uploadURL(*session.endpoint);
    if (!endpoint) throw TransferError::malformedSession();
    // The signature goes into a header: a value that could split it is refused.
    if (!session.signature || session.signature->empty() || !isValidHeaderValue(*session.signature))
        throw TransferError::malformedSession();
    const std::string& signature = *session.signature;

    const std::int64_t total = source.byteCount();
    std::optional<URL> location;
    // A resume location that fails the upload URL rule is dropped, and a new upload is created
    // below.
    if (resumeLocation) location = UploadRules::uploadURL(*resumeLocation);
    std::int64_t offset = 0;

    if (location) {
        HTTPRequest head;
        head.method = "HEAD";
        head.url = location->text();
        head.parsedURL = *location;
        head.headers = {{"Tus-Resumable", tusVersion}, {"x-signature", signature}};
        const HTTPResponse answer = send(std::move(head));
        // 404 and 410 mean the server no longer has the upload, so control falls through to
        // creation; any status other than 200 or 204 is a refusal.
        if (answer.status == 404 || answer.status == 410) {
            location.reset();  // the server dropped the upload: start anew
        } else if (answer.status == 200 || answer.status == 204) {
            offset = uploadOffset(answer);
        } else {
            throw refusal(answer);
        }
    }
    if (!location) {
        HTTPRequest create;
        create.method = "POST";
        create.url = endpoint->text();
        create.parsedURL = *endpoint;
        create.headers = {{"Tus-Resumable", tusVersion},
                          {"x-signature", signature},
                          {"Upload-Length", std::to_string(total)},
                          {"Upload-Metadata", UploadRules::uploadMetadata(session)}};
        const HTTPResponse answer = send(std::move(create));
        // Creation must answer 201; the Location may be relative and is resolved against the
        // endpoint.
        if (answer.status != 201) throw refusal(answer);
        const auto header = answer.headers.value("Location");
        if (!header || header->empty()) throw TransferError::malformedResponse();
        location = endpoint->resolve(*header);
        // The signature and the content go only where the URL rule allows.
        if (!location || !isAllowedServerURL(*location)) throw TransferError::malformedResponse();
        offset = 0;
    }
    // A resumed offset beyond the size is malformed; for example, offset 5000 fails for a
    // 4096-byte file. An offset equal to total means every byte is already held, and the loop
    // sends nothing.
    if (offset < 0 || offset > total) throw TransferError::malformedResponse();
    report(progress, location->text(), offset, total);

    // Each PATCH carries at most one chunk, and the last one carries the rest: if the chunk is 4
    // MiB and the total is 10 MiB, the sends are 4, 4 and 2 MiB.
    const std::int64_t chunk = UploadRules::tusChunkSize(session.chunkSizeBytes);
    while (offset < total) {
        const std::int64_t n = std::min(chunk, total - offset);
        HTTPRequest patch;
        patch.method = "PATCH";
        patch.url = location->text();
        patch.parsedURL = *location;
        patch.headers = {{"Tus-Resumable", tusVersion},
                         {"x-signature", signature},
                         {"Content-Type", "application/offset+octet-stream"},
                         {"Upload-Offset", std::to_string(offset)}};
        const HTTPResponse answer = sendRange(std::move(patch), source, offset, n);
        if (answer.status != 204) throw refusal(answer);
        // The server must acknowledge exactly the bytes just sent; a partial acceptance is not
        // resent but treated as malformed.
        if (uploadOffset(answer) != offset + n) throw TransferError::malformedResponse();
        offset += n;
        report(progress, location->text(), offset, total);
    }
    return location->text();
}

std::vector<CompletedPart> ResumableTransfer::uploadParts(const ChunkSource& source, const UploadSession& session,
                                                          const TransferProgressHandler& progress) const {
    if (!UploadRules::hasValidSizes(session)) throw TransferError::malformedResponse();
    if (!session.parts || session.parts->empty()) throw TransferError::malformedSession();
    const std::int64_t total = source.byteCount();
    // The part number sent back is the position in sortedParts' order plus one.
    const std::vector<UploadPart> parts = UploadRules::sortedParts(*session.parts);

    std::vector<CompletedPart> completed;
    completed.reserve(parts.size());
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const UploadPart& part = parts[i];
        // The range of part i comes from where the previous part ended (expected), the chunk size
        // and the total; no range means the session's parts cannot be laid out.
        const auto range = UploadRules::partLayout(part, i, expected, session.chunkSizeBytes, total);
        if (!range) throw TransferError::malformedSession();
        const std::int64_t number = static_cast<std::int64_t>(i) + 1;
        // A part the server already holds is not sent again, but it still needs its ETag, because
        // each part goes into the completed list.
        if (part.uploaded.value_or(false)) {
            // Held by the server already; its URL is not used.
            std::string etag = UploadRules::trimmed(part.etag.value_or(""));
            if (etag.empty()) throw TransferError::malformedResponse();
            completed.push_back(CompletedPart{number, std::move(etag)});
        } else {
            const auto url = UploadRules::uploadURL(part.url);
            if (!url) throw TransferError::malformedSession();
            HTTPRequest put;
            put.method = "PUT";
            put.url = url->text();
            put.parsedURL = *url;
            const HTTPResponse answer = sendRange(std::move(put), source, range->offset, range->size);
            // Any 2xx counts as stored; the trimmed ETag header is what the completion needs.
            if (answer.status < 200 || answer.status > 299) throw refusal(answer);
            std::string etag = UploadRules::trimmed(answer.headers.value("ETag").value_or(""));
            if (etag.empty()) throw TransferError::malformedResponse();
            completed.push_back(CompletedPart{number, std::move(etag)});
        }
        // expected advances for held parts too, so progress reports the bytes the server has, not
        // only those sent now.
        expected = range->offset + range->size;
        report(progress, std::nullopt, expected, total, completed.back());
    }
    // The ranges must end exactly at the source size; for example, parts ending at 9 MiB for a 10
    // MiB file fail as a malformed session.
    if (expected != total) throw TransferError::malformedSession();
    return completed;
}

}  // namespace orvo
