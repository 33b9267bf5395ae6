#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// One part of a multipart upload as the server lays it out.
struct UploadPart {
    std::int64_t partNumber = 0;            // "part_number", 1-based
    std::string url;                        // "url"
    std::optional<std::int64_t> offsetBytes; // "offset_bytes"
    std::optional<std::int64_t> sizeBytes;   // "size_bytes"
    std::optional<bool> uploaded;            // "uploaded": the server already holds the part
    std::optional<std::string> etag;         // "etag" of a held part

    JSONValue toJSON() const;  // absent members are left out
    static UploadPart fromJSON(const JSONValue& value);  // throws DecodingError
    bool operator==(const UploadPart&) const = default;
};

// One upload as the server grants it (the answer to beginUpload).
struct UploadSession {
    std::string uploadSessionId;                 // "upload_session_id"
    std::string protocol;                        // "protocol": "tus" or "s3_multipart"
    std::optional<std::string> endpoint;         // "endpoint": tus creation URL
    std::int64_t chunkSizeBytes = 0;             // "chunk_size_bytes"
    std::optional<std::vector<UploadPart>> parts; // "parts"
    std::optional<std::string> expiresAt;        // "expires_at"
    std::optional<std::string> signature;        // "signature": the tus "x-signature" value
    std::optional<std::string> bucket;           // "bucket"
    std::optional<std::string> objectKey;        // "object_key"
    std::optional<std::string> contentType;      // "content_type"

    JSONValue toJSON() const;  // absent members are left out
    // Throws DecodingError, also for a chunk or part size outside 1 byte to 5 GiB.
    static UploadSession fromJSON(const JSONValue& value);
    bool operator==(const UploadSession&) const = default;
};

}  // namespace orvo
