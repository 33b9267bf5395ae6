/*
 * Turns an upload session into byte ranges for the tus or s3_multipart protocol, round-trips each
 * range through JSON, and judges the server's reply to one chunk. make checks the session fields
 * before building chunks and throws a TransferError on the first bad one; verifyTusResponse and
 * partETag decide whether a single upload succeeded.
 */
#include "OrvoCollectorKit/Client/ChunkPlan.h"

#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Client/UploadRules.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

JSONValue ChunkPlan::Chunk::toJSON() const {
    JSONObject o;
    o.set("index", JSONValue(index));
    o.set("offset", JSONValue(offset));
    o.set("length", JSONValue(length));
    // Optional fields are written only when set and read back as optionals, so a chunk survives
    // the round trip.
    if (partNumber) o.set("partNumber", JSONValue(*partNumber));
    if (url) o.set("url", JSONValue(*url));
    if (alreadyUploadedETag) o.set("alreadyUploadedETag", JSONValue(*alreadyUploadedETag));
    return JSONValue(std::move(o));
}

ChunkPlan::Chunk ChunkPlan::Chunk::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    Chunk c;
    c.index = JSONRead::integer(o, "index");
    c.offset = JSONRead::integer(o, "offset");
    c.length = JSONRead::integer(o, "length");
    c.partNumber = JSONRead::optionalInteger(o, "partNumber");
    c.url = JSONRead::optionalString(o, "url");
    c.alreadyUploadedETag = JSONRead::optionalString(o, "alreadyUploadedETag");
    return c;
}

ChunkPlan ChunkPlan::make(const UploadSession& session, std::int64_t total, std::int64_t resumeOffset) {
    if (total <= 0) throw TransferError::malformedSession();
    ChunkPlan plan;
    plan.total = total;
    if (session.protocol == "tus") {
        if (!UploadRules::hasValidSizes(session)) throw TransferError::malformedResponse();
        if (!session.endpoint || !UploadRules::uploadURL(*session.endpoint)) throw TransferError::malformedSession();
        if (!session.signature || session.signature->empty() || !isValidHeaderValue(*session.signature))
            throw TransferError::malformedSession();
        // A resumeOffset equal to total is allowed and gives an empty plan.
        if (resumeOffset < 0 || resumeOffset > total) throw TransferError::malformedResponse();
        const std::int64_t chunk = UploadRules::tusChunkSize(session.chunkSizeBytes);
        plan.protocolName = "tus";
        // With total 10, chunk size 4 and resume 0 the lengths are 4, 4 and 2; indices always
        // start at 0 from the resume point.
        for (std::int64_t offset = resumeOffset; offset < total;) {
            Chunk c;
            c.index = static_cast<std::int64_t>(plan.chunks.size());
            c.offset = offset;
            c.length = std::min(chunk, total - offset);
            offset += c.length;
            plan.chunks.push_back(std::move(c));
        }
        return plan;
    }
    if (session.protocol == "s3_multipart") {
        if (!UploadRules::hasValidSizes(session)) throw TransferError::malformedResponse();
        if (!session.parts || session.parts->empty()) throw TransferError::malformedSession();
        plan.protocolName = "s3_multipart";
        // Chunks follow the sorted order, and partNumber is the position plus one, not a number
        // taken from the part.
        const std::vector<UploadPart> parts = UploadRules::sortedParts(*session.parts);
        std::int64_t expected = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const UploadPart& part = parts[i];
            // expected is where the previous range ended, so each part must start exactly there.
            const auto range = UploadRules::partLayout(part, i, expected, session.chunkSizeBytes, total);
            if (!range) throw TransferError::malformedSession();
            Chunk c;
            c.index = static_cast<std::int64_t>(i);
            c.offset = range->offset;
            c.length = range->size;
            c.partNumber = static_cast<std::int64_t>(i) + 1;
            c.url = part.url;
            // An uploaded part needs a non-blank ETag and skips the URL check; a pending part
            // needs a usable upload URL instead.
            if (part.uploaded.value_or(false)) {
                std::string etag = UploadRules::trimmed(part.etag.value_or(""));
                if (etag.empty()) throw TransferError::malformedResponse();
                c.alreadyUploadedETag = std::move(etag);
            } else if (!UploadRules::uploadURL(part.url)) {
                throw TransferError::malformedSession();
            }
            expected = range->offset + range->size;
            plan.chunks.push_back(std::move(c));
        }
        // The parts must cover the whole file; ranges ending short of total are rejected.
        if (expected != total) throw TransferError::malformedSession();
        return plan;
    }
    throw TransferError::unsupportedProtocol();
}

bool ChunkPlan::verifyTusResponse(std::int64_t status, const std::optional<std::string>& uploadOffset,
                                  const Chunk& chunk) noexcept {
    // Success is a 204 whose Upload-Offset equals the chunk's end: offset 8 and length 4 expect
    // "12".
    if (status != 204 || !uploadOffset || uploadOffset->empty()) return false;
    const auto value = UploadRules::parseDecimal(*uploadOffset);
    std::int64_t end = 0;
    // An offset plus length beyond int64 counts as a mismatch instead of wrapping.
    if (!value || __builtin_add_overflow(chunk.offset, chunk.length, &end)) return false;
    return *value == end;
}

std::optional<std::string> ChunkPlan::partETag(std::int64_t status, const std::optional<std::string>& etag) {
    // Any 2xx status counts; the trimmed ETag must be non-empty to confirm the part.
    if (status < 200 || status > 299) return std::nullopt;
    std::string trimmedETag = UploadRules::trimmed(etag.value_or(""));
    if (trimmedETag.empty()) return std::nullopt;
    return trimmedETag;
}

}  // namespace orvo
