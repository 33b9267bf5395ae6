// The named facts the store keeps in its `meta` table, each behind a typed
// method: the chain head, the last walk, pause state, policy, the server's
// clock, sleep marks, the file-event journal and the live prioritised key.
#include <cstdint>
#include <limits>

#include <sqlite3.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/StoreRows.h"

namespace orvo {

namespace {

// An enum value outside the switch maps to the revoked key.
const char* pauseFlagKey(CollectorStore::PauseFlag flag) {
    switch (flag) {
    case CollectorStore::PauseFlag::custodianPaused: return MetaKeys::custodianPaused;
    case CollectorStore::PauseFlag::firmPaused: return MetaKeys::firmPaused;
    case CollectorStore::PauseFlag::revoked: return MetaKeys::revoked;
    case CollectorStore::PauseFlag::portalPaused: return MetaKeys::portalPaused;
    case CollectorStore::PauseFlag::reportedCustodianPaused: return MetaKeys::reportedCustodianPaused;
    }
    return MetaKeys::revoked;
}

// An enum value outside the switch maps to the pending state change key.
const char* pauseTextKey(CollectorStore::PauseText text) {
    switch (text) {
    case CollectorStore::PauseText::firmPauseReason: return MetaKeys::firmPauseReason;
    case CollectorStore::PauseText::portalPauseID: return MetaKeys::portalPauseID;
    case CollectorStore::PauseText::pendingStateChange: return MetaKeys::pendingStateChange;
    }
    return MetaKeys::pendingStateChange;
}

}  // namespace

// Only the exact text "1" reads as true; a missing key, "0" or any other text reads false. This
// takes no lock, so callers must already hold it.
bool CollectorStore::readFlag(const char* key) { return readMeta(key) == std::optional<std::string>("1"); }

// Always writes "1" or "0" and keeps the row, unlike the file-event full flag, which is deleted
// when off.
void CollectorStore::writeFlag(const char* key, bool on) { writeMeta(key, std::string(on ? "1" : "0")); }

CollectorStore::ChainHead CollectorStore::chainHead() {
    std::lock_guard guard(lock_);
    ChainHead head;
    // A missing or unparsable sequence reads as 0, while an unset previous digest stays empty.
    if (const auto text = readMeta(MetaKeys::manifestSequence)) head.sequence = parseInteger(*text).value_or(0);
    head.previousDigest = readMeta(MetaKeys::manifestPreviousDigest);
    return head;
}

CollectorStore::LastWalk CollectorStore::lastWalk() {
    Lock held(lock_);
    return lastWalkLocked(held);
}

// The Lock argument stands for the store lock the caller already holds; lastWalk takes that lock
// itself and then delegates here.
CollectorStore::LastWalk CollectorStore::lastWalkLocked(const Lock& held) {
    checkHeld(held);
    return {readMeta(MetaKeys::lastWalkID), readMeta(MetaKeys::lastWalkCompletedAt)};
}

std::vector<std::string> CollectorStore::kindsNotCollected() {
    std::lock_guard guard(lock_);
    // An unset key is split as empty text.
    return StoreRows::splitList(readMeta(MetaKeys::kindsNotCollected).value_or(""));
}

void CollectorStore::setKindsNotCollected(const std::vector<std::string>& kinds) {
    std::lock_guard guard(lock_);
    // An empty list clears the key rather than storing an empty joined list.
    writeMeta(MetaKeys::kindsNotCollected,
              kinds.empty() ? std::nullopt : std::optional<std::string>(StoreRows::joinList(kinds)));
}

void CollectorStore::setKindsNotFound(const std::string& walkID, const std::vector<std::string>& kinds) {
    std::lock_guard guard(lock_);
    // Stores the walk ID, a line feed and the joined kinds as one value, so only the latest walk's
    // list is kept.
    writeMeta(MetaKeys::walkKindsNotFound, walkID + "\n" + StoreRows::joinList(kinds));
}

std::optional<std::vector<std::string>> CollectorStore::kindsNotFound(const std::string& walkID) {
    std::lock_guard guard(lock_);
    const std::optional<std::string> value = readMeta(MetaKeys::walkKindsNotFound);
    if (!value) return std::nullopt;
    const std::size_t end = value->find('\n');
    // For example, a stored "w7\nmail,notes" gives the list after the line feed when asked for
    // "w7". Asking for "w8" gives none, as does a value with no line feed.
    if (end == std::string::npos || value->compare(0, end, walkID) != 0 || end != walkID.size()) return std::nullopt;
    return StoreRows::splitList(value->substr(end + 1));
}

bool CollectorStore::pauseFlag(PauseFlag flag) {
    std::lock_guard guard(lock_);
    return readFlag(pauseFlagKey(flag));
}

bool CollectorStore::pauseFlagLocked(const Lock& held, PauseFlag flag) {
    checkHeld(held);
    return readFlag(pauseFlagKey(flag));
}

void CollectorStore::setPauseFlag(PauseFlag flag, bool on) {
    std::lock_guard guard(lock_);
    writeFlag(pauseFlagKey(flag), on);
}

void CollectorStore::setPauseFlagLocked(const Lock& held, PauseFlag flag, bool on) {
    checkHeld(held);
    writeFlag(pauseFlagKey(flag), on);
}

// Reads the four flags and the two pause texts in one query. A key with no row keeps the
// PauseState default. The reported custodian flag and the pending state change are not among them.
CollectorStore::PauseState CollectorStore::pauseState() {
    std::lock_guard guard(lock_);
    PauseState state;
    for (auto& row : db_->query("SELECT key, value FROM meta WHERE key IN (?, ?, ?, ?, ?, ?)",
                                {SQLiteValue(MetaKeys::custodianPaused), SQLiteValue(MetaKeys::firmPaused),
                                 SQLiteValue(MetaKeys::revoked), SQLiteValue(MetaKeys::portalPaused),
                                 SQLiteValue(MetaKeys::firmPauseReason), SQLiteValue(MetaKeys::portalPauseID)})) {
        // Rows with fewer than two columns or a non-text key are skipped rather than failing the
        // read.
        if (row.size() < 2 || !row[0].ifText()) continue;
        const std::string& key = *row[0].ifText();
        std::optional<std::string> value = row[1].textValue();
        // A flag is set only by the text "1", as readFlag reads it.
        const bool on = value == std::optional<std::string>("1");
        if (key == MetaKeys::custodianPaused) state.custodianPaused = on;
        else if (key == MetaKeys::firmPaused) state.firmPaused = on;
        else if (key == MetaKeys::revoked) state.revoked = on;
        else if (key == MetaKeys::portalPaused) state.portalPaused = on;
        else if (key == MetaKeys::firmPauseReason) state.firmPauseReason = std::move(value);
        else if (key == MetaKeys::portalPauseID) state.portalPauseID = std::move(value);
    }
    return state;
}

std::optional<std::string> CollectorStore::pauseText(PauseText text) {
    std::lock_guard guard(lock_);
    return readMeta(pauseTextKey(text));
}

void CollectorStore::setPauseText(PauseText text, const std::optional<std::string>& value) {
    std::lock_guard guard(lock_);
    writeMeta(pauseTextKey(text), value);
}

// Deletes only when the stored text equals text exactly, so a different change written in the
// meantime survives. sqlite3_changes is read while the guard still holds, so it reports this
// DELETE.
bool CollectorStore::dropPendingStateChangeIf(const std::string& text) {
    std::lock_guard guard(lock_);
    db_->execute("DELETE FROM meta WHERE key = ? AND value = ?",
                 {SQLiteValue(MetaKeys::pendingStateChange), SQLiteValue(text)});
    return sqlite3_changes(db_->handle()) > 0;
}

void CollectorStore::recordAgentStartFailure(std::string words) {
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::agentStartFailure, std::move(words));
}

