#include "OrvoCollectorKit/Wire/UploadBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue BeginUploadBody::toJSON() const {
    JSONObject o;
    o.set("supported_upload_protocols", stringList(supportedUploadProtocols));
    return JSONValue(std::move(o));
}

BeginUploadBody BeginUploadBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return BeginUploadBody(stringList(o, "supported_upload_protocols"));
}

JSONValue CompletedPart::toJSON() const {
    JSONObject o;
    o.set("part_number", partNumber);
    o.set("etag", etag);
    return JSONValue(std::move(o));
}

CompletedPart CompletedPart::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CompletedPart{JSONRead::integer(o, "part_number"), JSONRead::string(o, "etag")};
}

JSONValue CompleteBody::toJSON() const {
    JSONObject o;
    o.set("upload_session_id", uploadSessionId);
    put(o, "parts", parts, omitWhenAbsent, [](const std::vector<CompletedPart>& ps) {
        return list(ps, [](const CompletedPart& p) { return p.toJSON(); });
    });
    return JSONValue(std::move(o));
}

CompleteBody CompleteBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    CompleteBody b;
    b.uploadSessionId = JSONRead::string(o, "upload_session_id");
    b.parts = optionalList<CompletedPart>(o, "parts", [](const JSONValue& v) { return CompletedPart::fromJSON(v); });
    return b;
}

JSONValue CompleteResponse::toJSON() const {
    JSONObject o;
    o.set("transfer_status", transferStatus);
    put(o, "server_sha256", serverSha256, omitWhenAbsent);
    put(o, "verified_at", verifiedAt, omitWhenAbsent);
    return JSONValue(std::move(o));
}

CompleteResponse CompleteResponse::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CompleteResponse{JSONRead::string(o, "transfer_status"), JSONRead::optionalString(o, "server_sha256"),
                            JSONRead::optionalString(o, "verified_at")};
}

}  // namespace orvo
