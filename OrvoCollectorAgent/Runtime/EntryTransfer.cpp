#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "OrvoCollectorAgent/Runtime/ServerWord.h"

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/DescriptorPath.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/InternetDateTime.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

using Outcome = FreezePlan::Outcome;
using Reason = WithheldEntry::Reason;

// Hashes the content through its source (the file the upload reads, with the
// same stamp checks), once more when the first reading saw it change.
HashOutcome hashSettled(const HeldFileChunkSource& source) {
    HashOutcome result = source.hash();
    if (result.isUnstable()) result = source.hash();
    return result;
}

// "<file system>:<device>:<inode>": the last two fields.
bool parseFileID(const std::string& id, std::int64_t& device, std::uint64_t& inode) {
    const std::size_t second = id.rfind(':');
    if (second == std::string::npos || second == 0) return false;
    const std::size_t first = id.rfind(':', second - 1);
    if (first == std::string::npos) return false;
    const auto dev = CollectorStore::parseInteger(std::string_view(id).substr(first + 1, second - first - 1));
    const auto ino = CollectorStore::parseInteger(std::string_view(id).substr(second + 1));
    if (!dev || !ino || *ino < 0) return false;
    device = *dev;
    inode = static_cast<std::uint64_t>(*ino);
    return true;
}

// The root among `roots` that holds the path (the deepest one), else "/".
std::string rootHolding(const std::vector<std::string>& roots, const std::string& path) {
    std::string best = "/";
    std::string below;
    for (const std::string& root : roots)
        if (!root.empty() && root.size() > best.size() && DescriptorPath::relativeTo(root, path, below)) best = root;
    return best;
}

bool holdsDeclared(const HashOutcome& hashed, const ManifestEntry& entry) {
    const auto* stable = hashed.ifStable();
    return stable && entry.sha256 && stable->sha256 == *entry.sha256 && entry.size && stable->size == *entry.size;
}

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
                            std::int64_t ordinal) const {
    Outcome outcome = Outcome::withheld(Reason::transfer_failed);
    try {
        outcome = attempt(entry, manifestID, ordinal, nullptr);
    } catch (...) {
        logCaught(log, "transfer.attempt_failed");
        outcome = Outcome::withheld(Reason::transfer_failed);
    }
    record(entry, outcome);
    return outcome;
}

Outcome EntryTransfer::send(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                            const CollectorStore::QueueItem& row) const {
    Outcome outcome = Outcome::withheld(Reason::transfer_failed);
    try {
        outcome = attempt(entry, manifestID, ordinal, &row);
    } catch (...) {
        logCaught(log, "transfer.attempt_failed");
        outcome = Outcome::withheld(Reason::transfer_failed);
    }
    record(entry, outcome);
    return outcome;
}

Outcome EntryTransfer::attempt(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                               const CollectorStore::QueueItem* known) const {
    std::optional<CollectorStore::QueueItem> row;
    ReadUpload readUpload;
    if (known) {
        row = *known;
    } else {
        try {
            // The row and its upload session in one read.
            auto start = store->transferStart(entry.entryId);
            row = std::move(start.item);
            readUpload = std::move(start.upload);
        } catch (const std::exception&) {
            return Outcome::withheld(Reason::transfer_failed);
        }
    }
    if (!row) return Outcome::withheld(Reason::transfer_failed);
    if (!entry.sha256) return Outcome::withheld(Reason::transfer_failed);
    if (entry.size && *entry.size == 0) return Outcome::held();

    TemporaryFile temporary;
    std::string path = row->contentRef ? *row->contentRef : entry.locator;
    // An item of the file walk, read where it was walked: at its locator, or
    // at the raw path the walk kept for a name its locator escapes. Any other
    // content ref is a staged copy, read by its path.
    const bool walked = entry.source.provider == "fs" && entry.source.kind == "file" && !path.empty() &&
                        path.front() == '/' &&
                        (!row->contentRef || FileName::locatorText(*row->contentRef) == entry.locator);
    if (!walked && (path.empty() || path.front() != '/')) {
        try {
            if (!materialize) return Outcome::withheld(Reason::transfer_failed);
            path = materialize(entry);
            temporary.path = path;
        } catch (const MaterializeChangedError&) {
            return Outcome::withheld(Reason::source_changed_before_transfer);
        } catch (...) {
            logCaught(log, "transfer.materialize_failed");
            return Outcome::withheld(Reason::transfer_failed);
        }
    }
    if (row->transportMismatches >= maxTransportMismatches) return Outcome::withheld(Reason::transfer_failed);
    return sendContent(entry, manifestID, ordinal, path, walked, std::move(readUpload));
}

