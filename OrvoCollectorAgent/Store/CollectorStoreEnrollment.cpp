/*
 * Keeps the enrollment record and the scope the custodian accepted as meta values of the store.
 * recordEnrollment clears everything tied to an earlier device in one durable transaction and
 * stores limits, holding and server keys as canonical JSON text. The enrolled getters decode that
 * text again and treat a value that does not decode as absent. The identity mark, the accepted
 * digest with its folder lines, and the awaited scope with its decline are small meta values that
 * read only against one another: a mark counts only for the enrolled device, and an awaited scope
 * is cleared only when the accepted digest matches it. Writers take the lock and a durable
 * transaction; readers use metaValue or readMeta under the lock.
 */
#include <string_view>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/MetaKeys.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

// The record's meta values, as JSON text of the wire records.
constexpr const char* enrollmentLimitsKey = "limits";
constexpr const char* enrollmentHoldingKey = "holding";
constexpr const char* enrollmentServerKeysKey = "server_keys";
// The accepted scope: its digest, and its folders one a line.
constexpr const char* acceptedScopeDigestMetaKey = "acked_scope_digest";
constexpr const char* acceptedScopeRootsMetaKey = "accepted_scope_roots";

// Canonical form, so the same record is always stored as the same text.
std::string enrollmentJSONText(const JSONValue& value) { return JCS::canonicalString(value); }

// None for text that does not decode as the record.
template <class Record>
std::optional<Record> decodedEnrollmentValue(const std::optional<std::string>& text) {
    // An absent meta value is none before any decoding is tried.
    if (!text) return std::nullopt;
    try {
        // A parse error and a rejection by fromJSON both land in the catch below as a
        // std::exception.
        return Record::fromJSON(readResponseJSON(*text));
    } catch (const std::exception&) {
        // A value that does not decode is as good as none: enrolling again mends it.
        return std::nullopt;
    }
}

// Each root is followed by a newline, so {"/a", "/b"} is stored as "/a\n/b\n"; acceptedScopeRoots
// skips the empty piece after the last newline.
std::string enrollmentRootLines(const std::vector<std::string>& roots) {
    std::string text;
    for (const std::string& root : roots) text += root + "\n";
    return text;
}

}  // namespace

// The JSON texts are built before the lock is taken, so the lock is held only for the database
// work.
void CollectorStore::recordEnrollment(const Enrollment& enrollment, const std::string& at) {
    // The meta values that belong to one device's relationship with the
    // server: its chain head and what its server told or was told. The
    // custodian's own pause stays.
    static constexpr const char* perDeviceKeys[] = {
        MetaKeys::manifestSequence, MetaKeys::manifestPreviousDigest, MetaKeys::revoked,
        MetaKeys::firmPaused,       MetaKeys::firmPauseReason,        MetaKeys::portalPaused,
        MetaKeys::portalPauseID,    MetaKeys::pendingStateChange, MetaKeys::identitySaved, MetaKeys::identityPlace,
        MetaKeys::scopeAwaitingVersion, MetaKeys::scopeAwaitingDigest, MetaKeys::scopeAwaitingDeclined,
    };
    // With no server keys in the enrollment this stays none, and the write below removes any keys
    // an earlier enrollment stored.
    std::optional<std::string> serverKeys;
    if (enrollment.serverKeys) {
        JSONValue::Array keys;
        for (const ServerKey& key : *enrollment.serverKeys) keys.push_back(key.toJSON());
        // An empty key list is stored as "[]", which enrolledServerKeys reads back as an empty
        // list rather than none.
        serverKeys = enrollmentJSONText(JSONValue(std::move(keys)));
    }
    const std::string limits = enrollmentJSONText(enrollment.limits.toJSON());
    const std::string holding = enrollmentJSONText(enrollment.holding.toJSON());
    // One timestamp for every row this enrollment settles.
    const SQLiteValue when(at);

    Lock held(lock());
    // The clears and writes below share one durable transaction and take effect together at the
    // commit.
    Transaction transaction(*this, held, Durability::durable);
    // identityPlace is cleared here with the other per-device keys and then written again from the
    // new enrollment.
    for (const char* key : perDeviceKeys) writeMeta(key, std::nullopt);
    // A new device needs its own acceptance.
    writeMeta(acceptedScopeDigestMetaKey, std::nullopt);
    writeMeta(acceptedScopeRootsMetaKey, std::nullopt);
    // Upload sessions were granted to the old device's manifests.
    db_->execute("DELETE FROM upload_sessions");
    // Parts and freezes signed by the old device are never sent under this one.
    db_->execute("DELETE FROM pending_parts");
    db_->execute("DELETE FROM pending_freezes");
    // Walks of an earlier device: closed, and marked as settled so that no
    // part, upload or freeze of them is ever sent under this device.
    db_->execute("UPDATE walks SET completed_at = ? WHERE completed_at IS NULL", {when});
    // Every walk gets a freeze request, including walks that were completed earlier; OR IGNORE
    // leaves an existing row untouched where it conflicts.
    db_->execute("INSERT OR IGNORE INTO walk_freezes(walk_id, requested_at) SELECT walk_id, ? FROM walks", {when});
    // Entries still in transfer end as not_frozen with transfer_failed; entries that are verified
    // or already not_frozen keep their state.
    db_->execute("UPDATE entries SET state = 'not_frozen', reason = 'transfer_failed', updated_at = ? "
                 "WHERE state IN ('hashed', 'declared', 'uploaded')",
                 {when});
    db_->execute("DELETE FROM pending_actions");
    // Unsent command acks are marked sent, so none of them goes out under the new device.
    db_->execute("UPDATE command_acks SET sent = 1 WHERE sent = 0");
    writeMeta(enrollmentLimitsKey, limits);
    writeMeta(enrollmentHoldingKey, holding);
    writeMeta(enrollmentServerKeysKey, serverKeys);
    // enrolledDevice and enrolledServer read these two values back.
    writeMeta(enrolledDeviceKey, enrollment.deviceID);
    writeMeta(enrolledServerKey, enrollment.serverURL);
    writeMeta(MetaKeys::identityPlace, enrollment.identityPlace);
    transaction.commit();
}

