#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Client/ChunkSource.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"

namespace orvo {

// Where an interrupted tus upload of the entry stands, and how to keep the
// location the server gives for the next attempt.
struct TransferResume {
    std::optional<std::string> tusLocation;
    // Called with the upload's location as soon as the server has named it.
    std::function<void(const std::string&)> remember;
};

// The one way the entry transfer moves content: opens the upload of (manifest
// id, ordinal) with the server, calls `started` exactly once when the upload is
// open (never when opening fails), sends the content from the source and
// completes the upload, returning the server's answer.
//
// A change of the file while it is sent throws TransferError::sourceChanged; a
// refusal by the server throws CollectorClientError::server with the status
// and error code; anything else may be any error.
class TransferChannel {
public:
    virtual ~TransferChannel() = default;
    virtual CompleteResponse transfer(const std::string& manifestID, std::int64_t ordinal, const ChunkSource& content,
                                      const std::function<void()>& started, const TransferResume& resume) = 0;
};

}  // namespace orvo
