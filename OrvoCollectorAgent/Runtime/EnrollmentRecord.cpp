#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"

#include <sqlite3.h>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo::EnrollmentRecord {

namespace {

std::string encoded(const JSONValue& value) { return JCS::canonicalString(value); }

// The meta values that belong to one device's relationship with the server:
// its chain head, its accepted scope, and what its server told or was told.
// The custodian's own pause stays.
constexpr const char* perDeviceMetaKeys[] = {
    "manifest_sequence", "manifest_previous_digest", "acked_scope_digest", PauseFlags::revokedKey,
    PauseFlags::firmPausedKey, PauseFlags::firmPauseReasonKey, PauseFlags::portalPausedKey,
    PauseFlags::portalPauseIDKey, PauseController::pendingStateChangeKey,
};

}  // namespace

void save(CollectorStore& store, const EnrollResponse& response, const std::string& at, const std::string& serverURL) {
    std::optional<std::string> serverKeys;
    if (response.serverKeys) {
        JSONValue::Array keys;
        for (const ServerKey& key : *response.serverKeys) keys.push_back(key.toJSON());
        serverKeys = encoded(JSONValue(std::move(keys)));
    }
    const std::string limits = encoded(response.limits.toJSON());
    const std::string holding = encoded(response.holding.toJSON());

    CollectorStore::Lock held(store.lock());
    SQLiteDatabase& db = store.db();
    db.exec("BEGIN IMMEDIATE");
    try {
        for (const char* key : perDeviceMetaKeys) store.setMetaLocked(held, key, std::nullopt);
        // Upload sessions were granted to the old device's manifests.
        db.execute("DELETE FROM meta WHERE key LIKE 'upload.%' OR key LIKE 'upload\\_session.%' ESCAPE '\\'");
        // Parts and freezes signed by the old device are never sent under this one.
        db.execute("DELETE FROM pending_parts");
        db.execute("DELETE FROM pending_freezes");
        // Walks of an earlier device: closed, and marked as settled so that no
        // part, upload or freeze of them is ever sent under this device.
        db.execute("UPDATE walks SET completed_at = ? WHERE completed_at IS NULL", {SQLiteValue(at)});
        db.execute("INSERT OR IGNORE INTO walk_freezes(walk_id, requested_at) SELECT walk_id, ? FROM walks",
                   {SQLiteValue(at)});
        db.execute("UPDATE entries SET state = 'not_frozen', reason = 'transfer_failed', updated_at = ? "
                   "WHERE state IN ('hashed', 'declared', 'uploaded')",
                   {SQLiteValue(at)});
        db.execute("DELETE FROM pending_actions");
        db.execute("UPDATE command_acks SET sent = 1 WHERE sent = 0");
        store.setMetaLocked(held, "limits", limits);
        store.setMetaLocked(held, "holding", holding);
        store.setMetaLocked(held, "server_keys", serverKeys);
        store.setMetaLocked(held, deviceKey, response.deviceId);
        store.setMetaLocked(held, serverKey, serverURL);
        db.exec("COMMIT");
    } catch (...) {
        if (db.handle()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace orvo::EnrollmentRecord
