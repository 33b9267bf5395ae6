#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"

#include <unistd.h>

#include <optional>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo {

namespace {

using Outcome = FreezePlan::Outcome;
using Reason = WithheldEntry::Reason;

// Hashes the file, once more when the first reading saw it change.
HashOutcome hashSettled(const std::string& path) {
    const StreamingHasher hasher;
    HashOutcome result = hasher.hash(path);
    if (result.isUnstable()) result = hasher.hash(path);
    return result;
}

bool holdsDeclared(const HashOutcome& hashed, const ManifestEntry& entry) {
    const auto* stable = hashed.ifStable();
    return stable && entry.sha256 && stable->sha256 == *entry.sha256 && entry.size && stable->size == *entry.size;
}

bool transientStatus(std::int64_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The temporary file of a materialized entry, deleted when the attempt ends.
struct TemporaryFile {
    std::optional<std::string> path;
    ~TemporaryFile() {
        if (path) ::unlink(path->c_str());
    }
};

// Stands for "the entry stays queued": the transfer may succeed at a later drain.
struct Transient {};

}  // namespace

Outcome EntryTransfer::send(const ManifestEntry& entry, const std::string& manifestID,
                            std::int64_t ordinal) const noexcept {
    Outcome outcome = Outcome::withheld(Reason::transfer_failed);
    try {
        outcome = attempt(entry, manifestID, ordinal);
    } catch (...) {
        outcome = Outcome::withheld(Reason::transfer_failed);
    }
    record(entry, outcome);
    return outcome;
}

Outcome EntryTransfer::attempt(const ManifestEntry& entry, const std::string& manifestID,
                               std::int64_t ordinal) const {
    std::optional<CollectorStore::QueueItem> row;
    try {
        CollectorStore::Lock held(store->lock());
        row = store->queueItemLocked(held, entry.entryId);
    } catch (const std::exception&) {
        return Outcome::withheld(Reason::transfer_failed);
    }
    if (!row) return Outcome::withheld(Reason::transfer_failed);
    if (!entry.sha256) return Outcome::withheld(Reason::transfer_failed);
    if (entry.size && *entry.size == 0) return Outcome::held();

    TemporaryFile temporary;
    std::string path = row->contentRef ? *row->contentRef : entry.locator;
    if (path.empty() || path.front() != '/') {
        try {
            if (!materialize) return Outcome::withheld(Reason::transfer_failed);
            path = materialize(entry);
            temporary.path = path;
        } catch (const MaterializeChangedError&) {
            return Outcome::withheld(Reason::source_changed_before_transfer);
        } catch (...) {
            return Outcome::withheld(Reason::transfer_failed);
        }
    }
    if (row->transportMismatches >= maxTransportMismatches) return Outcome::withheld(Reason::transfer_failed);
    return sendContent(entry, manifestID, ordinal, path);
}

Outcome EntryTransfer::sendContent(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                                   const std::string& path) const {
    const std::string locationKey = uploadLocationKey(entry.entryId);
    for (;;) {
        std::optional<FileChunkSource> source;
        try {
            source.emplace(path);
            if (!holdsDeclared(hashSettled(path), entry)) return Outcome::withheld(Reason::source_changed_before_transfer);
            source->verifyUnchanged();
        } catch (...) {
            return Outcome::withheld(Reason::source_changed_before_transfer);
        }

        TransferResume resume;
        try {
            CollectorStore::Lock held(store->lock());
            resume.tusLocation = store->metaValueLocked(held, locationKey);
        } catch (const std::exception&) {
            // Without the stored location the upload starts anew.
        }
        resume.remember = [this, locationKey](const std::string& location) {
            try {
                CollectorStore::Lock held(store->lock());
                store->setMetaLocked(held, locationKey, location);
            } catch (const std::exception&) {
            }
        };
        const auto started = [this, &entry] {
            try {
                const std::string at = now();
                CollectorStore::Lock held(store->lock());
                const auto current = store->queueItemLocked(held, entry.entryId);
                if (current && current->state == EntryState::declared &&
                    canTransition(EntryState::declared, EntryState::uploaded))
                    store->transitionLocked(held, entry.entryId, EntryState::uploaded, std::nullopt, std::nullopt,
                                            std::nullopt, at);
            } catch (...) {
            }
        };

        try {
            CompleteResponse answer;
            try {
                answer = channel->transfer(manifestID, ordinal, *source, started, resume);
            } catch (const TransferError& error) {
                // The upload endpoint refused the stored location (an upload of
                // an earlier session): start this upload afresh, once.
                if (!resume.tusLocation || error.errorCase() != TransferError::Case::http ||
                    error.status() < 400 || error.status() > 499 || transientStatus(error.status()))
                    throw;
                resume.tusLocation.reset();
                try {
                    CollectorStore::Lock held(store->lock());
                    store->setMetaLocked(held, locationKey, std::nullopt);
                } catch (const std::exception&) {
                }
                answer = channel->transfer(manifestID, ordinal, *source, [] {}, resume);
            }
            if (answer.transferStatus == "verified" && answer.serverSha256 && answer.serverSha256 == entry.sha256)
                return Outcome::verified();
            return Outcome::withheld(Reason::transfer_failed);
        } catch (const TransferError& error) {
            if (error.errorCase() == TransferError::Case::sourceChanged) return Outcome::withheld(Reason::unstable);
            if (error.errorCase() == TransferError::Case::http && transientStatus(error.status()))
                return Outcome::notCounted();
            return Outcome::withheld(Reason::transfer_failed);
        } catch (const CollectorClientError& error) {
            if (error.errorCase() != CollectorClientError::Case::server)
                return Outcome::withheld(Reason::transfer_failed);
            if (transientStatus(error.status())) return Outcome::notCounted();
            if (error.status() != 409 || error.code() != std::optional<std::string>("digest_mismatch"))
                return Outcome::withheld(Reason::transfer_failed);
        } catch (const HTTPTransportError& error) {
            switch (error.kind()) {
            case HTTPTransportError::Kind::couldNotConnect:
            case HTTPTransportError::Kind::timedOut:
            case HTTPTransportError::Kind::connectionLost:
            case HTTPTransportError::Kind::other:
                return Outcome::notCounted();
            default:
                return Outcome::withheld(Reason::transfer_failed);
            }
        } catch (const CancelledError&) {
            return Outcome::notCounted();
        } catch (...) {
            return Outcome::withheld(Reason::transfer_failed);
        }

        // The server received other bytes than were declared. A file that no
        // longer holds the declared content changed; otherwise the bytes were
        // damaged on the way and are sent again, up to the limit.
        if (!holdsDeclared(hashSettled(path), entry)) return Outcome::withheld(Reason::unstable);
        std::int64_t count = 0;
        try {
            const std::string at = now();
            CollectorStore::Lock held(store->lock());
            count = store->noteTransportMismatchLocked(held, entry.entryId);
            const auto current = store->queueItemLocked(held, entry.entryId);
            if (current && current->state == EntryState::uploaded)
                store->transitionLocked(held, entry.entryId, EntryState::declared, std::nullopt, std::nullopt,
                                        std::nullopt, at);
            // The damaged upload is not resumed.
            store->setMetaLocked(held, locationKey, std::nullopt);
        } catch (const std::exception&) {
            return Outcome::withheld(Reason::transfer_failed);
        }
        if (count >= maxTransportMismatches) return Outcome::withheld(Reason::transfer_failed);
    }
}

void EntryTransfer::record(const ManifestEntry& entry, const Outcome& outcome) const noexcept {
    try {
        std::optional<EntryState> to;
        std::optional<NotFrozenReason> reason;
        switch (outcome.outcomeCase()) {
        case Outcome::Case::withheld:
            to = EntryState::notFrozen;
            switch (*outcome.reason()) {
            case Reason::unstable: reason = NotFrozenReason::unstable; break;
            case Reason::transfer_failed: reason = NotFrozenReason::transferFailed; break;
            case Reason::source_changed_before_transfer:
                reason = NotFrozenReason::sourceChangedBeforeTransfer;
                break;
            }
            break;
        case Outcome::Case::held:
        case Outcome::Case::verified: to = EntryState::verified; break;
        case Outcome::Case::notCounted: return;  // still queued
        }
        const std::string at = now();
        CollectorStore::Lock held(store->lock());
        const auto row = store->queueItemLocked(held, entry.entryId);
        if (!row || !canTransition(row->state, *to)) return;
        store->db().execute(CollectorStore::transitionSQL,
                            CollectorStore::transitionParameters(entry.entryId, *to, reason, std::nullopt,
                                                                 std::nullopt, at));
        // The entry has left the queue: its upload will not be resumed.
        store->setMetaLocked(held, uploadLocationKey(entry.entryId), std::nullopt);
    } catch (...) {
    }
}

}  // namespace orvo
