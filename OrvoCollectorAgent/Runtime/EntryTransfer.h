#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "OrvoCollectorAgent/Runtime/TransferChannel.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// Thrown by a materialize function when the item it was asked for no longer
// matches the walked entry (a photo-library item that changed since the walk).
class MaterializeChangedError : public std::runtime_error {
public:
    MaterializeChangedError() : std::runtime_error("the item changed since it was walked") {}
};

// Sends one declared entry through the channel and records what became of it
// in the queue: verified, withheld as not_frozen with a reason, or, after a
// transient failure, still queued for a later drain.
//
// The store's lock is taken for each store step on its own and never held
// while content is hashed, materialized or transferred.
struct EntryTransfer {
    // Meta key prefix of the tus location of an entry's interrupted upload.
    static constexpr const char* uploadLocationPrefix = "upload.";
    // Transport mismatches after which an entry is given up.
    static constexpr std::int64_t maxTransportMismatches = 3;

    std::shared_ptr<CollectorStore> store;
    std::shared_ptr<TransferChannel> channel;
    // A local file holding the content of an entry whose locator is not a
    // path; the file is deleted when the attempt ends.
    std::function<std::string(const ManifestEntry&)> materialize;
    std::function<std::string()> now;

    // Never throws. Gives withheld (unstable, transfer_failed,
    // source_changed_before_transfer), held (a declared size of 0, nothing
    // sent), verified, or notCounted when a transient failure (no connection,
    // a cut or timed-out transfer, 408, 429, 5xx, cancellation) left the
    // entry queued.
    FreezePlan::Outcome send(const ManifestEntry& entry, const std::string& manifestID,
                             std::int64_t ordinal) const noexcept;

    // The meta key of the entry's upload location.
    static std::string uploadLocationKey(const std::string& entryID) { return uploadLocationPrefix + entryID; }

private:
    FreezePlan::Outcome attempt(const ManifestEntry& entry, const std::string& manifestID,
                                std::int64_t ordinal) const;
    FreezePlan::Outcome sendContent(const ManifestEntry& entry, const std::string& manifestID,
                                    std::int64_t ordinal, const std::string& path) const;
    void record(const ManifestEntry& entry, const FreezePlan::Outcome& outcome) const noexcept;
};

}  // namespace orvo
