#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Opens the upload of one entry's content; names the protocols we can run.
struct BeginUploadBody {
    std::vector<std::string> supportedUploadProtocols;

    BeginUploadBody() : supportedUploadProtocols{"tus", "s3_multipart"} {}
    explicit BeginUploadBody(std::vector<std::string> protocols) : supportedUploadProtocols(std::move(protocols)) {}

    JSONValue toJSON() const;
    static BeginUploadBody fromJSON(const JSONValue& value);
    bool operator==(const BeginUploadBody&) const = default;
};

// One part of a multipart upload as sent, with the ETag its answer carried.
struct CompletedPart {
    std::int64_t partNumber = 0;
    std::string etag;

    JSONValue toJSON() const;
    static CompletedPart fromJSON(const JSONValue& value);
    bool operator==(const CompletedPart&) const = default;
};

// Completes the upload of one entry.
struct CompleteBody {
    std::string uploadSessionId;
    std::optional<std::vector<CompletedPart>> parts;  // absent after tus

    JSONValue toJSON() const;  // absent `parts` is left out
    static CompleteBody fromJSON(const JSONValue& value);
    bool operator==(const CompleteBody&) const = default;
};

// The server's answer to a completed upload.
struct CompleteResponse {
    std::string transferStatus;
    std::optional<std::string> serverSha256;
    std::optional<std::string> verifiedAt;

    JSONValue toJSON() const;  // absent members are left out
    static CompleteResponse fromJSON(const JSONValue& value);
    bool operator==(const CompleteResponse&) const = default;
};

}  // namespace orvo