std::optional<std::string> CollectorStore::agentStartFailure() {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::agentStartFailure);
}

void CollectorStore::clearAgentStartFailure() {
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::agentStartFailure, std::nullopt);
}

void CollectorStore::recordChainTakenElsewhere(const std::string& at) {
    std::lock_guard guard(lock_);
    // The first time it was learned stays.
    if (!readMeta(MetaKeys::chainTakenElsewhere)) writeMeta(MetaKeys::chainTakenElsewhere, at);
}

std::optional<std::string> CollectorStore::chainTakenElsewhere() {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::chainTakenElsewhere);
}

std::optional<std::string> CollectorStore::policyText() {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::policy);
}

void CollectorStore::setPolicyText(const std::string& canonicalText) {
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::policy, canonicalText);
}

std::int64_t CollectorStore::serverClockOffset() {
    std::optional<std::string> text;
    {
        std::lock_guard guard(lock_);
        text = readMeta(MetaKeys::serverClockOffset);
    }
    // The value is read under the lock and parsed after releasing it. A missing or unparsable
    // offset gives 0.
    return text ? parseInteger(*text).value_or(0) : 0;
}

void CollectorStore::setServerClockOffset(std::int64_t seconds) {
    std::lock_guard guard(lock_);
    // Written as decimal seconds, which may be negative.
    writeMeta(MetaKeys::serverClockOffset, std::to_string(seconds));
}

