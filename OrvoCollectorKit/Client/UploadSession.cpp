/*
 * Converts upload sessions and their parts to and from JSON under the server's snake_case keys.
 * Writing always sets the required keys and sets each optional key only when it holds a value, so
 * absent members stay out of the output. Reading fills every field first and then applies the
 * shared size rule from UploadRules to the whole session.
 */
#include "OrvoCollectorKit/Client/UploadSession.h"

#include "OrvoCollectorKit/Client/UploadRules.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {
namespace {

// Two overloads cover optional strings and integers; an absent value writes no key at all rather
// than a JSON null.
void putOptional(JSONObject& o, const char* key, const std::optional<std::string>& v) {
    if (v) o.set(key, JSONValue(*v));
}
void putOptional(JSONObject& o, const char* key, const std::optional<std::int64_t>& v) {
    if (v) o.set(key, JSONValue(*v));
}

}  // namespace

JSONValue UploadPart::toJSON() const {
    JSONObject o;
    o.set("part_number", JSONValue(partNumber));
    o.set("url", JSONValue(url));
    putOptional(o, "offset_bytes", offsetBytes);
    putOptional(o, "size_bytes", sizeBytes);
    // `uploaded` is a bool, which has no putOptional overload, so it is written here directly.
    if (uploaded) o.set("uploaded", JSONValue(*uploaded));
    putOptional(o, "etag", etag);
    return JSONValue(std::move(o));
}

UploadPart UploadPart::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    UploadPart p;
    p.partNumber = JSONRead::integer(o, "part_number");
    p.url = JSONRead::string(o, "url");
    p.offsetBytes = JSONRead::optionalInteger(o, "offset_bytes");
    p.sizeBytes = JSONRead::optionalInteger(o, "size_bytes");
    p.uploaded = JSONRead::optionalBoolean(o, "uploaded");
    p.etag = JSONRead::optionalString(o, "etag");
    return p;
}

JSONValue UploadSession::toJSON() const {
    JSONObject o;
    o.set("upload_session_id", JSONValue(uploadSessionId));
    o.set("protocol", JSONValue(protocol));
    putOptional(o, "endpoint", endpoint);
    o.set("chunk_size_bytes", JSONValue(chunkSizeBytes));
    // An absent parts list writes no key, while an empty list writes an empty array.
    if (parts) {
        JSONValue::Array a;
        for (const auto& p : *parts) a.push_back(p.toJSON());
        o.set("parts", JSONValue(std::move(a)));
    }
    putOptional(o, "expires_at", expiresAt);
    putOptional(o, "signature", signature);
    putOptional(o, "bucket", bucket);
    putOptional(o, "object_key", objectKey);
    putOptional(o, "content_type", contentType);
    return JSONValue(std::move(o));
}

UploadSession UploadSession::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    UploadSession s;
    s.uploadSessionId = JSONRead::string(o, "upload_session_id");
    s.protocol = JSONRead::string(o, "protocol");
    s.endpoint = JSONRead::optionalString(o, "endpoint");
    s.chunkSizeBytes = JSONRead::integer(o, "chunk_size_bytes");
    // Parts are decoded one by one in document order; their numbering, order and layout are not
    // checked here.
    if (const auto* a = JSONRead::optionalArray(o, "parts")) {
        std::vector<UploadPart> parts;
        parts.reserve(a->size());
        for (const auto& p : *a) parts.push_back(UploadPart::fromJSON(p));
        s.parts = std::move(parts);
    }
    s.expiresAt = JSONRead::optionalString(o, "expires_at");
    s.signature = JSONRead::optionalString(o, "signature");
    s.bucket = JSONRead::optionalString(o, "bucket");
    s.objectKey = JSONRead::optionalString(o, "object_key");
    s.contentType = JSONRead::optionalString(o, "content_type");
    // The size check runs after every field is read, so a session with a chunk size of 0, or with
    // a part whose size_bytes is 6 GiB, is refused as corrupted data even though each field
    // parsed.
    if (!UploadRules::hasValidSizes(s)) throw DecodingError::dataCorrupted("chunk or part size outside 1 byte to 5 GiB");
    return s;
}

}  // namespace orvo