std::optional<FileStamp> EntryTransfer::walkedStamp(const ManifestEntry& entry) {
    if (!entry.size || !entry.providerIds || !entry.times) return std::nullopt;
    const auto id = entry.providerIds->find("file_id");
    const auto mtime = entry.times->values.find("mtime");
    const auto ctime = entry.times->values.find("ctime");
    if (id == entry.providerIds->end() || mtime == entry.times->values.end() || ctime == entry.times->values.end())
        return std::nullopt;
    FileStamp stamp;
    if (!parseFileID(id->second, stamp.device, stamp.inode)) return std::nullopt;
    const auto modified = InternetDateTime::parse(mtime->second);
    const auto changed = InternetDateTime::parse(ctime->second);
    if (!modified || !changed) return std::nullopt;
    stamp.size = *entry.size;
    stamp.mtimeSeconds = modified->seconds;
    stamp.mtimeNanos = modified->nanoseconds;
    stamp.ctimeSeconds = changed->seconds;
    stamp.ctimeNanos = changed->nanoseconds;
    return stamp;
}

std::optional<StoredUpload> EntryTransfer::storedUpload(const std::string& entryID, ReadUpload readUpload) const {
    std::optional<CollectorStore::UploadSessionRow> row;
    if (readUpload) {
        row = std::move(*readUpload);
    } else {
        try {
            row = store->uploadSession(entryID);
        } catch (const std::exception&) {
            return std::nullopt;  // without the stored session the upload begins anew
        }
    }
    if (!row) return std::nullopt;
    std::optional<StoredUpload> upload;
    try {
        upload = StoredUpload::fromRow(*row);
    } catch (...) {
        logCaught(log, "upload.kept_unread");
        keepUpload(entryID, std::nullopt);  // unreadable: of no use to any attempt
        return std::nullopt;
    }
    // A session past its expiry opens nothing any more.
    const auto expires = upload->session.expiresAt ? InternetDateTime::parse(*upload->session.expiresAt) : std::nullopt;
    const auto at = now ? InternetDateTime::parse(now()) : std::nullopt;
    if (expires && at && *expires <= *at) {
        keepUpload(entryID, std::nullopt);
        return std::nullopt;
    }
    return upload;
}

bool EntryTransfer::completionSent(const std::string& entryID) const noexcept {
    try {
        const auto row = store->uploadSession(entryID);
        return row && StoredUpload::fromRow(*row).completionKey.has_value();
    } catch (...) {
        // Said as not sent: the next run sends it or asks for its completion again.
        logCaught(log, "upload.kept_unread");
        return false;
    }
}

void EntryTransfer::keepUpload(const std::string& entryID, const std::optional<StoredUpload>& upload,
                               CollectorStore::Durability durability) const {
    try {
        if (upload)
            store->keepUploadSession(upload->toRow(entryID), durability);
        else
            store->dropUploadSession(entryID, durability);
    } catch (...) {
        // Not kept: a later attempt begins a new session.
        logCaught(log, "upload.not_kept");
    }
}

