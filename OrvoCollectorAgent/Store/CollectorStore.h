#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStoreError.h"
#include "OrvoCollectorAgent/Store/EntryState.h"
#include "OrvoCollectorAgent/Store/MetaKeys.h"
#include "OrvoCollectorAgent/Store/ScopeAwaiting.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"
#include "OrvoCollectorAgent/Store/WalkReach.h"
#include "OrvoCollectorKit/Walk/FreezePlan.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorKit/Wire/ServerKey.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// The collector's durable local state: one SQLite file ("queue.sqlite" in the
// state folder) holding the walks, every walked entry with its transfer state,
// the manifest parts and freezes of each walk, command acknowledgements,
// pending actions and a table of named text values (meta). Each process opens
// its own connection; SQLite's file locks with write-ahead logging and a
// 5000 ms busy time-out arbitrate between processes.
//
// Shared by reference (std::shared_ptr<CollectorStore>); not copyable.
//
// The lock is part of the interface and is NOT re-entrant. Every public
// operation takes it for its whole duration and releases it on every path.
// Code that must run several statements with no other task's statement in
// between takes the lock itself:
//
//     CollectorStore::Lock held(store.lock());
//     CollectorStore::Transaction transaction(store, held, CollectorStore::Durability::grouped);
//     store.moveLocked(held, id, EntryState::declared, ...);
//     transaction.commit();
//
// and, while holding it, uses only the workers whose names end in "Locked";
// calling any other store operation then
// deadlocks. Each worker takes the held lock as its first argument: the
// argument is the proof that the caller holds this store's lock, so a worker
// cannot be called by mistake without it (a lock of another mutex, or one
// that does not own its mutex, is refused with std::logic_error).
//
// Commits wait for the disk (synchronous = FULL) unless they are of the
// kind the store marks "grouped": the walk's recording and the per-entry
// state changes of the transfer, which commit without waiting (WAL with
// synchronous = NORMAL: a killed process loses none of them, a power cut may
// lose the last ones). Every other commit, and any transaction a caller opens
// as durable, flushes the log and so every grouped commit before it: a
// manifest part accepted, a pending part or freeze about to be sent, a freeze
// asked, the enrollment. A lost grouped change costs a re-check against the
// server (an entry sent again is answered as already held), never an item.
//
// After close() every operation fails with SQLiteError code 21 (misuse).
class CollectorStore {
public:
    using Lock = std::unique_lock<std::mutex>;

    // Whether a commit waits until the change is on the disk.
    enum class Durability { durable, grouped };

    // One transaction on the store's connection, begun with BEGIN IMMEDIATE
    // under the lock the caller holds (which must stay held until the
    // transaction ends); the store's "Locked" workers run inside it. Rolled back when dropped without commit(). Not nested.
    class Transaction {
    public:
        Transaction(CollectorStore& store, const Lock& held, Durability durability);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // Throws SQLiteError; the transaction is then rolled back.
        void commit();

    private:
        void finish(const char* sql) noexcept;
        CollectorStore& store_;
        Durability durability_;
        bool open_ = false;
    };

