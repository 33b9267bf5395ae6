/*
 * Holds an entry's upload progress and moves it between live use, JSON and a store row. note folds
 * each transfer progress report into the tus location and the parts list, and says whether the
 * caller has anything new to persist. resumedSession replays the parts already sent into a copy of
 * the granted session before sending resumes. toRow and fromRow keep the session and the parts as
 * canonical JSON text in row columns, while toJSON and fromJSON nest them as values.
 */
#include "OrvoCollectorAgent/Runtime/StoredUpload.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

UploadSession StoredUpload::resumedSession() const {
    // A copy: the stored session stays exactly as the server granted it, and only the returned one
    // is marked.
    UploadSession resumed = session;
    if (!resumed.parts) return resumed;
    for (UploadPart& part : *resumed.parts) {
        const auto sent = std::find_if(partsSent.begin(), partsSent.end(),
                                       [&](const CompletedPart& p) { return p.partNumber == part.partNumber; });
        // A part with no record keeps the uploaded flag and ETag the session itself gave it.
        if (sent == partsSent.end()) continue;
        part.uploaded = true;
        part.etag = sent->etag;
    }
    return resumed;
}

bool StoredUpload::resumable(std::int64_t contentSize) const {
    // A chunk size of zero or less counts as resumable. For example, with chunkSizeBytes 8,
    // content of 20 bytes needs several chunks and is resumable, while 8 bytes is not.
    if (session.protocol == "tus") return session.chunkSizeBytes <= 0 || contentSize > session.chunkSizeBytes;
    // Multipart without a parts list counts as resumable; a single part does not.
    if (session.protocol == "s3_multipart") return !session.parts || session.parts->size() > 1;
    return true;
}

bool StoredUpload::note(const TransferProgress& progress) {
    bool changed = false;
    // A report without a location never clears the one already stored.
    if (progress.tusLocation && progress.tusLocation != tusLocation) {
        tusLocation = progress.tusLocation;
        changed = true;
    }
    if (progress.part) {
        const auto known = std::find_if(partsSent.begin(), partsSent.end(), [&](const CompletedPart& p) {
            return p.partNumber == progress.part->partNumber;
        });
        // Keeps each part number once: a repeated part with a new ETag is updated in place, so the
        // send order holds.
        if (known == partsSent.end()) {
            partsSent.push_back(*progress.part);
            changed = true;
        } else if (known->etag != progress.part->etag) {
            known->etag = progress.part->etag;
            changed = true;
        }
    }
    return changed;
}

JSONValue StoredUpload::toJSON() const {
    JSONObject o;
    o.set("manifest_id", JSONValue(manifestID));
    o.set("ordinal", JSONValue(ordinal));
    o.set("session", session.toJSON());
    // Absent optionals are left out instead of written as null; fromJSON reads their absence back
    // as none.
    if (tusLocation) o.set("tus_location", JSONValue(*tusLocation));
    JSONValue::Array parts;
    for (const auto& p : partsSent) parts.push_back(p.toJSON());
    // Always written, even when empty, though fromJSON also accepts its absence.
    o.set("parts_sent", JSONValue(std::move(parts)));
    if (completionKey) o.set("completion_key", JSONValue(*completionKey));
    return JSONValue(std::move(o));
}

StoredUpload StoredUpload::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    StoredUpload stored;
    stored.manifestID = JSONRead::string(o, "manifest_id");
    stored.ordinal = JSONRead::integer(o, "ordinal");
    stored.session = UploadSession::fromJSON(JSONRead::value(o, "session"));
    stored.tusLocation = JSONRead::optionalString(o, "tus_location");
    if (const auto* parts = JSONRead::optionalArray(o, "parts_sent"))
        for (const auto& p : *parts) stored.partsSent.push_back(CompletedPart::fromJSON(p));
    stored.completionKey = JSONRead::optionalString(o, "completion_key");
    return stored;
}

CollectorStore::UploadSessionRow StoredUpload::toRow(const std::string& entryID) const {
    CollectorStore::UploadSessionRow row;
    row.entryID = entryID;
    row.manifestID = manifestID;
    row.ordinal = ordinal;
    // Canonical JCS text, so equal sessions always give equal column text.
    row.session = JCS::canonicalString(session.toJSON());
    row.tusLocation = tusLocation;
    JSONValue::Array parts;
    for (const auto& p : partsSent) parts.push_back(p.toJSON());
    row.partsSent = JCS::canonicalString(JSONValue(std::move(parts)));
    row.completionKey = completionKey;
    return row;
}

// The entry id is only the row's key; StoredUpload keeps none, so it is not read back.
StoredUpload StoredUpload::fromRow(const CollectorStore::UploadSessionRow& row) {
    StoredUpload stored;
    stored.manifestID = row.manifestID;
    stored.ordinal = row.ordinal;
    stored.session = UploadSession::fromJSON(JCS::parseText(row.session));
    stored.tusLocation = row.tusLocation;
    const JSONValue parts = JCS::parseText(row.partsSent);
    const auto* list = parts.ifArray();
    // Unlike fromJSON, a row's parts text must parse to an array; anything else throws
    // typeMismatch.
    if (!list) throw DecodingError::typeMismatch("parts_sent", "array");
    for (const auto& p : *list) stored.partsSent.push_back(CompletedPart::fromJSON(p));
    stored.completionKey = row.completionKey;
    return stored;
}

}  // namespace orvo
