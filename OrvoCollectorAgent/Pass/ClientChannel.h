#pragma once
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Runtime/TransferChannel.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"

namespace orvo::pass {

// Carries one entry's content to the server: begin the upload, send it with
// the resumable uploader, complete it. An upload begun by an earlier attempt
// (also of an earlier run) goes on with the session that created it: tus from
// the offset the server reports for the stored location, multipart at its
// first part not yet sent. A new session is begun only when the server
// refuses the stored one definitely (401, 403, 404 or 410 from the upload
// endpoint, 404 or 410 at completion). A content request that fails in a way
// that may pass (no connection, cut, timed out, 408, 429, 5xx) is tried again
// after the client's back-off (or the wait the answer asked for), told to the
// client's observer and bounded as the client's own requests are: tus from
// the offset a HEAD reports, multipart from the first part not held. Other
// uploads go on meanwhile (each waits on its own thread). Other errors reach
// the caller unchanged.
class ClientChannel final : public TransferChannel {
public:
    ClientChannel(std::shared_ptr<CollectorClient> client, ResumableTransfer transfer)
        : client_(std::move(client)), transfer_(std::move(transfer)) {}

    CompleteResponse transfer(const std::string& manifestID, std::int64_t ordinal, const ChunkSource& content,
                              const std::function<void()>& started, const TransferResume& resume) override;

private:
    // Throws CancelledError when the wait ends early or the attempts are used up.
    void waitToRetry(const CollectorClient::Attempt& failed, std::int64_t failures,
                     std::optional<std::uint64_t> serverDelaySeconds, const TransferResume& resume) const;

    std::shared_ptr<CollectorClient> client_;
    ResumableTransfer transfer_;
};

// The bytes of an entry that the walk did not stage (a photo-library asset),
// written to "<staging folder>/transfer/<entry id>"; throws
// PhotosSource::MaterializeError (notAPhotoEntry for anything else, and
// whenever there is no photo library) or the library's error.
std::string materializeEntry(const CollectorSourceInputs& inputs, const std::string& stagingFolder,
                             const ManifestEntry& entry);

}  // namespace orvo::pass
