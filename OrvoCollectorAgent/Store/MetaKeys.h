#pragma once

// The names of the store's `meta` rows, each spelled here once. Code outside
// the store reads and writes these facts through CollectorStore's typed
// methods; the names are public only so that tests can lay down a value of
// an earlier version, or a damaged one, and so that older constants
// elsewhere can alias them.
namespace orvo::MetaKeys {

// The schema of the file (an integer; a newer one is refused).
inline constexpr const char* schemaVersion = "schema_version";
// The last walk (its rank) of the release that located mbox messages by
// their offsets in the file: the last before the first walk this release
// begins ("0" for a queue it made). Its items are taken over by their
// content.
inline constexpr const char* offsetKeyedThroughWalk = "mail_offset_keys_through_walk";
// Set, in a commit of its own, while a process moves the file to the current
// schema; the move's own commit removes it. Another process that finds the
// file busy and this set waits for the move rather than failing.
inline constexpr const char* schemaMove = "schema_move";

// The manifest chain's head: the sequence and digest of the last part the
// server accepted (written with the acceptance, in one transaction).
inline constexpr const char* manifestSequence = "manifest_sequence";
inline constexpr const char* manifestPreviousDigest = "manifest_previous_digest";

// The last completed walk.
inline constexpr const char* lastWalkID = "last_walk_id";
inline constexpr const char* lastWalkCompletedAt = "last_walk_completed_at";
// The kinds the accepted scope names that the last pass was not told to
// collect (its sources left them out), raw names joined by ",".
inline constexpr const char* kindsNotCollected = "pass.kinds_not_collected";
// The kinds whose store the walk that ended last did not find: its id, a line
// feed, and raw names joined by "," (read by status instead of every entry).
inline constexpr const char* walkKindsNotFound = "walk.kinds_not_found";
// Prefixes of the links between a walk and the command that asked for it,
// and of a walk's recording mark while a source is recorded piecemeal.
inline constexpr const char* actionWalkPrefix = "action_walk.";
inline constexpr const char* walkActionPrefix = "walk_action.";
inline constexpr const char* walkRecordedSeqPrefix = "walk_recorded_seq.";
// Prefix of the mark of an open walk begun over the whole scope (no plan of its own).
inline constexpr const char* walkWholeScopePrefix = "walk_whole_scope.";
// Prefix of the mark of a completed walk listed under a scope the firm has
// since replaced: its parts not yet sent are never sent.
inline constexpr const char* walkSetAsidePrefix = "walk_set_aside.";

// Counters ("counter." + name).
inline constexpr const char* counterPrefix = "counter.";
inline constexpr const char* transportMismatchCounter = "transport_mismatch";
inline constexpr const char* outOfScopeDiscrepancyCounter = "out_of_scope_discrepancy";
inline constexpr const char* sleepsCounter = "sleeps";
// Rows the move to queue schema 3 left out of the ledger because they do not decode.
inline constexpr const char* ledgerRowsUnreadCounter = "ledger_rows_unread";

// The holds on collection ("1" set, anything else not), the firm's reason,
// the portal's pause id, the custodian state the server is known to have and
// the signed custodian change it has not acknowledged yet.
inline constexpr const char* custodianPaused = "custodian_paused";
inline constexpr const char* firmPaused = "firm_paused";
inline constexpr const char* firmPauseReason = "firm_pause_reason";
inline constexpr const char* revoked = "revoked";
inline constexpr const char* portalPaused = "portal_paused";
inline constexpr const char* portalPauseID = "portal_pause_id";
inline constexpr const char* reportedCustodianPaused = "reported_custodian_paused";
inline constexpr const char* pendingStateChange = "pending_state_change";

// The transfer policy the server last set (canonical JSON).
inline constexpr const char* policy = "policy";
// Seconds the server's clock runs ahead of this computer's.
inline constexpr const char* serverClockOffset = "server_clock_offset_s";

// The machine's last sleep and wake (RFC 3339).
inline constexpr const char* sleptAt = "power.slept_at";
inline constexpr const char* wokeAt = "power.woke_at";

// The file-event journal: the last event seen, the folders to walk again
// (JSON array of paths) and whether the whole scope is to be walked again.
inline constexpr const char* fileEventsLastEventID = "fsevents.last_event_id";
inline constexpr const char* fileEventsPending = "fsevents.pending";
inline constexpr const char* fileEventsFull = "fsevents.full";

// The device whose identity its enrollment saved in full, and the secret
// store's place that keeps it ("keyring" or "file"), written together as the
// enrollment's last step.
inline constexpr const char* identitySaved = "identity_saved";
inline constexpr const char* identityPlace = "identity_place";
// The state folder's own mark (random, written once): its keyring items
// carry it, so they follow the folder wherever it is moved or mounted.
inline constexpr const char* folderMark = "folder_mark";

// The scope the firm published that waits for the custodian's acceptance:
// its version (an integer) and digest, written and cleared together.
inline constexpr const char* scopeAwaitingVersion = "scope_awaiting.version";
inline constexpr const char* scopeAwaitingDigest = "scope_awaiting.digest";
// When the custodian declined the scope that waits (RFC 3339); it goes with
// the waiting record and when another scope replaces it.
inline constexpr const char* scopeAwaitingDeclined = "scope_awaiting.declined_at";
// The version of each scope digest met waiting, by this prefix and the
// digest: an acceptance of a replaced scope's digest names its version.
inline constexpr const char* scopeVersionOfPrefix = "scope_version_of.";
// Why the last start of the background agent failed, in words for a person;
// cleared when an agent starts.
inline constexpr const char* agentStartFailure = "agent.start_failure";
// When the firm's server refused this queue's chain for another copy's (the
// state folder copied, both signing as one device): this copy collects no more.
inline constexpr const char* chainTakenElsewhere = "chain.taken_elsewhere";

// The key of the last live-search hit the firm asked to send first.
inline constexpr const char* livePrioritised = "live.prioritised";

// Upload sessions as the version before the upload_sessions table kept them
// (StoredUpload JSON, and the tus location beside it); moved to the table
// when such a file is opened.
inline constexpr const char* legacyUploadSessionPrefix = "upload_session.";
inline constexpr const char* legacyUploadLocationPrefix = "upload.";

}  // namespace orvo::MetaKeys