    // A read transaction on the store's connection: every read through the
    // store until it ends sees the queue as it was at its start, so that
    // counts read one after another agree (status). Writes through the store
    // while it lasts fail: for a process whose only use of this store then is
    // to read. Not nested, not inside a Transaction. Throws SQLiteError.
    class ReadSnapshot {
    public:
        explicit ReadSnapshot(CollectorStore& store);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot&) = delete;
        ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    private:
        CollectorStore& store_;
    };

    // One `entries` row as the transfer code sees it.
    struct QueueItem {
        std::string entryID;
        std::string walkID;
        Tier tier = Tier::T3;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha256;
        EntryState state = EntryState::hashed;
        std::optional<NotFrozenReason> reason;
        std::optional<std::string> manifestID;
        std::optional<std::int64_t> ordinal;
        std::int64_t transportMismatches = 0;
        std::optional<std::string> contentRef;

        bool operator==(const QueueItem&) const = default;
    };

    // Counts of one tier: verified, still queued (hashed, declared, uploaded)
    // and not_frozen entries.
    struct TierStatus {
        std::int64_t collected = 0;
        std::int64_t queued = 0;
        std::int64_t notFrozen = 0;
        // Counts n of an entry or item standing in `state`.
        void add(EntryState state, std::int64_t n);
        bool operator==(const TierStatus&) const = default;
    };

    // Entries of one tier still to transfer and the sum of their sizes.
    struct TierBacklog {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        bool operator==(const TierBacklog&) const = default;
    };

    // One `walks` row.
    struct WalkRecord {
        std::string walkID;
        std::string kind;
        std::optional<std::string> commandID;
        std::string startedAt;
        std::optional<std::string> completedAt;
        std::vector<std::string> sourcesDone;  // in recording order
        bool operator==(const WalkRecord&) const = default;
    };

    // One `pending_actions` row.
    struct PendingAction {
        std::string commandID;
        std::string type;
        std::optional<JSONValue> params;
        bool operator==(const PendingAction&) const = default;
    };

    // What a walk's freeze request needs: its manifest ids in part order, the
    // command id of its first part, and each declared entry with its outcome.
    struct WalkManifestRows {
        std::vector<std::string> manifestIDs;
        std::optional<std::string> commandID;
        std::vector<std::pair<ManifestEntry, FreezePlan::Outcome>> members;
    };

    // ---- Statements the store runs on its connection ------------------------
    // Meta upsert: key, value (both text).
    static constexpr const char* metaUpsertSQL =
        "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    static constexpr const char* metaDeleteSQL = "DELETE FROM meta WHERE key = ?";
    static constexpr const char* metaSelectSQL = "SELECT value FROM meta WHERE key = ?";
    // The move of an entry; parameters from transitionParameters().
    static constexpr const char* transitionSQL =
        "UPDATE entries SET state = ?, reason = ?, manifest_id = COALESCE(?, manifest_id),\n"
        "  ordinal = COALESCE(?, ordinal), updated_at = ? WHERE entry_id = ?";
    static constexpr const char* ackInsertSQL =
        "INSERT INTO command_acks(command_id, result, detail) VALUES(?, ?, ?) ON CONFLICT(command_id) DO NOTHING";
    static constexpr const char* ackSelectSQL = "SELECT result, detail FROM command_acks WHERE command_id = ?";
    static constexpr const char* actionInsertSQL =
        "INSERT INTO pending_actions(command_id, type, params, received_at) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(command_id) DO NOTHING";

    // The six parameters of transitionSQL: the target's name; the reason
    // (for notFrozen the given one, "not_transferable" when none; NULL for
    // every other target); manifest id and ordinal (NULL keeps the stored
    // ones); the time text; the entry id.
    static std::vector<SQLiteValue> transitionParameters(const std::string& entryID, EntryState to,
                                                         std::optional<NotFrozenReason> reason,
                                                         const std::optional<std::string>& manifestID,
                                                         std::optional<std::int64_t> ordinal,
                                                         const std::string& at);

    // A decimal integer: an optional "+" or "-", then digits only, within the
    // signed 64-bit range. None for anything else (also the empty text).
    static std::optional<std::int64_t> parseInteger(std::string_view text) noexcept;

    // ---- Opening, closing, lock -------------------------------------------
    // Opens or creates the database: makes the folder (new folders 0700),
    // creates the file 0600, opens it read-write, switches on WAL, secure
    // delete and full synchronous commits (the default; see Durability), runs the schema script and applies
    // the schema version. Throws std::filesystem::filesystem_error when the
    // folder cannot be made, SQLiteError, or CollectorStoreError::schemaTooNew.
    // While another process moves the file to the current schema, waits for
    // it to finish, however long, calling `moving` once first (to say so).
    explicit CollectorStore(std::string path, std::function<void()> moving = {});
    ~CollectorStore();
    CollectorStore(const CollectorStore&) = delete;
    CollectorStore& operator=(const CollectorStore&) = delete;

    // Closes the connection. Never throws; closing twice is harmless.
    void close() noexcept;

    std::mutex& lock() noexcept { return lock_; }
    const std::string& path() const noexcept { return path_; }

    // The schema script, run on every opening.
    static const char* const schemaSQL;
    // The schema this code writes. A file of an earlier one is brought up to
    // it on opening (version 2: upload sessions moved from `meta` rows of
    // StoredUpload JSON into `upload_sessions`; version 3: the ledger of
    // items, `items`, filled from the rows kept, and each entry's item key);
    // a later one is refused.
    static constexpr std::int64_t schemaVersion = 3;
    // Keeps each item's row in step with its latest entry's state, and
    // notes the content the firm verified, in the transaction that moves the
    // entry. Made by the move to version 3.
    static const char* const itemTriggerSQL;
    // The first and last statements of a Transaction (kept prepared).
    static constexpr const char* beginSQL = "BEGIN IMMEDIATE";
    static constexpr const char* commitSQL = "COMMIT";

    // ---- Counters ------------------------------------------------------------
    // The integer under "counter." + name; 0 when absent, empty or not an integer.
    std::int64_t counter(const std::string& name);

    // The counters the heartbeat reports.
    std::int64_t transportMismatchCount() { return counter(MetaKeys::transportMismatchCounter); }
    std::int64_t outOfScopeDiscrepancyCount() { return counter(MetaKeys::outOfScopeDiscrepancyCounter); }
    // Rows the move to the ledger of items left out because they do not
    // decode: those of the move this opening made (0 when it made none)...
    std::int64_t ledgerRowsUnreadNow() const noexcept { return ledgerRowsUnread_; }
    // ... and of every move, as counted in the queue.
    std::int64_t ledgerRowsUnread() { return counter(MetaKeys::ledgerRowsUnreadCounter); }

    // ---- The manifest chain's head -----------------------------------------
    // The sequence and digest of the last part the server accepted; sequence
    // 0 and no digest before the first. Written only by recordPartAcceptance.
    struct ChainHead {
        std::int64_t sequence = 0;  // a stored value that is not an integer reads as 0
        std::optional<std::string> previousDigest;
        bool operator==(const ChainHead&) const = default;
    };
    ChainHead chainHead();

    // ---- The last completed walk -------------------------------------------
    struct LastWalk {
        std::optional<std::string> walkID;
        std::optional<std::string> completedAt;
        bool operator==(const LastWalk&) const = default;
    };
    // Written by completeWalk.
    LastWalk lastWalk();
    LastWalk lastWalkLocked(const Lock& held);
    // The kinds the firm's scope names that the last pass did not collect
    // (raw names, in the order given); empty when it collected all of them.
    std::vector<std::string> kindsNotCollected();
    void setKindsNotCollected(const std::vector<std::string>& kinds);
    // The kinds whose store the walk `walkID` did not find (raw names, in
    // walk order), recorded as it ends; kept for the walk that ended last.
    void setKindsNotFound(const std::string& walkID, const std::vector<std::string>& kinds);
    // Those recorded for `walkID`; none when it recorded none (not ended,
    // ended by an earlier release, or another walk ended since).
    std::optional<std::vector<std::string>> kindsNotFound(const std::string& walkID);

    // ---- Pause state -----------------------------------------------------------
    // A flag is set only by the stored text "1"; setting writes "1" or "0".
    enum class PauseFlag { custodianPaused, firmPaused, revoked, portalPaused, reportedCustodianPaused };
    // Texts kept beside the flags: the firm's reason, the portal pause's id
    // and the signed custodian change the server has not acknowledged yet.
    enum class PauseText { firmPauseReason, portalPauseID, pendingStateChange };
    bool pauseFlag(PauseFlag flag);
    bool pauseFlagLocked(const Lock& held, PauseFlag flag);
    void setPauseFlag(PauseFlag flag, bool on);
    void setPauseFlagLocked(const Lock& held, PauseFlag flag, bool on);
    std::optional<std::string> pauseText(PauseText text);
    void setPauseText(PauseText text, const std::optional<std::string>& value);
    // Deletes the pending custodian change only while it is still `text`
    // (a newer one written meanwhile by another task or process stays);
    // whether it deleted it.
    bool dropPendingStateChangeIf(const std::string& text);
    // The four flags a pass holds by and the firm's and portal's texts, read
    // in one statement (asked before every upload of a drain).
    struct PauseState {
        bool custodianPaused = false;
        bool firmPaused = false;
        bool revoked = false;
        bool portalPaused = false;
        std::optional<std::string> firmPauseReason;
        std::optional<std::string> portalPauseID;
        bool operator==(const PauseState&) const = default;
    };
    PauseState pauseState();
    // The revocation flag, asked before every upload.
    bool revoked() { return pauseFlag(PauseFlag::revoked); }
    bool revokedLocked(const Lock& held) { return pauseFlagLocked(held, PauseFlag::revoked); }
    // Sets it (one durable statement): nothing is sent after it.
    void markRevoked() { setPauseFlag(PauseFlag::revoked, true); }
    void markRevokedLocked(const Lock& held) { setPauseFlagLocked(held, PauseFlag::revoked, true); }

    // ---- Policy and the server's clock -------------------------------------
    // The transfer policy as canonical JSON text, as the server last set it.
    std::optional<std::string> policyText();
    void setPolicyText(const std::string& canonicalText);
    // Seconds the server's clock runs ahead of this computer's; 0 when none
    // is kept or it is not an integer.
    std::int64_t serverClockOffset();
    void setServerClockOffset(std::int64_t seconds);

    // ---- Sleep checkpoints -------------------------------------------------
    struct SleepMarks {
        std::optional<std::string> sleptAt;
        std::optional<std::string> wokeAt;
        std::int64_t sleeps = 0;
        bool operator==(const SleepMarks&) const = default;
    };
    // Under one hold: the sleep's time, and the count of sleeps raised by one
    // (a stored count that is not an integer counts as 0; the largest stays).
    void recordSleep(const std::string& at);
    void recordWake(const std::string& at);
    SleepMarks sleepMarks();

    // ---- The file-event journal's state ------------------------------------
    // As stored: whether the whole scope is to be walked again, the folders
    // to walk again (the journal's own JSON text) and the last event id text.
    struct FileEventRecord {
        bool full = false;
        std::optional<std::string> pendingRoots;
        std::optional<std::string> lastEventID;
        bool operator==(const FileEventRecord&) const = default;
    };
    FileEventRecord fileEventRecordLocked(const Lock& held);
    // Writes the three in one durable transaction (so not inside another); a
    // `lastEventID` of none keeps the stored one.
    void writeFileEventRecordLocked(const Lock& held, bool full, const std::optional<std::string>& pendingRoots,
                                    std::optional<std::uint64_t> lastEventID);

    // ---- The background agent's last start -----------------------------------
    // Why it failed, in words for a person, written by whichever program met
    // the failure; none once an agent started.
    void recordAgentStartFailure(std::string words);
    std::optional<std::string> agentStartFailure();
    void clearAgentStartFailure();

    // ---- Another copy of the state folder ------------------------------------
    // The firm's server holds a manifest chain this queue did not send: another
    // copy of the state folder collects as this device. Recorded (with when it
    // was learned) once, kept; this queue's copy then collects no more.
    void recordChainTakenElsewhere(const std::string& at);
    std::optional<std::string> chainTakenElsewhere();

    // ---- Live search -------------------------------------------------------
    // The key of the last hit the firm asked to send first.
    void setLivePrioritised(const std::string& key);
    std::optional<std::string> livePrioritised();

    // ---- Upload sessions ---------------------------------------------------
    // An entry's upload as far as it got (one `upload_sessions` row): the
    // session the server granted, as JSON text exactly as it was kept, the
    // tus location, the multipart parts sent (JSON array of their ETags) and
    // the completion's Idempotency-Key once every byte was sent.
    struct UploadSessionRow {
        std::string entryID;
        std::string manifestID;
        std::int64_t ordinal = 0;
        std::string session;
        std::optional<std::string> tusLocation;
        std::string partsSent = "[]";
        std::optional<std::string> completionKey;
        bool operator==(const UploadSessionRow&) const = default;
    };
    std::optional<UploadSessionRow> uploadSession(const std::string& entryID);
    // Replaces the entry's row, in a transaction of that durability.
    void keepUploadSession(const UploadSessionRow& row, Durability durability = Durability::durable);
    // An absent row is no error.
    void dropUploadSession(const std::string& entryID, Durability durability = Durability::durable);
    // Rows kept, in entry id order.
    std::vector<UploadSessionRow> uploadSessions();

    // What one entry's transfer starts from, read in one statement: the
    // entry's row (none when it does not exist) and its kept upload session
    // (none without a row of the entry).
    struct TransferStart {
        std::optional<QueueItem> item;
        std::optional<UploadSessionRow> upload;
    };
    TransferStart transferStart(const std::string& entryID);

    // ---- The transfer's steps for one entry --------------------------------
    // Each one grouped transaction under its own hold of the lock.
    // Declared to uploaded once the first byte is on its way; whether it moved.
    bool markUploadStarted(const std::string& entryID, const std::string& at);
    // The server received other bytes than were declared: counts the
    // mismatch (as noteTransportMismatch) and puts an uploaded entry back to
    // declared; returns the entry's count.
    std::int64_t requeueAfterMismatch(const std::string& entryID, const std::string& at);
    // The entry leaves the queue (verified, or not frozen with the reason)
    // and its upload session goes with it; whether the entry moved.
    bool settleTransfer(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                        const std::string& at);

    // ---- Entries and the transfer queue ----------------------------------
    // Records a source's entries in the walk in one grouped transaction that
    // also marks the source done; a source already done writes nothing. Throws
    // CollectorStoreError::unknownEntry for a walk that does not exist, and
    // SQLiteError (19 for an entry id that exists already); then nothing of
    // the source stays.
    void recordSource(const std::string& walkID, const std::string& sourceName, const SourceOutput& output,
                      const std::string& updatedAt);
    // A source recorded as it goes, so that its entries are never all held:
    // `beginSource` drops the rows an earlier, unfinished recording left in
    // the walk (a run killed while a source was written walks that source
    // again) and says whether the source is still to do; `appendSourceEntries`
    // adds entries in one grouped transaction each; `finishSource` marks the
    // source done. Until then the source counts as not done. Throw as
    // recordSource does. `dropped`, when given, is set to the rows dropped.
    bool beginSource(const std::string& walkID, const std::string& sourceName, std::int64_t* dropped = nullptr);
    // `places`: by entry id, the key of the place that held the item (see SourceOutput).
    void appendSourceEntries(const std::string& walkID, const std::vector<ManifestEntry>& entries,
                             const std::map<std::string, std::string>& contentRefs, const std::string& updatedAt,
                             const std::map<std::string, std::string>& places = {});
    void finishSource(const std::string& walkID, const std::string& sourceName);
    // Meta key of the highest recording number of a walk's finished sources
    // once a source was recorded piecemeal (until the walk completes); rows
    // above it belong to a source still being recorded.
    static std::string recordedMarkKey(const std::string& walkID);

    std::optional<QueueItem> queueItem(const std::string& entryID);
    std::optional<QueueItem> queueItemLocked(const Lock& held, const std::string& entryID);
    // The content refs of those of the listed entries that are final
    // (verified or not_frozen) and have one, in no particular order; read a
    // batch of ids per statement, the lock held for each batch only.
    std::vector<std::string> finalContentRefs(const std::vector<std::string>& entryIDs);

    // Moves the entry (a grouped commit). Throws CollectorStoreError::unknownEntry
    // or ::invalidTransition (the entry is then unchanged).
    void transition(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                    const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                    const std::string& at);
    // Moves the entry when it exists and the move is allowed (and, with
    // `from`, only from that state); whether it moved. One statement: the
    // row is not read first, so a caller that knows the row pays no read.
    bool moveLocked(const Lock& held, const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                    const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                    const std::string& at, std::optional<EntryState> from = std::nullopt);
    // The same under a lock the caller holds.
    void transitionLocked(const Lock& held, const std::string& entryID, EntryState to,
                          std::optional<NotFrozenReason> reason, const std::optional<std::string>& manifestID,
                          std::optional<std::int64_t> ordinal, const std::string& at);

    // Counts one transport mismatch of the entry and in "counter.transport_mismatch"
    // (a grouped commit); returns the entry's count after it (0 when the entry
    // does not exist).
    std::int64_t noteTransportMismatch(const std::string& entryID);
    std::int64_t noteTransportMismatchLocked(const Lock& held, const std::string& entryID);

    // Entries in those tiers and states, oldest walk first and in recording
    // order within a walk, at most `limit` (a negative limit is no limit).
    std::vector<QueueItem> queue(const std::set<Tier>& tiers, const std::set<EntryState>& states,
                                 std::int64_t limit);

    // Content paths some entry still needs: declared and uploaded entries, and
    // hashed entries of walks that are still open.
    std::vector<std::string> contentRefsInUse();

    // All three tiers, always.
    std::map<Tier, TierBacklog> tierBacklog();
    std::map<Tier, TierBacklog> tierBacklogLocked(const Lock& held);
    // The same of completed walks only: a walk cut short counts none of its
    // entries (all three tiers, always).
    std::map<Tier, TierBacklog> completedWalksBacklog();
    // The items waiting for the firm by the tier of their latest entry: the
    // ledger's items that latestItems counts in a queued state, so that the
    // tiers sum to its waiting items (an item whose entry row is gone, or of
    // a tier text none of the three, counts in T3, as its queue row would
    // decode). A walk not completed counts none of its items. All three tiers, always.
    std::map<Tier, TierBacklog> waitingItemsByTier();
    std::map<Tier, TierBacklog> waitingItemsByTierLocked(const Lock& held);
    // "state" or "state/reason" -> count.
    std::map<std::string, std::int64_t> stateCounts();
    // This computer's items, each once (a provider's stable locator; an
    // export's entries by the export's file and the member's path), by where
    // they stand, from the ledger the store keeps up (a walk's rows join it
    // when the walk completes: one cut short counts none of its items, and
    // changes none of the items it listed): verified for an item
    // whose current content the firm verified or holds (a later walk that
    // lists it unchanged, even one cut short, leaves it so), the queued
    // states while its content is not yet held, not_frozen with the reason
    // of its latest walk. Rows of the same state and reason are summed; the
    // entry of a whole store (a locator with no "/" that ends at a ":", as a
    // kind missing here gives) keeps its locator apart, and an item refused
    // because it is not there (its record's error "ENOENT") is told apart
    // too. Items a later walk of their kind no longer listed are not here
    // (see forgetItemsNotListedBy); pruned rows leave the ledger as it was.
    struct LatestItems {
        EntryState state = EntryState::hashed;
        std::optional<NotFrozenReason> reason;
        std::optional<std::string> wholeStore;
        bool notFound = false;
        std::int64_t count = 0;
        std::int64_t bytes = 0;  // the sum of their sizes
        bool operator==(const LatestItems&) const = default;
    };
    std::vector<LatestItems> latestItems();
    // The items held back now for `reason` (not whole stores): how many, and
    // the locators of up to `namedAtMost`, the latest walk's first.
    struct HeldBackItems {
        std::int64_t count = 0;
        std::vector<std::string> names;
        bool operator==(const HeldBackItems&) const = default;
    };
    HeldBackItems itemsHeldBack(NotFrozenReason reason, std::size_t namedAtMost);
    // After a completed walk of the whole scope, the items it did not list:
    // each keeps its row, marked with the reason the walk itself recorded
    // (never a look at the disk after the walk): its store, folder or list
    // could not be read (noteUnlisted, a refused folder), outside the
    // walk's folders, excludes, kinds or dates (its recorded reach, an item
    // met but left out), else not found by it. None is said deleted, moved
    // or gone: a walk sees what is there, never what left. Such items leave
    // the counts of this computer's items; those the firm holds are counted
    // apart (itemsNotSeenByLastPass). A refusal or a place not found that
    // the walk no longer lists (it says nothing of content) leaves quietly
    // once the walk listed its kind, and stands as it was otherwise.
    // Returns how many items the walk did not list.
    std::int64_t forgetItemsNotListedBy(const std::string& walkID);
    // What a source of the walk could not list; kept with the source's rows
    // (a source begun again forgets what it said before). Gives only the
    // reason of items not seen.
    void noteUnlisted(const std::string& walkID, const std::string& sourceName,
                      const std::vector<UnlistedItems>& unlisted);
    // Whether this computer's items hold one of the provider whose locator
    // begins with the prefix.
    bool holdsItemsUnder(const UnlistedItems& items);
    // The places a source read whole in the walk and the items it met there
    // but did not list (see SourceOutput::readWhole, seenNotListed).
    void noteReadWhole(const std::string& walkID, const std::string& sourceName, const std::vector<std::string>& places,
                       const std::vector<SeenItem>& seenNotListed = {});
    // What the walk can list (recorded by beginWalk); none when it was not recorded.
    std::optional<WalkReach> walkReach(const std::string& walkID);
    // Why the last pass did not list an item the firm holds, as the walk recorded it.
    enum class NotSeenReason {
        unreadable,    // its store, folder or list could not be read (the walk named it)
        outsideScope,  // outside the walk's folders, excludes, kinds or dates now
        notFound,      // not found by the last walk
    };
    static std::string_view notSeenText(NotSeenReason reason);
    static std::optional<NotSeenReason> notSeenReasonFromText(std::string_view text);
    // The items the firm holds that the last completed pass of the whole
    // scope did not list, by reason, each once; and the stores, folders or
    // lists that could not be read (their locators, at most a few, sorted).
    struct NotSeenItems {
        std::int64_t count = 0;
        std::map<NotSeenReason, std::int64_t> reasons;
        std::vector<std::string> unreadablePlaces;
        bool operator==(const NotSeenItems&) const = default;
    };
    static constexpr std::size_t unreadablePlacesNamedAtMost = 5;
    NotSeenItems itemsNotSeenByLastPass();
    // All three tiers, always.
    std::map<Tier, TierStatus> tierStatus();
    std::int64_t entryCount();
    std::int64_t entryCountLocked(const Lock& held);

    // ---- Walks -------------------------------------------------------------
    // Inserts the walk; an existing walk id fails with SQLiteError code 19.
    // A walk of the whole scope (no plan of its own) is marked so with it,
    // so that a pass of the whole scope of any kind may resume it; its reach,
    // when given, is recorded in the same transaction, so that no walk is
    // ever left without the reach it was begun with.
    void beginWalk(const std::string& walkID, const std::string& kind, const std::optional<std::string>& commandID,
                   const std::string& startedAt, bool wholeScope = false,
                   const std::optional<WalkReach>& reach = std::nullopt);
    // A walk not completed begun again under another reach: what its sources
    // recorded goes, so that nothing the reach leaves out is ever sent with
    // it, and each source is walked anew. False when the walk is completed
    // (then nothing changes).
    bool restartWalk(const std::string& walkID, const WalkReach& reach);
    // The walk begun last of the open ones and the last completed one (not
    // walks an enrollment closed).
    std::optional<WalkRecord> newestWalk();
    // The most recently started walk that is not completed.
    std::optional<WalkRecord> openWalk();
    std::optional<WalkRecord> openWalkLocked(const Lock& held);
    // The most recently started walk of the whole scope that is not
    // completed: one begun as such, or of kind "full" (a pass of that kind
    // walks the whole scope, also one begun before walks were so marked).
    std::optional<WalkRecord> openWholeScopeWalk();
    // Whether the walk was begun as of the whole scope.
    bool isWholeScopeWalk(const WalkRecord& walk);
    std::optional<WalkRecord> walk(const std::string& walkID);
    std::optional<WalkRecord> walkLocked(const Lock& held, const std::string& walkID);
    // Marks the walk completed and records it as the last completed walk.
    void completeWalk(const std::string& walkID, const std::string& completedAt);
    void completeWalkLocked(const Lock& held, const std::string& walkID, const std::string& completedAt);
    // The walk's entries in recording order; rows that do not decode are skipped.
    std::vector<ManifestEntry> walkEntries(const std::string& walkID);
    // One row of a walk read back in batches: its recording number and the
    // entry (none for a row that does not decode).
    struct WalkEntryRow {
        std::int64_t seq = 0;
        std::optional<ManifestEntry> entry;
        EntryState state = EntryState::hashed;
        std::optional<NotFrozenReason> reason;
    };
    // Up to `limit` rows of the walk after recording number `afterSeq` (-1:
    // from the first), in recording order: a walk is read back a batch at a
    // time, never whole.
    std::vector<WalkEntryRow> walkEntriesAfter(const std::string& walkID, std::int64_t afterSeq, std::size_t limit);
    // The same rows for the items held back now, each by its latest entry
    // (the ledger, whatever walk listed it last): up to `limit` after the
    // ledger's row `afterRow` (-1: from the first), in the order the items
    // were first listed; `seq` is the ledger's row. Items whose entry row was
    // pruned are left out.
    std::vector<WalkEntryRow> heldBackEntriesAfter(std::int64_t afterRow, std::size_t limit);
    // The walk's entries numbered `firstSeq` to `lastSeq`, in recording
    // order; rows that do not decode are skipped.
    std::vector<ManifestEntry> walkEntriesBetween(const std::string& walkID, std::int64_t firstSeq,
                                                  std::int64_t lastSeq);
    // Rows the walk holds.
    std::int64_t walkEntryCount(const std::string& walkID);
    std::optional<ManifestEntry> entry(const std::string& entryID);
    std::optional<ManifestEntry> entryLocked(const Lock& held, const std::string& entryID);
    void linkWalkToAction(const std::string& walkID, const std::string& commandID);
    std::optional<std::string> walkForAction(const std::string& commandID);
    std::optional<std::string> actionForWalk(const std::string& walkID);

    // ---- Manifest parts and freezes ------------------------------------------
    // Records the part, replacing an earlier record of the same walk and part.
    void recordWalkPart(const std::string& walkID, std::int64_t part, std::int64_t ofParts,
                        const std::string& manifestID, const std::optional<std::string>& commandID);
    // The same with the count part + 1 when this is the last part, else 0.
    void recordWalkPartMarkingLast(const std::string& walkID, std::int64_t part, bool isLast,
                                   const std::string& manifestID, const std::optional<std::string>& commandID);
    // The lowest part of the walk without a walk_parts row: the first part
    // the server has not taken with its dispositions applied.
    std::int64_t firstUnsentPart(const std::string& walkID);
    // Completed walks (not live-query freezes) with no freeze request and
    // fewer recorded parts than they were split into, or none; oldest first.
    // A walk set aside is listed only while a part of it waits for its answer.
    std::vector<std::string> walksWithUnsentParts();
    // Sets aside the completed walks not yet frozen with parts not yet sent
    // or entries still to upload (only `walkID` when given): they were listed
    // under a scope the firm has replaced, so what they have not sent is never
    // sent (their queued entries are held back as not sent, and never
    // frozen); the next walk lists anew what the scope in force takes in. A
    // part sent without a recorded answer is still asked again, so the chain
    // goes on from what the server holds.
    void setAsideUnsentWalks(const std::optional<std::string>& walkID = std::nullopt);
    bool walkSetAside(const std::string& walkID);
    bool freezeRequested(const std::string& walkID);
    // When the walk's freeze was asked (the end of its pass); none before.
    std::optional<std::string> freezeRequestedAt(const std::string& walkID);
    // Completed walks (not live-query freezes) with no freeze requested yet.
    std::int64_t walksNotFrozenCount();
    // Walks whose freeze may be requested now, by their first surviving part.
    std::vector<std::string> walksReadyToFreeze();
    // Records the request once; a later one changes nothing.
    void requestFreeze(const std::string& walkID, const std::string& requestedAt);
    WalkManifestRows walkManifestRows(const std::string& walkID);
    WalkManifestRows walkManifestRowsLocked(const Lock& held, const std::string& walkID);
    // The same read back a batch at a time, so that a walk of a million items
    // is never held whole: the manifest ids and first command id, ...
    struct WalkParts {
        std::vector<std::string> manifestIDs;
        std::optional<std::string> commandID;
    };
    WalkParts walkParts(const std::string& walkID);
    // ... up to `limit` declared entries after recording number `afterSeq`
    // (-1: from the first) in recording order, with their outcomes, ...
    struct WalkMemberRow {
        std::int64_t seq;
        ManifestEntry entry;
        FreezePlan::Outcome outcome;
    };
    std::vector<WalkMemberRow> walkManifestRowsAfter(const std::string& walkID, std::int64_t afterSeq,
                                                     std::size_t limit);
    // ... and the member line ("entry id:sha256") of each verified entry
    // observed present, in ascending byte order, handed to `each` one at a
    // time while the store stays locked (`each` must not use the store).
    void eachVerifiedMemberLine(const std::string& walkID, const std::function<void(std::string_view)>& each);

    // A manifest part about to be sent, kept until the server's acceptance is
    // recorded: a run that stopped with the part in flight (or right after it
    // was taken) sends these very bytes again under the same Idempotency-Key,
    // so the server replays its acceptance instead of seeing a second part.
    struct PendingPart {
        std::string walkID;
        std::int64_t part = 0;
        std::int64_t ofParts = 1;
        std::int64_t sequence = 0;
        std::string manifestID;
        std::string idempotencyKey;
        std::string signedText;  // canonical bytes of the signed envelope
        std::optional<std::string> commandID;
        bool operator==(const PendingPart&) const = default;
    };
    // Replaces the walk's pending part.
    void storePendingPart(const PendingPart& part);
    // The same with the text given in pieces (part.signedText is not read),
    // written into the row a piece at a time: never joined in memory, and
    // never copied whole by SQLite. One transaction.
    void storePendingPart(const PendingPart& part, const std::vector<std::string_view>& text);
    std::optional<PendingPart> pendingPart(const std::string& walkID);
    // An absent part is no error.
    void dropPendingPart(const std::string& walkID);

    // Everything an accepted part settles. Entries are listed in the part's
    // order (the position is the ordinal); the three disposition lists hold
    // ordinals.
    struct PartAcceptance {
        std::string walkID;
        std::int64_t part = 0;
        std::int64_t ofParts = 1;
        std::string manifestID;
        std::optional<std::string> commandID;
        std::int64_t sequence = 0;
        std::string digest;
        std::vector<std::string> entryIDs;
        std::vector<std::int64_t> held, outOfScope, notTransferable;
        std::string at;
    };
    // In one transaction: the chain head (meta "manifest_sequence" and
    // "manifest_previous_digest"), the hashed entries moved to declared with
    // the manifest id and their ordinal, held entries verified, out-of-scope
    // and not-transferable entries not frozen, the walk_parts row, and the
    // pending part removed. An entry that cannot make its move is left as it
    // is; any failure of the database throws and nothing of it stays.
    void recordPartAcceptance(const PartAcceptance& acceptance);

    // A signed freeze request and its Idempotency-Key, kept until its answer
    // settles it, so a request made again after a stop sends the same bytes.
    struct PendingFreeze {
        std::string walkID;
        std::string idempotencyKey;
        std::string signedText;
        bool operator==(const PendingFreeze&) const = default;
    };
    void storePendingFreeze(const PendingFreeze& freeze);
    std::optional<PendingFreeze> pendingFreeze(const std::string& walkID);
    void dropPendingFreeze(const std::string& walkID);

    // Deletes the entry rows of walks whose freeze was requested, except those
    // still in the transfer queue (declared or uploaded); their counts by
    // tier, state and reason are kept in "pruned_entries", so status and the
    // heartbeat count them as before. One transaction; returns the rows deleted.
    std::int64_t pruneFrozenWalks();

    // ---- Command acknowledgements ------------------------------------------
    // Stores it unless the command has one already (the first stays).
    void recordAck(const CommandAck& ack);
    void recordAckLocked(const Lock& held, const CommandAck& ack);
    std::optional<CommandAck> ack(const std::string& commandID);
    std::optional<CommandAck> ackLocked(const Lock& held, const std::string& commandID);
    // Not yet carried by a heartbeat, oldest first.
    std::vector<CommandAck> unsentAcks();
    // One statement per id, in order; the first failure is thrown.
    void markAckSent(const std::vector<std::string>& commandIDs);
    void markAckSentLocked(const Lock& held, const std::vector<std::string>& commandIDs);

    // ---- Pending actions -----------------------------------------------------
    // Stores the action unless the command has one already; parameters are
    // kept as canonical JSON text, or NULL.
    void enqueueAction(const std::string& commandID, const std::string& type,
                       const std::optional<JSONValue>& params, const std::string& receivedAt);
    void enqueueActionLocked(const Lock& held, const std::string& commandID, const std::string& type,
                             const std::optional<JSONValue>& params, const std::string& receivedAt);
    // In order of receipt; parameters that do not parse strictly read as none.
    std::vector<PendingAction> pendingActions();
    // An absent action is no error.
    void removeAction(const std::string& commandID);

    // ==== Enrollment record and accepted scope (CollectorStoreEnrollment.cpp) ====
    // Meta keys of the device and its server, named where other code still reads them.
    static constexpr const char* enrolledDeviceKey = "enrolled_device";
    static constexpr const char* enrolledServerKey = "collector_server";
    // What an enrollment's answer leaves in the queue: the device it named,
    // the server it went to, and what that server gave the device to work by.
    struct Enrollment {
        std::string deviceID;
        std::string serverURL;  // the collector server's base URL
        CollectorLimits limits;
        Holding holding;
        std::optional<std::vector<ServerKey>> serverKeys;  // none: the answer carried none
        // The secret store the identity is about to be saved in ("keyring" or
        // "file"), recorded before it is: none where the store has no places.
        std::optional<std::string> identityPlace;
        bool operator==(const Enrollment&) const = default;
    };
    // Stores a new device's record in one durable transaction. What belonged
    // to the device before it goes: its accepted scope (digest and folders),
    // its chain head and server-given flags, upload sessions, pending parts,
    // freezes and actions, unsent acknowledgements; its open walks are closed
    // and settled, their queued entries withheld as transfer_failed. Throws
    // SQLiteError; then nothing of it stays.
    void recordEnrollment(const Enrollment& enrollment, const std::string& at);
    // The parts of the record; none when absent or when the stored text does
    // not decode. Throw SQLiteError when the queue cannot be read.
    std::optional<CollectorLimits> enrolledLimits();
    std::optional<Holding> enrolledHolding();
    std::optional<std::vector<ServerKey>> enrolledServerKeys();
    std::optional<std::string> enrolledDevice();
    std::optional<std::string> enrolledServer();
    // Whether the record is complete for this device: limits and holding
    // decode, and it names this device (a record from before devices were
    // named counts as this device's). Throws SQLiteError.
    bool enrollmentComplete(const std::string& deviceID);
    // Marks the enrolled device's identity as saved (its credential, the
    // enrollment's last step, was written). A record with this mark and no
    // credential has lost its credential, unlike an enrollment cut short.
    // `place` names the secret store that keeps it ("keyring" or "file"),
    // none where the store has no such places. Both in one durable
    // transaction; throws SQLiteError.
    void recordIdentitySaved(const std::string& deviceID, const std::optional<std::string>& place = std::nullopt);
    // Whether the mark names the device the record names. Throws SQLiteError.
    bool identitySavedForEnrolledDevice();
    // The place recorded for the enrolled device's identity: with its mark,
    // or with its record before the identity was saved (a process ended
    // between the credential and the mark leaves only that); none without
    // either. Throws SQLiteError.
    std::optional<std::string> identityPlace();
    // The state folder's own mark, which keys its keyring items wherever the
    // folder lies; `candidate` (random) is recorded, durably and once, when
    // the queue has none yet, and a second process gets the first one's.
    // Throws SQLiteError.
    std::string folderMark(const std::string& candidate);
    // The mark when the queue has one; never writes. Throws SQLiteError.
    std::optional<std::string> recordedFolderMark();

    // The digest of the scope the custodian last accepted on this device.
    std::optional<std::string> acceptedScopeDigest();
    // None forgets the acceptance (with its folders); a scope that waited
    // with this digest waits no more.
    void setAcceptedScopeDigest(const std::optional<std::string>& digest);
    // The folders of the accepted scope as the scope names them.
    std::vector<std::string> acceptedScopeRoots();
    // The digest and the scope's folders, in one durable transaction; a scope
    // that waited with this digest waits no more.
    void recordScopeAcceptance(const std::string& digest, const std::vector<std::string>& roots);
    // The firm's scope that waits for the custodian's acceptance, recorded by
    // whichever program met it; none when none waits or the record does not
    // decode. Each write is one durable transaction.
    void recordScopeAwaiting(const ScopeAwaiting& awaiting);
    std::optional<ScopeAwaiting> scopeAwaiting();
    // The version of a digest once recorded waiting; none when never met or
    // the record does not decode.
    std::optional<std::int64_t> scopeVersionOf(const std::string& digest);
    void clearScopeAwaiting();
    // The custodian declined the scope that waits with this digest, at `at`
    // (RFC 3339); false (and nothing written) when another one or none
    // waits. Kept until that scope waits no more or another replaces it.
    bool recordScopeDeclined(const std::string& digest, const std::string& at);
    std::optional<std::string> scopeDeclinedAt();
    // ==== end of enrollment record and accepted scope ====

