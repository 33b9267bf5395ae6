// Sending one queued entry: verdicts, withheld reasons, transient failures that
// keep the entry queued, transport mismatches and the tus location kept for a
// resumed upload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using Outcome = FreezePlan::Outcome;
using Reason = WithheldEntry::Reason;
using S = EntryState;

// Each test declares manifest entries into the fixture's queue store and scripts the fixture's
// channel with ChannelSteps. It then calls EntryTransfer::send with a manifest id and ordinal and
// checks the Outcome returned, the entry's queue row (state, reason, mismatch count) and what the
// channel was asked (call count, byte count, resume location, stored upload). A step's opens flag
// decides whether the row has already moved to uploaded when its answer arrives, so the same
// transient error leaves the row declared or uploaded. A stored upload session links successive
// sends until a verified or held outcome removes it. declaredContent is 32 bytes long.
const std::string declaredContent = "the declared content of the file";
// Digest of the 32 declared bytes, used both as the entries' declared sha256 and as the digest a
// verified answer echoes back, so a match is what lets a send end as verified.
const std::string declaredContentSha = StreamingHasher::oneShot(declaredContent);

// Builds a channel answer that throws a copy of the given error when the channel reaches its
// answer. Taking any type lets a step throw library errors and a plain std::runtime_error alike.
template <class E>
std::function<CompleteResponse()> fails(E error) {
    return [error]() -> CompleteResponse { throw error; };
}

// One row of the verdict table: a label for the trace, the single channel step scripted for the
// send, and the Outcome, row state and not-frozen reason expected afterwards (no reason for
// verified, held or still-queued rows).
struct VerdictCase {
    const char* name;
    ChannelStep step;
    Outcome outcome;
    S state;
    std::optional<NotFrozenReason> reason;
};

// Gives the tests a name of their own over the shared TransferFixture; everything they use (store,
// channel, transfer, home, declare, row) comes from the fixture.
class EntryTransferTest : public TransferFixture {};