Outcome EntryTransfer::sendContent(const ManifestEntry& entry, const std::string& manifestID, std::int64_t ordinal,
                                   const std::string& path, bool walked, ReadUpload readUpload) const {
    for (;;) {
        // The item is opened once for the attempt; its stamp checks, the bytes
        // sent and their digest all go through that one open file.
        std::optional<HeldFileChunkSource> source;
        try {
            if (walked) {
                const auto stamp = walkedStamp(entry);
                if (!stamp) return Outcome::withheld(Reason::source_changed_before_transfer);
                source.emplace(path, *stamp, rootHolding(walkRoots ? walkRoots() : std::vector<std::string>{}, path));
            } else {
                source.emplace(path);
            }
            // A file that no longer holds the declared bytes is withheld before
            // any request for it goes out; from then on the stamp checks of
            // every read and of verifySent stand for its bytes.
            source->expectContent(*entry.sha256);
            if (!holdsDeclared(hashSettled(*source), entry))
                return Outcome::withheld(Reason::source_changed_before_transfer);
        } catch (...) {
            logCaught(log, "transfer.source_unreadable");
            return Outcome::withheld(Reason::source_changed_before_transfer);
        }

        TransferResume resume;
        // Read with the entry's row the first time; read again after a requeue.
        resume.upload = storedUpload(entry.entryId, std::exchange(readUpload, std::nullopt));
        const bool kept = resume.upload.has_value();
        const std::int64_t size = entry.size.value_or(0);
        resume.remember = [this, &entry, kept, size](const StoredUpload& upload) {
            // One request leaves nothing to resume; a session kept from an
            // earlier attempt is still replaced, so it never names a stale one.
            if (kept || upload.resumable(size)) keepUpload(entry.entryId, upload);
        };
        resume.forget = [this, &entry] { keepUpload(entry.entryId, std::nullopt); };
        resume.sent = [this, &entry, kept, size](const StoredUpload& upload) {
            // Kept with its completion key, so a lost completion is asked
            // again as the same request. An upload of one request is kept only
            // now: losing it to a power cut costs one question (the server
            // then answers that it holds the content).
            keepUpload(entry.entryId, upload,
                       kept || upload.resumable(size) ? CollectorStore::Durability::durable
                                                      : CollectorStore::Durability::grouped);
        };
        resume.keepWaiting = [this, &entry] { return !mayWait || mayWait(entry.tier); };
        const auto started = [this, &entry] {
            try {
                store->markUploadStarted(entry.entryId, now());
            } catch (...) {
                // The entry stays declared; its outcome is recorded all the same.
                logCaught(log, "transfer.start_not_recorded");
            }
        };

        try {
            // One upload per content at a time: a second entry with these
            // bytes waits, then asks the server, which holds them by then.
            const ContentUploads::Claim claim =
                contentUploads ? contentUploads->claim(*entry.sha256, resume.keepWaiting) : ContentUploads::Claim();
            const CompleteResponse answer = channel->transfer(manifestID, ordinal, *source, started, resume);
            if (ServerWord::completion(answer).settles(entry.sha256) == ServerWord::Settles::verified)
                return Outcome::verified();
            return Outcome::withheld(Reason::transfer_failed);
        } catch (const TransferError& error) {
            if (error.errorCase() == TransferError::Case::sourceChanged)
                // An unchanged file that does not hold the declared bytes was
                // never the walked content.
                return Outcome::withheld(source->sentOtherContent() ? Reason::source_changed_before_transfer
                                                                    : Reason::unstable);
            if (error.errorCase() != TransferError::Case::http) return Outcome::withheld(Reason::transfer_failed);
            // The upload endpoint speaks only of the upload, never of what the server holds.
            const auto settled = ServerWord::refusal(error.status(), error.code()).settles(entry.sha256);
            if (settled == ServerWord::Settles::retry || settled == ServerWord::Settles::revoked)
                return Outcome::notCounted();
            return Outcome::withheld(Reason::transfer_failed);
        } catch (const CollectorClientError& error) {
            if (error.errorCase() != CollectorClientError::Case::server)
                return Outcome::withheld(Reason::transfer_failed);
            switch (ServerWord::refusal(error.status(), error.code()).settles(entry.sha256)) {
            case ServerWord::Settles::retry:
            case ServerWord::Settles::revoked:  // left queued: the run ends in the revocation
                return Outcome::notCounted();
            case ServerWord::Settles::held:
                // Nothing to send: the server has the content (an earlier attempt
                // whose answer was lost, or another entry with the same bytes).
                return Outcome::held();
            case ServerWord::Settles::digestMismatch: break;
            default: return Outcome::withheld(Reason::transfer_failed);
            }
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
            logCaught(log, "transfer.upload_failed");
            return Outcome::withheld(Reason::transfer_failed);
        }

        // The server received other bytes than were declared. A file that no
        // longer holds the declared content changed; otherwise the bytes were
        // damaged on the way and are sent again, up to the limit.
        if (!holdsDeclared(hashSettled(*source), entry)) return Outcome::withheld(Reason::unstable);
        std::int64_t count = 0;
        try {
            count = store->requeueAfterMismatch(entry.entryId, now());
        } catch (const std::exception&) {
            return Outcome::withheld(Reason::transfer_failed);
        }
        // The damaged upload is not resumed.
        keepUpload(entry.entryId, std::nullopt);
        if (count >= maxTransportMismatches) return Outcome::withheld(Reason::transfer_failed);
    }
}

void EntryTransfer::record(const ManifestEntry& entry, const Outcome& outcome) const {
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
    try {
        // The entry leaves the queue, and its upload session with it.
        store->settleTransfer(entry.entryId, *to, reason, now());
    } catch (const std::exception&) {
        throw EntryNotRecordedError(entry.entryId, outcome);
    }
}

}  // namespace orvo
