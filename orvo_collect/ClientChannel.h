#pragma once
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Runtime/TransferChannel.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "orvo_collect/CollectorRun.h"

namespace orvo::collect {

// Carries one entry's content to the server: begin the upload, send it with
// the resumable uploader (going on from where an earlier attempt stopped),
// complete it. Errors reach the caller unchanged.
class ClientChannel final : public TransferChannel {
public:
    ClientChannel(std::shared_ptr<CollectorClient> client, ResumableTransfer transfer)
        : client_(std::move(client)), transfer_(std::move(transfer)) {}

    CompleteResponse transfer(const std::string& manifestID, std::int64_t ordinal, const ChunkSource& content,
                              const std::function<void()>& started, const TransferResume& resume) override;

private:
    std::shared_ptr<CollectorClient> client_;
    ResumableTransfer transfer_;
};

// The bytes of an entry that the walk did not stage (a photo-library asset),
// written to "<staging folder>/transfer/<entry id>"; throws
// PhotosSource::MaterializeError (notAPhotoEntry for anything else, and
// whenever there is no photo library) or the library's error.
std::string materializeEntry(const CollectorRun& run, const ManifestEntry& entry);

}  // namespace orvo::collect