void CollectorStore::recordSleep(const std::string& at) {
    // One hold covers both the time and the count, so no increment is lost.
    const std::string counterKey = std::string(MetaKeys::counterPrefix) + MetaKeys::sleepsCounter;
    // One hold for the time and the count, so no increment is ever lost.
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::sleptAt, at);
    const auto stored = readMeta(counterKey);
    const std::int64_t sleeps = stored ? parseInteger(*stored).value_or(0) : 0;
    // The count saturates at the largest int64 instead of overflowing: a stored
    // 9223372036854775807 is written back unchanged.
    writeMeta(counterKey, std::to_string(sleeps < std::numeric_limits<std::int64_t>::max() ? sleeps + 1 : sleeps));
}

void CollectorStore::recordWake(const std::string& at) {
    std::lock_guard guard(lock_);
    writeMeta(MetaKeys::wokeAt, at);
}

CollectorStore::SleepMarks CollectorStore::sleepMarks() {
    SleepMarks marks;
    {
        std::lock_guard guard(lock_);
        marks.sleptAt = readMeta(MetaKeys::sleptAt);
        marks.wokeAt = readMeta(MetaKeys::wokeAt);
    }
    // The count is read after the guard is released, so it may include a sleep recorded after the
    // two marks were read.
    marks.sleeps = counter(MetaKeys::sleepsCounter);
    return marks;
}

CollectorStore::FileEventRecord CollectorStore::fileEventRecordLocked(const Lock& held) {
    checkHeld(held);
    FileEventRecord record;
    // The full flag is true only when the row holds "1"; a deleted row reads false.
    record.full = readFlag(MetaKeys::fileEventsFull);
    record.pendingRoots = readMeta(MetaKeys::fileEventsPending);
    record.lastEventID = readMeta(MetaKeys::fileEventsLastEventID);
    return record;
}

void CollectorStore::writeFileEventRecordLocked(const Lock& held, bool full,
                                                const std::optional<std::string>& pendingRoots,
                                                std::optional<std::uint64_t> lastEventID) {
    // All three writes land together when the transaction commits.
    Transaction transaction(*this, held, Durability::durable);
    // The flag is deleted rather than written "0": the journal has always kept it so.
    writeMeta(MetaKeys::fileEventsFull, full ? std::optional<std::string>("1") : std::nullopt);
    writeMeta(MetaKeys::fileEventsPending, pendingRoots);
    // A missing lastEventID leaves the stored one in place. A missing pendingRoots, by contrast,
    // is written as no value.
    if (lastEventID) writeMeta(MetaKeys::fileEventsLastEventID, std::to_string(*lastEventID));
    transaction.commit();
}

void CollectorStore::setLivePrioritised(const std::string& key) {
    std::lock_guard guard(lock_);
    // Each call replaces the previous key; only one prioritised key is kept.
    writeMeta(MetaKeys::livePrioritised, key);
}

std::optional<std::string> CollectorStore::livePrioritised() {
    std::lock_guard guard(lock_);
    return readMeta(MetaKeys::livePrioritised);
}

}  // namespace orvo
