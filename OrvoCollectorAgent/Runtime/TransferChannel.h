#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/StoredUpload.h"
#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"

namespace orvo {

// The entry's upload as an earlier attempt left it, and how to keep what this
// attempt learns, so that the next attempt (also in a later run) resumes it.
struct TransferResume {
    // The session that created the upload, with its location and the parts
    // sent; none when no upload was begun yet (or the last one was refused).
    std::optional<StoredUpload> upload;
    // Called with the upload as it stands whenever it changed: a session
    // begun, the tus location named, a part sent.
    std::function<void(const StoredUpload&)> remember;
    // Called when the server refused the stored session definitely, before
    // a new one is begun.
    std::function<void()> forget;
    // Called once every byte of the content is with the server, before the
    // completion is asked for, with the upload as it stands: kept, so that
    // a completion whose answer is lost is asked again, never begun again.
    std::function<void(const StoredUpload&)> sent;
    // Asked while the channel waits to try a failed request again: false
    // ends the wait at once and the attempt with CancelledError (the
    // custodian paused, the device was revoked, the entry's tier may no
    // longer move). None: the wait goes on as long as the run may wait.
    std::function<bool()> keepWaiting;
};

// The one way the entry transfer moves content: opens the upload of (manifest
// id, ordinal) with the server (or goes on with the stored session), calls
// `started` exactly once when the upload is open (never when opening fails),
// sends the content from the source and completes the upload, returning the
// server's answer.
//
// A request that fails in a way that may pass (no connection, cut, timed out,
// 408, 429, 5xx) is tried again within the attempt, after a wait, from where
// the server stopped; the attempt ends with CancelledError when the run may
// wait no longer. A change of the file while it is sent throws
// TransferError::sourceChanged; a refusal by the server throws
// CollectorClientError::server with the status and error code; anything else
// may be any error.
class TransferChannel {
public:
    virtual ~TransferChannel() = default;
    virtual CompleteResponse transfer(const std::string& manifestID, std::int64_t ordinal, const ChunkSource& content,
                                      const std::function<void()>& started, const TransferResume& resume) = 0;
};

}  // namespace orvo