TEST_F(EntryTransferTest, ServerVerdictsAndFailuresEndAsTheTableSays) {
    // Held codes settle as verified rows whether they come at begin or at completion. Transient
    // errors (503, 429, 408, 502, connection lost, could not connect, timeout, cancellation) leave
    // the entry queued, as declared when the step did not open and as uploaded when it did. A TLS
    // failure is a transport error yet counts as transfer_failed.
    const std::vector<VerdictCase> cases = {
        {"verified with the declared digest", {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}, Outcome::verified(),
         S::verified, std::nullopt},
        {"verified without a digest", {true, {}, {}, answers(verifiedAnswer(std::nullopt))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"verified with another digest", {true, {}, {}, answers(verifiedAnswer(std::string(64, 'b')))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"not verified", {true, {}, {}, answers({"received", declaredContentSha, std::nullopt})},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"file changed while sent", {true, {}, {}, fails(TransferError::sourceChanged())},
         Outcome::withheld(Reason::unstable), S::notFrozen, NotFrozenReason::unstable},
        {"refused 403", {false, {}, {}, fails(CollectorClientError::server(403, "forbidden"))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        // The server holds the content already: settled as held, never failed.
        {"upload not needed at begin", {false, {}, {}, fails(CollectorClientError::server(409, "upload_not_needed"))},
         Outcome::held(), S::verified, std::nullopt},
        {"upload not needed at completion", {true, {}, {}, fails(CollectorClientError::server(409, "upload_not_needed"))},
         Outcome::held(), S::verified, std::nullopt},
        {"already verified", {false, {}, {}, fails(CollectorClientError::server(409, "already_verified"))},
         Outcome::held(), S::verified, std::nullopt},
        {"not needed at begin", {false, {}, {}, fails(CollectorClientError::server(409, "not_needed"))},
         Outcome::held(), S::verified, std::nullopt},
        {"not needed at completion", {true, {}, {}, fails(CollectorClientError::server(409, "not_needed"))},
         Outcome::held(), S::verified, std::nullopt},
        {"409 of another kind", {true, {}, {}, fails(CollectorClientError::server(409, "conflict"))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"upload endpoint 404", {true, {}, {}, fails(TransferError::http(404))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"malformed answer", {true, {}, {}, fails(CollectorClientError::malformedResponse())},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {"some other error", {true, {}, {}, fails(std::runtime_error("boom"))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        // Transient: the entry stays queued for a later drain.
        {"503 before opening", {false, {}, {}, fails(CollectorClientError::server(503, std::nullopt))},
         Outcome::notCounted(), S::declared, std::nullopt},
        {"429 at completion", {true, {}, {}, fails(CollectorClientError::server(429, "rate_limited"))},
         Outcome::notCounted(), S::uploaded, std::nullopt},
        {"408 from the upload endpoint", {true, {}, {}, fails(TransferError::http(408))}, Outcome::notCounted(),
         S::uploaded, std::nullopt},
        {"502 from the upload endpoint", {true, {}, {}, fails(TransferError::http(502))}, Outcome::notCounted(),
         S::uploaded, std::nullopt},
        {"connection cut",
         {true, {}, {}, fails(HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"))},
         Outcome::notCounted(), S::uploaded, std::nullopt},
        {"no connection",
         {false, {}, {}, fails(HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused"))},
         Outcome::notCounted(), S::declared, std::nullopt},
        {"timed out", {true, {}, {}, fails(HTTPTransportError(HTTPTransportError::Kind::timedOut, "slow"))},
         Outcome::notCounted(), S::uploaded, std::nullopt},
        {"agent stopping", {true, {}, {}, fails(CancelledError())}, Outcome::notCounted(), S::uploaded,
         std::nullopt},
        {"TLS failure", {false, {}, {}, fails(HTTPTransportError(HTTPTransportError::Kind::tls, "tls"))},
         Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
    };
    // A fresh id per case keeps each case's row apart, since every case declares a new entry into
    // the same store.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "e" + std::to_string(n++);
        const ManifestEntry entry = fileEntry(id, declaredContent);
        declare({entry});
        // Clearing earlier calls lets the size check below see only the one call this case makes.
        channel->calls.clear();
        channel->script = {c.step};
        EXPECT_EQ(transfer.send(entry, "m1", 0), c.outcome);
        ASSERT_EQ(channel->calls.size(), 1u);
        EXPECT_EQ(channel->calls[0].manifestID, "m1");
        // The channel is told the declared size, 32 bytes here, not something read back from the
        // server.
        EXPECT_EQ(channel->calls[0].byteCount, static_cast<std::int64_t>(declaredContent.size()));
        const auto item = row(id);
        EXPECT_EQ(item.state, c.state);
        EXPECT_EQ(item.reason, c.reason);
        EXPECT_EQ(item.manifestID, "m1");  // kept through every move
    }
}

TEST_F(EntryTransferTest, EntriesThatCannotBeSentAreWithheldWithoutCallingTheChannel) {
    // Size 0: nothing to send, verified.
    const auto empty = fileEntry("empty", "");
    // Edited after the walk.
    const auto edited = fileEntry("edited", declaredContent);
    // Declared size differs from the file's (same bytes hashed, size lies).
    auto wrongSize = fileEntry("wrong-size", declaredContent);
    // Declares 3 bytes while the file holds 32; the digest still matches, so only the size check
    // can catch it.
    wrongSize.size = 3;
    // No size at all.
    auto noSize = fileEntry("no-size", declaredContent);
    // With no declared size there is nothing to compare the file against, and the entry counts as
    // changed before transfer rather than failed.
    noSize.size.reset();
    // No digest.
    auto noDigest = fileEntry("no-digest", declaredContent);
    // Without a digest the content cannot be checked, so this is withheld as transfer_failed and
    // not as a source change.
    noDigest.sha256.reset();
    // Gone from disk.
    const auto gone = fileEntry("gone", declaredContent);
    // A link swapped in for the walked file is not followed.
    const auto linked = fileEntry("linked", declaredContent);
    // A file written anew since the walk (the same bytes in another file) is
    // not the walked one, under a name its locator escapes too.
    auto escaped = fileEntry("100%41", declaredContent);
    // The locator is turned into its escaped text form, so the file has to be found through the
    // escaped locator rather than the raw name.
    escaped.locator = FileName::locatorText(escaped.locator);
    declare({empty, edited, wrongSize, noSize, noDigest, gone, linked, escaped},
            {{escaped.entryId, (home / "100%41").string()}});
    // The new text is also 32 bytes, so the size agrees and only the content tells the edit apart.
    writeFile(home / "edited", "edited after the walk!!!!!!!!!!!");
    fs::remove(home / "gone");
    writeFile(home / "target", declaredContent);
    fs::remove(home / "linked");
    // The link points at a file with the very same bytes, so the entry is withheld only because
    // the link is not followed.
    fs::create_symlink(home / "target", home / "linked");
    fs::remove(home / "100%41");
    // Same name and same bytes, but a newly written file: the entry is still treated as changed,
    // so more than name and content is compared.
    writeFile(home / "100%41", declaredContent);

    struct Case {
        ManifestEntry entry;
        Outcome outcome;
        S state;
        std::optional<NotFrozenReason> reason;
    };
    const std::vector<Case> cases = {
        {empty, Outcome::held(), S::verified, std::nullopt},
        {edited, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
        {wrongSize, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
        {noSize, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
        {noDigest, Outcome::withheld(Reason::transfer_failed), S::notFrozen, NotFrozenReason::transferFailed},
        {gone, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
        {linked, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
        {escaped, Outcome::withheld(Reason::source_changed_before_transfer), S::notFrozen,
         NotFrozenReason::sourceChangedBeforeTransfer},
    };
    // Each send gets its own ordinal; the checks here depend only on the entry.
    std::int64_t ordinal = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.entryId);
        EXPECT_EQ(transfer.send(c.entry, "m1", ordinal++), c.outcome);
        EXPECT_EQ(row(c.entry.entryId).state, c.state);
        EXPECT_EQ(row(c.entry.entryId).reason, c.reason);
    }
    // None of these eight entries reached the channel: the empty one is verified without sending
    // and the rest are withheld locally.
    EXPECT_TRUE(channel->calls.empty());

    // An entry without a queue row fails, and nothing is written for it.
    const auto stray = fileEntry("stray", declaredContent);
    // send does not create a row for an entry it was never given in the queue; it only reports
    // transfer_failed.
    EXPECT_EQ(transfer.send(stray, "m1", 0), Outcome::withheld(Reason::transfer_failed));
    EXPECT_FALSE(store->queueItem("stray"));
    EXPECT_TRUE(channel->calls.empty());
}

// digest_mismatch answers for a file that still matches on disk count as transport mismatches. The
// third one in a single send ends the entry instead of sending again.
TEST_F(EntryTransferTest, ThreeTransportMismatchesOfAnUnchangedFileEndAsTransferFailed) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    std::vector<S> statesSeen;
    // Each step records the row's state at answer time, to show whether every attempt opened the
    // upload afresh.
    const auto mismatch = [&] {
        ChannelStep step;
        step.during = [&] { statesSeen.push_back(row("e").state); };
        step.answer = fails(CollectorClientError::server(409, "digest_mismatch"));
        return step;
    };
    channel->script = {mismatch(), mismatch(), mismatch()};
    // The counter is read first so the check below is relative to whatever the fixture left in the
    // store.
    const auto before = store->counter("transport_mismatch");

    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::withheld(Reason::transfer_failed));
    EXPECT_EQ(channel->calls.size(), 3u);
    // Each attempt found the entry put back to declared and opened it again.
    EXPECT_EQ(statesSeen, (std::vector<S>{S::uploaded, S::uploaded, S::uploaded}));
    // The store-wide counter and the row's own count each rise by one per mismatch: 3 here.
    EXPECT_EQ(store->counter("transport_mismatch"), before + 3);
    EXPECT_EQ(row("e").transportMismatches, 3);
    EXPECT_EQ(row("e").state, S::notFrozen);
    EXPECT_EQ(row("e").reason, NotFrozenReason::transferFailed);
}

// One mismatch followed by a good answer ends verified, and the single mismatch stays recorded on
// the row.
TEST_F(EntryTransferTest, ATransportMismatchIsSentAgainAndCanStillBeVerified) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    channel->script = {{true, {}, {}, fails(CollectorClientError::server(409, "digest_mismatch"))},
                       {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::verified());
    EXPECT_EQ(channel->calls.size(), 2u);
    EXPECT_EQ(row("e").transportMismatches, 1);
    EXPECT_EQ(row("e").state, S::verified);
}

// Here the mismatch comes with a changed file, so it is blamed on the source. The entry goes
// unstable and the mismatch counters stay at 0.
TEST_F(EntryTransferTest, ADigestMismatchAfterTheFileChangedIsUnstableAndNotCounted) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    ChannelStep step;
    step.opens = false;  // the change happens between the hash and the server's answer
    step.answer = [&]() -> CompleteResponse {
        // Writes 32 new bytes, so the size still agrees and only the re-hash after the 409 shows
        // the change.
        writeFile(home / "e", "now other bytes entirely, really");
        throw CollectorClientError::server(409, "digest_mismatch");
    };
    channel->script = {step};
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::withheld(Reason::unstable));
    EXPECT_EQ(store->counter("transport_mismatch"), 0);
    EXPECT_EQ(row("e").transportMismatches, 0);
    EXPECT_EQ(row("e").reason, NotFrozenReason::unstable);
}

// Three mismatches already noted is the limit: the entry is withheld as transfer_failed before any
// channel call.
TEST_F(EntryTransferTest, AnEntryWithThreeMismatchesAlreadyIsWithheldWithoutSending) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    for (int i = 0; i < 3; ++i) store->noteTransportMismatch("e");
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::withheld(Reason::transfer_failed));
    EXPECT_TRUE(channel->calls.empty());
    EXPECT_EQ(row("e").reason, NotFrozenReason::transferFailed);
}

// The row is moved to notFrozen before the send. A verified answer afterwards is still returned to
// the caller, but it does not overwrite a final row.
TEST_F(EntryTransferTest, AFinalEntryIsNotMovedBack) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    store->transition("e", S::notFrozen, NotFrozenReason::unstable, std::nullopt, std::nullopt, "t3");
    channel->script = {{true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::verified());
    EXPECT_EQ(row("e").state, S::notFrozen);
    EXPECT_EQ(row("e").reason, NotFrozenReason::unstable);
}

// The server verified the item, then the store refuses the record (a
// trigger standing for a full disk or a damaged file): the failure reaches
// the caller typed, nothing of the record stays, and the entry is still
// queued with its upload session, so the next attempt asks the server again
// and settles it as held.
TEST_F(EntryTransferTest, AnOutcomeTheStoreDoesNotTakeIsATypedErrorAndTheEntryStaysQueued) {
    // A chunk size of 4 splits the 32 bytes into 8 requests, which is what makes the interrupted
    // upload keep its session.
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    channel->chunkSize = 4;
    const std::string location = "http://127.0.0.1:1/uploads/tus/abc";
    // Step 1 opens, reports the location and is cut. Step 2 answers verified while the store
    // refuses it. Step 3 answers already_verified at begin.
    channel->script = {
        {true, location, {}, fails(HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"))},
        {true, {}, {}, answers(verifiedAnswer(declaredContentSha))},
        {false, {}, {}, fails(CollectorClientError::server(409, "already_verified"))}};
    // The cut is transient, so the entry stays queued with the session and location written to the
    // store.
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
    ASSERT_TRUE(store->uploadSession("e"));

    // The trigger aborts only an update that sets state to verified, so other row writes still go
    // through.
    sqliteTool(store->path(), "CREATE TRIGGER refuse BEFORE UPDATE OF state ON entries "
                              "WHEN NEW.state = 'verified' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    try {
        transfer.send(entry, "m1", 0);
        // Reached only if send returned normally although the store refused the verified row.
        ADD_FAILURE() << "a verified item went unrecorded without a word";
    } catch (const EntryNotRecordedError& error) {
        // The error names the entry and carries the outcome that could not be recorded, so the
        // caller knows what the server had decided.
        EXPECT_EQ(error.entryID(), "e");
        EXPECT_EQ(error.outcome(), Outcome::verified());
    }
    EXPECT_EQ(row("e").state, S::uploaded);
    EXPECT_TRUE(store->uploadSession("e"));

    sqliteTool(store->path(), "DROP TRIGGER refuse;");
    // With the trigger gone, the next send gets already_verified at begin and settles the entry as
    // held. The call still carried the location kept from the first attempt.
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::held());
    EXPECT_EQ(channel->calls.back().upload->tusLocation, location);
    EXPECT_EQ(row("e").state, S::verified);
    EXPECT_EQ(store->uploadSession("e"), std::nullopt);
}

// No chunk size is set here, yet the session is kept, so the fixture's channel already splits
// these 32 bytes into several requests.
TEST_F(EntryTransferTest, AnInterruptedUploadResumesFromTheStoredLocationWhichGoesWithTheEntry) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    const std::string location = "http://127.0.0.1:1/tus/abc";
    channel->script = {
        {true, location, {}, fails(HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"))},
        {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};

    // The step opened and then lost its connection, so the row is uploaded and the reported
    // location is stored for the next send.
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
    ASSERT_TRUE(store->uploadSession("e"));
    EXPECT_EQ(store->uploadSession("e")->tusLocation, location);
    EXPECT_EQ(row("e").state, S::uploaded);

    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::verified());
    ASSERT_EQ(channel->calls.size(), 2u);
    // Only the second attempt is given a location to resume from; the first started fresh.
    EXPECT_EQ(channel->calls[0].resumeLocation, std::nullopt);
    EXPECT_EQ(channel->calls[1].resumeLocation, location);
    EXPECT_EQ(store->uploadSession("e"), std::nullopt);
}

// A 503 from the upload endpoint and a lost connection are both transient. The session written at
// the first failure must survive both and a new EntryTransfer opened on the same store file.
TEST_F(EntryTransferTest, TheStoredSessionGoesToEveryLaterAttemptUntilTheEntryLeavesTheQueue) {
    const auto entry = fileEntry("e", declaredContent);
    declare({entry});
    const std::string location = "http://127.0.0.1:1/uploads/tus/abc";
    channel->script = {
        {true, location, {}, fails(TransferError::http(503))},
        {true, {}, {}, fails(HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"))},
        {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
    // A later run: another transfer over the same store file.
    EntryTransfer later{std::make_shared<CollectorStore>(store->path()), channel, nullptr, transfer.now, nullptr};
    EXPECT_EQ(later.send(entry, "m1", 0), Outcome::notCounted());
    EXPECT_EQ(later.send(entry, "m1", 0), Outcome::verified());
    ASSERT_EQ(channel->calls.size(), 3u);
    // The first attempt had nothing stored yet. Every later one carries the same session id and
    // location until verification clears them.
    EXPECT_EQ(channel->calls[0].upload, std::nullopt);
    for (std::size_t i : {1u, 2u}) {
        ASSERT_TRUE(channel->calls[i].upload);
        EXPECT_EQ(channel->calls[i].upload->session.uploadSessionId, "session-of-m1");
        EXPECT_EQ(channel->calls[i].upload->tusLocation, location);
    }
    EXPECT_EQ(store->uploadSession("e"), std::nullopt);
}

// A state folder of the version that kept sessions as JSON in `meta`: the
// session moves into its table when the store opens and the upload goes on
// with it; a location kept without its session (an earlier version still)
// opens nothing, as the upload server admits only the session's signature.
TEST_F(EntryTransferTest, AnUploadSessionKeptTheOldWayIsResumedAfterTheUpgrade) {
    const auto entry = fileEntry("e", declaredContent);
    const auto other = fileEntry("f", declaredContent);
    declare({entry, other});
    // The session record that older stores kept as canonical JSON in meta, rebuilt here to seed
    // the old layout.
    StoredUpload kept{"m1", 0, {}, "http://127.0.0.1:1/uploads/tus/abc", {}};
    kept.session.uploadSessionId = "s-old";
    kept.session.protocol = "tus";
    kept.session.chunkSizeBytes = 4;
    kept.completionKey = "k-1";
    const fs::path file = store->path();
    // Closed first, so the store no longer has the file open while the schema is rewritten under
    // it.
    store->close();
    // Dropping the table and setting schema_version to 1 makes the next open run the upgrade.
    // Entry e gets both a JSON session and a bare location; entry f gets only a bare location.
    sqliteTool(file, "DROP TABLE upload_sessions;"
                     "UPDATE meta SET value = '1' WHERE key = 'schema_version';"
                     "INSERT INTO meta VALUES('upload_session.e', '" + JCS::canonicalString(kept.toJSON()) + "');"
                     "INSERT INTO meta VALUES('upload.e', 'http://127.0.0.1:1/uploads/tus/abc');"
                     "INSERT INTO meta VALUES('upload.f', 'http://127.0.0.1:1/uploads/tus/of-an-earlier-session');");

    // Opening the store here is what moves the meta rows into the session table.
    auto upgraded = std::make_shared<CollectorStore>(file.string());
    EntryTransfer later{upgraded, channel, nullptr, transfer.now, nullptr};
    channel->script = {{true, {}, {}, answers(verifiedAnswer(declaredContentSha))},
                       {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
    EXPECT_EQ(later.send(entry, "m1", 0), Outcome::verified());
    // e's call carries exactly the upgraded session, location included.
    EXPECT_EQ(channel->calls.back().upload, kept);
    EXPECT_EQ(later.send(other, "m1", 0), Outcome::verified());
    // f's bare location has no session to go with it, so f's upload starts fresh.
    EXPECT_EQ(channel->calls.back().upload, std::nullopt);
    EXPECT_EQ(upgraded->uploadSessions(), std::vector<CollectorStore::UploadSessionRow>{});
    // No meta key starting with upload remains, so neither the JSON session nor the bare locations
    // are left behind.
    EXPECT_EQ(sqliteTool(file, "SELECT key FROM meta WHERE key LIKE 'upload%' ORDER BY key;"), "");
}

// Only an upload of several requests leaves something on the server to go on
// from; an upload of one is begun anew after an interruption, so its session
// is never written (and cleared again) in the store.
TEST_F(EntryTransferTest, OnlyAnUploadOfSeveralRequestsKeepsItsSession) {
    struct Case {
        std::int64_t chunkSize;
        bool kept;
    };
    const std::int64_t size = static_cast<std::int64_t>(declaredContent.size());
    // For 32 bytes: 31 gives two requests and 4 gives eight, so both keep the session. 32 and 128
    // each give a single request and keep nothing.
    const Case cases[] = {{size - 1, true}, {4, true}, {size, false}, {size * 4, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunkSize);
        const std::string id = "c" + std::to_string(n++);
        const auto entry = fileEntry(id, declaredContent);
        declare({entry});
        channel->chunkSize = c.chunkSize;
        channel->script = {
            {true, "http://127.0.0.1:1/uploads/tus/" + id, {}, fails(HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"))},
            {true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
        EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
        const auto stored = store->uploadSession(id);
        EXPECT_EQ(stored.has_value(), c.kept);
        // The kept session must also hold the location the cut step reported.
        EXPECT_EQ(stored && stored->tusLocation, c.kept);
        // Either way the next attempt gets the entry verified, resuming only a kept upload.
        EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::verified());
        // The second send resumes only when a session was kept; otherwise it starts a new upload.
        EXPECT_EQ(channel->calls.back().upload.has_value(), c.kept);
        EXPECT_EQ(row(id).state, S::verified);
        EXPECT_EQ(store->uploadSession(id), std::nullopt);
    }
}

// Each unusable stored session is removed before the attempt and not handed to the channel, even
// though that attempt then fails with a transient 503.
TEST_F(EntryTransferTest, AnExpiredOrUnreadableStoredSessionIsDroppedBeforeTheAttempt) {
    struct Case {
        const char* name;
        std::function<CollectorStore::UploadSessionRow(const std::string& id)> stored;
    };
    StoredUpload expired{"m1", 0, {}, "http://127.0.0.1:1/uploads/tus/old", {}};
    expired.session.uploadSessionId = "s1";
    expired.session.protocol = "tus";
    expired.session.chunkSizeBytes = 4;
    // Set just before the fixture's clock, so this session counts as expired.
    expired.session.expiresAt = "2025-12-31T23:59:59Z";  // the clock says 2026-01-01
    StoredUpload fresh = expired;
    // Same session, expiring after the fixture's clock, so it is still usable.
    fresh.session.expiresAt = "2026-01-02T00:00:00Z";
    const std::vector<Case> cases = {
        {"expired", [&](const std::string& id) { return expired.toRow(id); }},
        {"unreadable session", [&](const std::string& id) {
             auto row = fresh.toRow(id);
             // A cut-off JSON document that cannot be parsed as a session.
             row.session = "{\"upload_session_id\":";
             return row;
         }},
        {"parts not a list", [&](const std::string& id) {
             auto row = fresh.toRow(id);
             // A JSON object where a list of sent parts is required.
             row.partsSent = "{}";
             return row;
         }}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "x" + std::to_string(n++);
        const auto entry = fileEntry(id, declaredContent);
        declare({entry});
        store->keepUploadSession(c.stored(id));
        channel->script = {{true, {}, {}, fails(TransferError::http(503))}};
        EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
        // The attempt went out with no stored upload at all, and the store no longer holds one.
        EXPECT_EQ(channel->calls.back().upload, std::nullopt);
        EXPECT_EQ(store->uploadSession(id), std::nullopt);
    }
    // One not yet expired is handed on as stored.
    const auto entry = fileEntry("y", declaredContent);
    declare({entry});
    // A session still valid is passed to the channel unchanged.
    store->keepUploadSession(fresh.toRow("y"));
    channel->script = {{true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};
    EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::verified());
    EXPECT_EQ(channel->calls.back().upload, fresh);
}

// An entry whose locator is not a path gets its bytes through the materialize hook, which writes a
// temporary file. That file is removed after a verified send and after a failed one.
TEST_F(EntryTransferTest, MaterializedContentIsSentFromATemporaryFileThatIsAlwaysRemoved) {
    const fs::path temp = base / "materialized";
    auto photo = storeEntry("p", EntrySpec()
                                     .locator("photokit:ABC")
                                     .size(static_cast<std::int64_t>(declaredContent.size()))
                                     .sha256(declaredContentSha));
    auto changed = photo;
    changed.entryId = "p-changed";
    auto broken = photo;
    broken.entryId = "p-broken";
    declare({photo, changed, broken}, {{"p", "photokit:ABC"}, {"p-changed", "photokit:C"}, {"p-broken", "photokit:B"}});

    std::vector<std::string> asked;
    // Records which entries were materialized. A changed source and any other error are reported
    // by throwing, and content goes to the same temporary path each time.
    transfer.materialize = [&](const ManifestEntry& e) -> std::string {
        asked.push_back(e.entryId);
        if (e.entryId == "p-changed") throw MaterializeChangedError();
        if (e.entryId == "p-broken") throw std::runtime_error("library unavailable");
        writeFile(temp, declaredContent);
        return temp.string();
    };
    channel->script = {{true, {}, {}, answers(verifiedAnswer(declaredContentSha))}};

    EXPECT_EQ(transfer.send(photo, "m1", 0), Outcome::verified());
    EXPECT_FALSE(fs::exists(temp));
    // MaterializeChangedError counts as a change before transfer. The generic exception on the
    // next line ends as transfer_failed, and neither reaches the channel.
    EXPECT_EQ(transfer.send(changed, "m1", 1), Outcome::withheld(Reason::source_changed_before_transfer));
    EXPECT_EQ(transfer.send(broken, "m1", 2), Outcome::withheld(Reason::transfer_failed));
    EXPECT_EQ(asked, (std::vector<std::string>{"p", "p-changed", "p-broken"}));
    // Only the photo that materialized cleanly was sent.
    EXPECT_EQ(channel->calls.size(), 1u);

    // Removed also when the transfer fails.
    declare({storeEntry("p2", EntrySpec().locator("photokit:D").size(static_cast<std::int64_t>(declaredContent.size())).sha256(declaredContentSha))},
            {{"p2", "photokit:D"}});
    // The file is materialized correctly, but the channel reports the source changed during
    // sending, so the outcome is unstable and the temporary file must still be gone.
    channel->script = {{true, {}, {}, fails(TransferError::sourceChanged())}};
    EXPECT_EQ(transfer.send(*store->entry("p2"), "m1", 0), Outcome::withheld(Reason::unstable));
    EXPECT_FALSE(fs::exists(temp));
}

// A 409 at the upload's begin or at its completion settles the entry as held
// only for the exact codes by which the server says it holds the content; a
// code that merely holds "already" or "not_needed" says nothing of the
// content and is withheld as transfer_failed. A revocation, whether the
// collector API or the upload endpoint tells it, leaves the entry queued.
TEST_F(EntryTransferTest, OnlyTheExactHeldCodesSettleAnEntryAsHeld) {
    // Codes are matched exactly: case differences, a trailing space, related wordings and an empty
    // code all fall to transfer_failed.
    const struct {
        std::string code;
        bool held;
    } codes[] = {
        {"upload_not_needed", true},
        {"already_verified", true},
        {"not_needed", true},
        {"walk_already_frozen", false},
        {"upload_already_in_progress", false},
        {"already_revoked", false},
        {"session_already_closed", false},
        {"entry_not_needed", false},
        {"already_uploaded", false},
        {"content_already_held", false},
        {"Already_Verified", false},
        {"upload_not_needed ", false},
        {"some_code_never_heard_of", false},
        {"", false},
    };
    int n = 0;
    for (const auto& c : codes)
        for (const bool atCompletion : {false, true}) {
            SCOPED_TRACE("409 \"" + c.code + (atCompletion ? "\" at completion" : "\" at begin"));
            const std::string id = "code" + std::to_string(n++);
            const ManifestEntry entry = fileEntry(id, declaredContent);
            declare({entry});
            channel->script = {{atCompletion, {}, {}, fails(CollectorClientError::server(409, c.code))}};
            EXPECT_EQ(transfer.send(entry, "m1", 0),
                      c.held ? Outcome::held() : Outcome::withheld(Reason::transfer_failed));
            const auto item = row(id);
            EXPECT_EQ(item.state, c.held ? S::verified : S::notFrozen);
            EXPECT_EQ(item.reason, c.held ? std::nullopt : std::optional(NotFrozenReason::transferFailed));
        }

    // A device_revoked 401 is not a verdict on the entry. It stays queued, as declared if the
    // upload never opened and as uploaded if it had.
    const struct {
        const char* name;
        ChannelStep step;
        S state;
    } revoked[] = {
        {"at begin", {false, {}, {}, fails(CollectorClientError::server(401, "device_revoked"))}, S::declared},
        {"at completion", {true, {}, {}, fails(CollectorClientError::server(401, "device_revoked"))}, S::uploaded},
        {"by the upload endpoint", {true, {}, {}, fails(TransferError::http(401, std::nullopt, "device_revoked"))},
         S::uploaded},
    };
    for (const auto& c : revoked) {
        SCOPED_TRACE(std::string("revoked ") + c.name);
        const std::string id = "revoked" + std::to_string(n++);
        const ManifestEntry entry = fileEntry(id, declaredContent);
        declare({entry});
        channel->script = {c.step};
        EXPECT_EQ(transfer.send(entry, "m1", 0), Outcome::notCounted());
        EXPECT_EQ(row(id).state, c.state);
    }
}

// A channel for entries sent from several threads at once: counts the
// transfers in flight per content size, holds the first one until released,
// and answers every later one as the server does once it holds the content.
class GatedChannel final : public TransferChannel {
public:
    // The first call counts itself, runs started and then blocks until release, so it stays in
    // flight. Every later call fails at once with upload_not_needed. inFlight_ is lowered on both
    // paths, so most_ records the peak number of overlapping calls.
    CompleteResponse transfer(const std::string&, std::int64_t, const ChunkSource& source,
                              const std::function<void()>& started, const TransferResume&) override {
        std::unique_lock held(mutex_);
        const int call = ++calls_;
        most_ = std::max(most_, ++inFlight_);
        // Wakes waitForFirst as soon as a call has been counted.
        changed_.notify_all();
        if (call > 1) {
            --inFlight_;
            throw CollectorClientError::server(409, "upload_not_needed");
        }
        held.unlock();
        // started is run without the lock held; it is the caller's hook that marks the upload as
        // opened.
        started();
        held.lock();
        // The wait is bounded at 60 seconds, so a test that never calls release ends instead of
        // hanging.
        changed_.wait_for(held, std::chrono::seconds(60), [this] { return released_; });
        --inFlight_;
        // Checks the source the way a real transfer does before answering verified.
        source.verifyUnchanged();
        return verifiedAnswer(declaredContentSha);
    }
    void waitForFirst() {
        std::unique_lock held(mutex_);
        changed_.wait_for(held, std::chrono::seconds(60), [this] { return calls_ >= 1; });
    }
    void release() {
        const std::lock_guard held(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int calls() const {
        const std::lock_guard held(mutex_);
        return calls_;
    }
    int most() const {
        const std::lock_guard held(mutex_);
        return most_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // calls_ counts every transfer call, inFlight_ counts those currently inside one, and most_ is
    // the highest inFlight_ seen.
    int calls_ = 0, inFlight_ = 0, most_ = 0;
    bool released_ = false;
};

// Entries of several walks with the same content: while one is being sent,
// the others do not begin uploads of their own; once it is verified they ask
// the server, which holds the content, and are settled as held.
TEST_F(EntryTransferTest, EntriesWithTheSameContentWaitForTheOneBeingSent) {
    const auto gated = std::make_shared<GatedChannel>();
    // A copy of the fixture's transfer with the gated channel swapped in; it still shares the
    // fixture's store.
    EntryTransfer sending = transfer;
    sending.channel = gated;
    const ManifestEntry first = fileEntry("same-1", declaredContent);
    const ManifestEntry second = fileEntry("same-2", declaredContent);
    const ManifestEntry third = fileEntry("same-3", declaredContent);
    // Three separate declare calls put the three entries in the queue as entries of separate
    // walks.
    declare({first});
    declare({second});
    declare({third});

    std::optional<Outcome> firstOutcome, secondOutcome, thirdOutcome;
    std::thread a([&] { firstOutcome = sending.send(first, "m1", 0); });
    // Blocks until the first send is inside the channel and holding its content claim.
    gated->waitForFirst();
    // A copy of the transfer (as the queue drain keeps one) shares the uploads under way.
    const EntryTransfer copy = sending;
    std::thread b([&] { secondOutcome = copy.send(second, "m1", 0); });
    std::thread c([&] { thirdOutcome = sending.send(third, "m1", 0); });
    // The later entries wait without calling the channel while the first is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms only the first call has reached the channel, so the other two are waiting on
    // the claim.
    EXPECT_EQ(gated->calls(), 1);
    gated->release();
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(firstOutcome, Outcome::verified());
    EXPECT_EQ(secondOutcome, Outcome::held());
    EXPECT_EQ(thirdOutcome, Outcome::held());
    // No two calls overlapped: the two later sends reached the channel only after the first had
    // finished.
    EXPECT_EQ(gated->most(), 1);
    EXPECT_EQ(gated->calls(), 3);
    for (const char* id : {"same-1", "same-2", "same-3"}) EXPECT_EQ(row(id).state, S::verified) << id;
    // Every claim taken on the content was given up once the sends ended.
    EXPECT_EQ(sending.contentUploads->busyCount(), 0u);
}

// An entry waiting for another entry's upload of its content stops waiting
// when its tier may no longer move (or the run stops): it stays queued.
TEST_F(EntryTransferTest, AnEntryWaitingForTheSameContentStopsWhenItMayNoLongerWait) {
    const ManifestEntry entry = fileEntry("waiting", declaredContent);
    declare({entry});
    std::atomic<bool> allowed{true};
    EntryTransfer sending = transfer;
    // The wait hook is polled while the entry waits; false lets the waiting send give up.
    sending.mayWait = [&](Tier) { return allowed.load(); };
    // Another entry of the same content is being sent (its claim is held here).
    auto busy = std::make_optional(sending.contentUploads->claim(declaredContentSha, {}));
    std::optional<Outcome> outcome;
    std::thread waiting([&] { outcome = sending.send(entry, "m1", 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the send is still blocked on the claim.
    EXPECT_FALSE(outcome.has_value());
    // Atomic because the waiting thread reads it through mayWait while this thread writes it.
    allowed = false;
    waiting.join();
    // Giving up the wait leaves the entry queued as declared, and the channel is never called.
    EXPECT_EQ(outcome, Outcome::notCounted());
    EXPECT_TRUE(channel->calls.empty());
    EXPECT_EQ(row("waiting").state, S::declared);
    // Dropping the held claim leaves no content busy.
    busy.reset();
    EXPECT_EQ(sending.contentUploads->busyCount(), 0u);
}

}  // namespace
}  // namespace orvo
