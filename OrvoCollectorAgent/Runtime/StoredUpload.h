#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Client/UploadSession.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"

namespace orvo {

// An entry's upload as far as it got: the session the server granted for it
// (as the server sent it), the tus location, and the multipart parts already
// sent with their ETags. Kept in the queue database so that a later attempt,
// also in a later run, goes on with the session that created the upload: an
// upload server only lets the session's own signature reach its upload.
struct StoredUpload {
    std::string manifestID;
    std::int64_t ordinal = 0;
    UploadSession session;
    std::optional<std::string> tusLocation;
    std::vector<CompletedPart> partsSent;  // in the order sent, each part once
    // The Idempotency-Key of the completion, chosen once every byte was sent:
    // a completion asked again (also by a later run) carries it, so the
    // server answers it as the same request.
    std::optional<std::string> completionKey{};

    // The session to send with: the parts already sent are marked as held by
    // the server, with their ETags, so that they are not sent again.
    UploadSession resumedSession() const;
    // Whether sending content of that size takes more than one request (tus
    // with more than one chunk, multipart with more than one part), so that
    // an interruption can leave part of it on the server to go on from. An
    // upload of one request has nothing to resume: begun anew, it costs the
    // same. Unknown protocols count as resumable.
    bool resumable(std::int64_t contentSize) const;
    // Takes in what a progress report says (a new location, a part sent);
    // whether anything changed.
    bool note(const TransferProgress& progress);

    JSONValue toJSON() const;
    // Throws DecodingError (or the session's own decoding error).
    static StoredUpload fromJSON(const JSONValue& value);
    // As the store's upload_sessions row of the entry, and back; fromRow
    // throws as fromJSON does (JCSError for text that is not JSON).
    CollectorStore::UploadSessionRow toRow(const std::string& entryID) const;
    static StoredUpload fromRow(const CollectorStore::UploadSessionRow& row);
    bool operator==(const StoredUpload&) const = default;
};

}  // namespace orvo
