/*
 * Encodes and decodes the upload request and response bodies through WireFields tables, one per
 * struct, listing wire names in the order they are written. Each toJSON writes its table into a
 * new object, and each fromJSON reads members back in table order, so the first bad member is the
 * one reported. Optional members marked omit are left out when absent rather than written as null.
 */
#include "OrvoCollectorKit/Wire/UploadBodies.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

constexpr auto beginUploadFields = std::tuple{
    required("supported_upload_protocols", &BeginUploadBody::supportedUploadProtocols),
};

constexpr auto completedPartFields = std::tuple{
    required("part_number", &CompletedPart::partNumber),
    required("etag", &CompletedPart::etag),
};

constexpr auto completeBodyFields = std::tuple{
    required("upload_session_id", &CompleteBody::uploadSessionId),
    optional("parts", &CompleteBody::parts, Absent::omit),
};

// Only transfer_status must be present; the hash and verification time read as absent when missing
// or null.
constexpr auto completeResponseFields = std::tuple{
    required("transfer_status", &CompleteResponse::transferStatus),
    optional("server_sha256", &CompleteResponse::serverSha256, Absent::omit),
    optional("verified_at", &CompleteResponse::verifiedAt, Absent::omit),
};

}  // namespace

JSONValue BeginUploadBody::toJSON() const { return WireFields::write(*this, beginUploadFields); }

BeginUploadBody BeginUploadBody::fromJSON(const JSONValue& value) {
    // Read into an empty list, not the default protocols.
    BeginUploadBody b(std::vector<std::string>{});
    // The key is required, so the empty list is never returned as is: a missing or null
    // supported_upload_protocols throws instead.
    WireFields::readInto(b, value, beginUploadFields);
    return b;
}

JSONValue CompletedPart::toJSON() const { return WireFields::write(*this, completedPartFields); }

CompletedPart CompletedPart::fromJSON(const JSONValue& value) {
    // read value-initializes the record first, so partNumber is 0 and etag empty until the table
    // overwrites them.
    return WireFields::read<CompletedPart>(value, completedPartFields);
}

JSONValue CompleteBody::toJSON() const { return WireFields::write(*this, completeBodyFields); }

CompleteBody CompleteBody::fromJSON(const JSONValue& value) {
    return WireFields::read<CompleteBody>(value, completeBodyFields);
}

JSONValue CompleteResponse::toJSON() const { return WireFields::write(*this, completeResponseFields); }

CompleteResponse CompleteResponse::fromJSON(const JSONValue& value) {
    return WireFields::read<CompleteResponse>(value, completeResponseFields);
}

}  // namespace orvo