private:
    // Tests reach the raw rows through this one door (to lay down an earlier
    // version's or a damaged value); it is defined with the tests' helpers.
    friend struct StoreTestAccess;

    // The connection and the raw `meta` table are the store's own: every
    // fact kept there has a typed method above, its key spelled once.
    SQLiteDatabase& db() noexcept { return *db_; }
    const std::shared_ptr<SQLiteDatabase>& database() const noexcept { return db_; }
    std::optional<std::string> metaValue(const std::string& key);
    // With a value, stores it (replacing); with none, deletes the key.
    void setMeta(const std::string& key, const std::optional<std::string>& value);
    std::optional<std::string> metaValueLocked(const Lock& held, const std::string& key);
    void setMetaLocked(const Lock& held, const std::string& key, const std::optional<std::string>& value);

    void checkHeld(const Lock& held) const;
    // Brings a file of an earlier schema to this one, in one transaction.
    // `said`: whether `moving` was called already in this opening.
    void migrate(const std::function<void()>& moving, bool& said);
    // Runs `write` until it is not refused as busy by a move under way in
    // another process (the `schema_move` row set), calling `moving` once
    // while it waits; any other failure is thrown.
    void untilMoved(const std::function<void()>& write, const std::function<void()>& moving, bool& said);
    bool readFlag(const char* key);
    void writeFlag(const char* key, bool on);
    std::optional<std::string> readMeta(const std::string& key);
    void writeMeta(const std::string& key, const std::optional<std::string>& value);
    // Within a transaction: the waiting scope goes when it is this one.
    void clearScopeAwaitingAccepted(const std::string& digest);
    std::optional<QueueItem> readQueueItem(const std::string& entryID);
    // A row of the queue's columns (the entries' part of transferStart's too).
    static QueueItem queueItemFromRow(SQLiteRow&& row);
    std::optional<WalkRecord> readWalk(const std::string& sql, const std::vector<SQLiteValue>& params);
    bool moveEntry(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                   const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                   const std::string& at, std::optional<EntryState> from);
    // Runs `body` in one grouped transaction under the held lock; rolls back
    // and rethrows on failure.
    void grouped(const Lock& held, const std::function<void()>& body);
    void writeTransition(const std::string& entryID, EntryState to, std::optional<NotFrozenReason> reason,
                         const std::optional<std::string>& manifestID, std::optional<std::int64_t> ordinal,
                         const std::string& at);
    void insertUnlisted(const std::string& walkID, const std::string& sourceName,
                        const std::vector<UnlistedItems>& unlisted);
    void insertReadWhole(const std::string& walkID, const std::string& sourceName,
                         const std::vector<std::string>& places, const std::vector<SeenItem>& seenNotListed);
    void insertPlaces(const std::map<std::string, std::string>& places);
    // Adds the ledger's columns a queue of an earlier release lacks.
    void addItemColumns();
    std::optional<WalkReach> readWalkReach(const std::string& walkID);
    // Within a transaction under the held lock.
    void writeWalkReach(const std::string& walkID, const WalkReach& reach);
    void recordSourceBody(const std::string& walkID, const std::string& sourceName, const SourceOutput& output,
                          const std::string& updatedAt);
    // The walk's done sources; throws unknownEntry for a walk that does not exist.
    std::vector<std::string> sourcesDone(const std::string& walkID);
    // Drops rows past the last finished source (left by a recording cut
    // short); sets the mark where there is none yet.
    std::int64_t dropUnfinishedRows(const std::string& walkID);
    void insertEntries(const std::string& walkID, const std::vector<ManifestEntry>& entries,
                       const std::map<std::string, std::string>& contentRefs, const std::string& updatedAt);
    void markSourceDone(const std::string& walkID, std::vector<std::string> done, const std::string& sourceName);
    // The ledger's workers (CollectorStoreItems.cpp), under the lock.
    std::int64_t walkRank(const std::string& walkID);
    // The item an entry lists: its provider and stable locator; an export by
    // the file it was read from (`exportFile`), a member by its export's key
    // and its path inside it.
    std::string itemKey(const ManifestEntry& entry, const std::optional<std::string>& exportFile);
    // An entry row's listing of its item; a verified row also says what the
    // firm holds of it (`storedSHA256`, the row's digest).
    void recordItem(const std::string& key, const ManifestEntry& entry, std::int64_t walkRank, EntryState state,
                    std::optional<NotFrozenReason> reason, const std::optional<std::string>& storedSHA256,
                    const std::optional<std::string>& place = std::nullopt);
    // The completed walk's rows into the ledger (its latest listing of each
    // item); a row that does not decode is left out and counted.
    void applyWalkToLedger(const std::string& walkID);
    // Adds to the count of rows left out of the ledger (meta counter).
    void noteLedgerRowsUnread(std::int64_t rows);
    // Fills the ledger from every row kept (the move to version 3); a row
    // that does not decode is left out and counted.
    void fillItemLedger();

    std::mutex lock_;
    std::shared_ptr<SQLiteDatabase> db_;
    std::string path_;
    std::int64_t ledgerRowsUnread_ = 0;
};

}  // namespace orvo