// Absent or undecodable gives none; enrollmentComplete needs this and the holding to decode.
std::optional<CollectorLimits> CollectorStore::enrolledLimits() {
    return decodedEnrollmentValue<CollectorLimits>(metaValue(enrollmentLimitsKey));
}

std::optional<Holding> CollectorStore::enrolledHolding() {
    return decodedEnrollmentValue<Holding>(metaValue(enrollmentHoldingKey));
}

// Decoding is all or nothing: a value that is not an array, or any element that fails, makes the
// whole list none.
std::optional<std::vector<ServerKey>> CollectorStore::enrolledServerKeys() {
    const std::optional<std::string> text = metaValue(enrollmentServerKeysKey);
    if (!text) return std::nullopt;
    try {
        const JSONValue list = readResponseJSON(*text);
        if (!list.isArray()) return std::nullopt;
        std::vector<ServerKey> keys;
        for (const JSONValue& key : list.asArray()) keys.push_back(ServerKey::fromJSON(key));
        return keys;
    } catch (const std::exception&) {
        // Keys that do not decode are none: the relay then says it is unavailable.
        return std::nullopt;
    }
}

std::optional<std::string> CollectorStore::enrolledDevice() { return metaValue(enrolledDeviceKey); }

std::optional<std::string> CollectorStore::enrolledServer() { return metaValue(enrolledServerKey); }

// The mark ties the saved identity to a device ID; the enrolled device is compared with it later.
void CollectorStore::recordIdentitySaved(const std::string& deviceID, const std::optional<std::string>& place) {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    writeMeta(MetaKeys::identitySaved, deviceID);
    writeMeta(MetaKeys::identityPlace, place);
    transaction.commit();
}

bool CollectorStore::identitySavedForEnrolledDevice() {
    const std::optional<std::string> saved = metaValue(MetaKeys::identitySaved);
    // A mark for "d1" while "d2" is enrolled gives false, and so does a mark with no enrolled
    // device, since the comparison is then against none.
    return saved && saved == enrolledDevice();
}

std::optional<std::string> CollectorStore::identityPlace() {
    // Without a mark, the place the record named before the identity was saved.
    const std::optional<std::string> saved = metaValue(MetaKeys::identitySaved);
    // A mark that names another device means the stored place belongs to that device, so none is
    // returned.
    if (saved && saved != enrolledDevice()) return std::nullopt;
    return metaValue(MetaKeys::identityPlace);
}

// The first mark stored wins: a recorded mark is returned without a transaction, and otherwise the
// candidate is inserted only if no mark is there yet.
std::string CollectorStore::folderMark(const std::string& candidate) {
    if (auto mark = recordedFolderMark()) return *mark;
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    db_->execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?, ?)",
                 {SQLiteValue(MetaKeys::folderMark), SQLiteValue(candidate)});
    // Reading the row back returns whichever value the meta row holds, the candidate or one stored
    // by another caller first.
    std::optional<std::string> mark = metaValueLocked(held, MetaKeys::folderMark);
    transaction.commit();
    return mark.value_or(candidate);
}

std::optional<std::string> CollectorStore::recordedFolderMark() { return metaValue(MetaKeys::folderMark); }

// Enrollment is complete only when both limits and holding decode.
bool CollectorStore::enrollmentComplete(const std::string& deviceID) {
    if (!enrolledLimits() || !enrolledHolding()) return false;
    const std::optional<std::string> device = enrolledDevice();
    // No enrolled device is accepted for any ID; stored "d1" asked with "d2" gives false.
    return !device || *device == deviceID;
}

std::optional<std::string> CollectorStore::acceptedScopeDigest() { return metaValue(acceptedScopeDigestMetaKey); }

