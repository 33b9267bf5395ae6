#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/ContentUploads.h"
#include "OrvoCollectorAgent/Runtime/StoredUpload.h"
#include "OrvoCollectorAgent/Runtime/TransferChannel.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// Thrown by a materialize function when the item it was asked for no longer
// matches the walked entry (a photo-library item that changed since the walk).
class MaterializeChangedError : public std::runtime_error {
public:
    MaterializeChangedError() : std::runtime_error("the item changed since it was walked") {}
};

// The outcome of an entry's transfer could not be recorded in the store (the
// server may hold or have verified the content by then). Nothing of the
// record stays: the entry is still queued with its upload session, and a
// later attempt asks the server again. Whoever sends entries stops there,
// as a part whose acceptance cannot be recorded stops the pass.
class EntryNotRecordedError : public std::runtime_error {
public:
    EntryNotRecordedError(std::string entryID, FreezePlan::Outcome outcome)
        : std::runtime_error("the outcome of an item's transfer could not be recorded"),
          entryID_(std::move(entryID)), outcome_(outcome) {}
    const std::string& entryID() const noexcept { return entryID_; }
    // What the transfer came to, unrecorded.
    const FreezePlan::Outcome& outcome() const noexcept { return outcome_; }

private:
    std::string entryID_;
    FreezePlan::Outcome outcome_;
};

// Sends one declared entry through the channel and records what became of it
// in the queue: verified, withheld as not_frozen with a reason, or, after a
// transient failure, still queued for a later drain.
//
// An item of the file walk is read the way it was walked: from its walk root
// down through folder descriptors, following no link, and only while it still
// carries the stamp it was walked with (device, inode, size, times), so a
// name that is not UTF-8, a path longer than PATH_MAX or a parent folder
// swapped for a link neither withholds nor redirects it. Staged copies and
// materialized content are read by their path.
//
// The upload session that created an entry's upload is kept in the store
// (CollectorStore::keepUploadSession, one upload_sessions row per entry),
// durably, and handed to the channel at every attempt,
// also in a later run, until the entry leaves the queue. An upload of one
// request is not kept: there is nothing of it to resume.
//
// A request that fails in a way that may pass is tried again within the
// attempt (the channel waits), for as long as `mayWait` allows for the entry's
// tier. Only one entry per content uploads at a time (`contentUploads`): an
// entry whose content another entry is sending waits for that upload to end,
// then asks the server, which answers that it holds the content.
//
// The entry's state changes are grouped commits (CollectorStore::Durability):
// one lost to a power cut leaves the entry queued, and the next attempt is
// answered as already held.
//
// The store's lock is taken for each store step on its own and never held
// while content is hashed, materialized or transferred.
struct EntryTransfer {
    // Transport mismatches after which an entry is given up.
    static constexpr std::int64_t maxTransportMismatches = 3;

    std::shared_ptr<CollectorStore> store;
    std::shared_ptr<TransferChannel> channel;
    // A local file holding the content of an entry whose locator is not a
    // path; the file is deleted when the attempt ends.
    std::function<std::string(const ManifestEntry&)> materialize;
    std::function<std::string()> now;
    // The roots the file walk starts from; an item is reached from the root
    // that holds it, from "/" when none does (or none are given).
    std::function<std::vector<std::string>()> walkRoots;
    // Whether an upload of this tier may still wait to try a failed request
    // again, or wait for another entry's upload of the same content: false
    // once the run stops, the custodian pauses, the device is revoked or the
    // tier may no longer move. None: always.
    std::function<bool(Tier)> mayWait{};
    // Where a failure the transfer carries on after is written (as its kind only).
    CollectorLog log{};
    // Shared by every copy of this transfer.
    std::shared_ptr<ContentUploads> contentUploads = std::make_shared<ContentUploads>();

    // Gives withheld (unstable, transfer_failed,
    // source_changed_before_transfer), held (a declared size of 0, nothing
    // sent; or the server answered with one of ServerWord::heldCodes),
    // verified, or notCounted when a transient failure (no connection, a cut
    // or timed-out transfer, 408, 429, 5xx, cancellation) or the device's
    // revocation left the entry queued. The server's answers are read by
    // ServerWord alone: any other refusal is transfer_failed.
    // Throws only EntryNotRecordedError, when the store does not take the
    // outcome.
    FreezePlan::Outcome send(const ManifestEntry& entry, const std::string& manifestID,
                             std::int64_t ordinal) const;
    // The same for a caller that has just read the entry's queue row: the
    // row is not read again.
    FreezePlan::Outcome send(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                             const CollectorStore::QueueItem& row) const;

    // Whether every byte of the entry reached the server and its completion
    // was sent (its upload is kept with a completion key): an entry left
    // queued after that waits for the server's confirmation, not to be
    // sent. False also when the store does not answer.
    bool completionSent(const std::string& entryID) const noexcept;

    // The stamp an item of the file walk was walked with, from its entry
    // (provider id "file_id", size, times "mtime" and "ctime"); none when
    // the entry does not carry all of it.
    static std::optional<FileStamp> walkedStamp(const ManifestEntry& entry);

private:
    FreezePlan::Outcome attempt(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                                const CollectorStore::QueueItem* known) const;
    // The session row read with the entry's row (transferStart), when it
    // was: none inside means the entry had none.
    using ReadUpload = std::optional<std::optional<CollectorStore::UploadSessionRow>>;
    FreezePlan::Outcome sendContent(const ManifestEntry& entry, const std::string& manifestID,
                                    std::int64_t ordinal, const std::string& path, bool walked,
                                    ReadUpload readUpload) const;
    std::optional<StoredUpload> storedUpload(const std::string& entryID, ReadUpload readUpload = {}) const;
    void keepUpload(const std::string& entryID, const std::optional<StoredUpload>& upload,
                    CollectorStore::Durability durability = CollectorStore::Durability::durable) const;
    // Throws EntryNotRecordedError.
    void record(const ManifestEntry& entry, const FreezePlan::Outcome& outcome) const;
};

}  // namespace orvo
