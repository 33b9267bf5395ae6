#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/UploadSession.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Every chunk of one upload laid out before any request: the byte ranges of a
// tus upload from a resume offset on, or the parts of a multipart upload with
// their URLs and the ETags of parts already held. A plan covers the item
// exactly (for tus, from the resume offset) or is not made. Pure: no file or
// network access.
struct ChunkPlan {
    struct Chunk {
        std::int64_t index = 0;
        std::int64_t offset = 0;
        std::int64_t length = 0;
        std::optional<std::int64_t> partNumber;          // multipart only
        std::optional<std::string> url;                  // multipart only
        std::optional<std::string> alreadyUploadedETag;  // a held part's trimmed ETag

        // Keys in lower camel case; absent members are left out.
        JSONValue toJSON() const;
        static Chunk fromJSON(const JSONValue& value);  // throws DecodingError
        bool operator==(const Chunk&) const = default;
    };

    std::string protocolName;  // "tus" or "s3_multipart"
    std::int64_t total = 0;
    std::vector<Chunk> chunks;

    bool operator==(const ChunkPlan&) const = default;

    // Throws TransferError: malformedSession (empty item, unusable endpoint,
    // signature or layout), malformedResponse (a chunk or part size outside 1 byte
    // to 5 GiB, resume offset outside the item, a held part without ETag),
    // unsupportedProtocol.
    static ChunkPlan make(const UploadSession& session, std::int64_t total, std::int64_t resumeOffset);
    // Whether a PATCH answer accepted the chunk: 204 with "Upload-Offset" equal
    // to the chunk's end.
    static bool verifyTusResponse(std::int64_t status, const std::optional<std::string>& uploadOffset,
                                  const Chunk& chunk) noexcept;
    // The trimmed ETag of a 2xx part answer; absent for another status or an empty ETag.
    static std::optional<std::string> partETag(std::int64_t status, const std::optional<std::string>& etag);
};

}  // namespace orvo