// Clearing the digest also clears the roots; setting one leaves the stored roots as they are.
void CollectorStore::setAcceptedScopeDigest(const std::optional<std::string>& digest) {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    writeMeta(acceptedScopeDigestMetaKey, digest);
    if (!digest) writeMeta(acceptedScopeRootsMetaKey, std::nullopt);
    // An awaited scope with this same digest stops waiting, in the same transaction.
    if (digest) clearScopeAwaitingAccepted(*digest);
    transaction.commit();
}

std::vector<std::string> CollectorStore::acceptedScopeRoots() {
    const std::optional<std::string> kept = metaValue(acceptedScopeRootsMetaKey);
    std::vector<std::string> roots;
    // "/a\n/b\n" splits into "/a" and "/b": the scan stops at start 6, the text's size. Empty
    // pieces such as those in "\n\n" are skipped, and none gives an empty list.
    for (std::size_t start = 0; kept && start < kept->size();) {
        std::size_t end = kept->find('\n', start);
        if (end == std::string::npos) end = kept->size();
        if (end > start) roots.push_back(kept->substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

void CollectorStore::recordScopeAcceptance(const std::string& digest, const std::vector<std::string>& roots) {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    // Digest and roots are written together, so the roots always belong to the stored digest.
    writeMeta(acceptedScopeDigestMetaKey, digest);
    writeMeta(acceptedScopeRootsMetaKey, enrollmentRootLines(roots));
    clearScopeAwaitingAccepted(digest);
    transaction.commit();
}

// Callers already hold the lock and an open transaction. No awaited digest compares unequal, so
// nothing is cleared then.
void CollectorStore::clearScopeAwaitingAccepted(const std::string& digest) {
    // A newer scope that waits (met after this one was fetched) still waits.
    if (readMeta(MetaKeys::scopeAwaitingDigest) != digest) return;
    writeMeta(MetaKeys::scopeAwaitingVersion, std::nullopt);
    writeMeta(MetaKeys::scopeAwaitingDigest, std::nullopt);
    writeMeta(MetaKeys::scopeAwaitingDeclined, std::nullopt);
}

void CollectorStore::recordScopeAwaiting(const ScopeAwaiting& awaiting) {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    // A decline is of the scope it was told for; another one is not declined.
    if (readMeta(MetaKeys::scopeAwaitingDigest) != awaiting.digest)
        writeMeta(MetaKeys::scopeAwaitingDeclined, std::nullopt);
    // The same digest reported again keeps its decline; only the version is rewritten.
    writeMeta(MetaKeys::scopeAwaitingVersion, std::to_string(awaiting.version));
    writeMeta(MetaKeys::scopeAwaitingDigest, awaiting.digest);
    // This per-digest version is not removed by clearScopeAwaiting, so scopeVersionOf still
    // answers after the awaited scope is cleared or accepted.
    writeMeta(MetaKeys::scopeVersionOfPrefix + awaiting.digest, std::to_string(awaiting.version));
    transaction.commit();
}

// The lock covers only the read; parsing happens after it is released, and text that is not a
// number gives none.
std::optional<std::int64_t> CollectorStore::scopeVersionOf(const std::string& digest) {
    std::optional<std::string> version;
    {
        Lock held(lock());
        version = readMeta(MetaKeys::scopeVersionOfPrefix + digest);
    }
    return version ? parseInteger(*version) : std::nullopt;
}

std::optional<ScopeAwaiting> CollectorStore::scopeAwaiting() {
    std::optional<std::string> version;
    std::optional<std::string> digest;
    {
        Lock held(lock());
        version = readMeta(MetaKeys::scopeAwaitingVersion);
        digest = readMeta(MetaKeys::scopeAwaitingDigest);
    }
    // An empty digest counts as no awaited scope.
    if (!version || !digest || digest->empty()) return std::nullopt;
    const std::optional<std::int64_t> number = parseInteger(*version);
    if (!number) return std::nullopt;
    return ScopeAwaiting{*number, *digest};
}

void CollectorStore::clearScopeAwaiting() {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    writeMeta(MetaKeys::scopeAwaitingVersion, std::nullopt);
    writeMeta(MetaKeys::scopeAwaitingDigest, std::nullopt);
    writeMeta(MetaKeys::scopeAwaitingDeclined, std::nullopt);
    transaction.commit();
}

bool CollectorStore::recordScopeDeclined(const std::string& digest, const std::string& at) {
    Lock held(lock());
    Transaction transaction(*this, held, Durability::durable);
    // Only the awaited digest can be declined; an empty or different digest writes nothing and
    // gives false.
    if (digest.empty() || readMeta(MetaKeys::scopeAwaitingDigest) != digest) return false;
    writeMeta(MetaKeys::scopeAwaitingDeclined, at);
    transaction.commit();
    return true;
}

std::optional<std::string> CollectorStore::scopeDeclinedAt() {
    Lock held(lock());
    // A decline counts only while a scope is awaited.
    if (!readMeta(MetaKeys::scopeAwaitingDigest)) return std::nullopt;
    return readMeta(MetaKeys::scopeAwaitingDeclined);
}

}  // namespace orvo
