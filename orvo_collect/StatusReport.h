#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo::collect {

// What `status` tells, read once, then written as lines or as one JSON object.
struct StatusFacts {
    bool queue = false;  // the state folder holds a queue database
    std::string state;   // the pause state's words
    bool enrolled = false;
    std::int64_t itemsListed = 0;
    std::map<std::string, std::int64_t> states;  // entries per transfer state
    // Each item of this computer once, by where it stands with the firm.
    std::vector<CollectorStore::LatestItems> items;
    // Items the firm holds that the last walk did not list, by the reason
    // the walk recorded (none counted in `items`).
    CollectorStore::NotSeenItems notSeen;
    // Rows of the queue left out of the item counts because they do not read.
    std::int64_t ledgerRowsUnread = 0;
    // The items withheld because they changed between the walk and their upload.
    CollectorStore::HeldBackItems changedBeforeSent;
    std::map<Tier, CollectorStore::TierBacklog> waiting;  // the waiting items by tier (they sum to the waiting items)
    std::int64_t transportMismatches = 0;
    // The kinds collected here whose store is not on this computer (raw names).
    std::vector<std::string> kindsNotFound;
    bool agentRunning = false;
    // The firm's scope that waits for the custodian's acceptance; no pass
    // runs until then. `scopeAcceptedBefore`: one was accepted before it.
    std::optional<ScopeAwaiting> scopeAwaiting;
    bool scopeAcceptedBefore = false;
    // The firm asks again for the very scope accepted before (its digest is the accepted one).
    bool scopeAskedAgain = false;
    // When the custodian declined the scope that waits; none when not declined.
    std::optional<std::string> scopeDeclinedAt;
    // Why no pass comes while collection is paused, in words for "Next
    // pass"; none while it is not paused.
    std::optional<std::string> nextPassHeld;
    // Why the last start of the background agent failed (for a person).
    std::optional<std::string> agentStartFailure;
    // From the agent's own record: what the running agent waits for, or why
    // the agent is not running; none when it collects or left no record.
    std::optional<std::string> agentNote;
    std::optional<std::string> serverHost;  // from the enrollment record, else the agent's settings
    // The most recent walk: when it started, and when it ended if it finished.
    std::optional<std::string> lastPassStarted;
    std::optional<std::string> lastPassEnded;  // when its walk finished
    // When all of it had reached the firm (its freeze was asked): the pass's end.
    std::optional<std::string> lastPassFinished;
    // Whether all of that walk reached the firm (its freeze was asked), and
    // whether a collector runs on this state folder now (its sending goes on).
    bool lastPassSent = false;
    bool collectingNow = false;
    // The running agent's pause between passes, in seconds.
    std::optional<std::int64_t> agentInterval;
    bool revoked = false;
    std::optional<std::string> revokedAt;  // when the collector learned it
    // The steps of the revocation wipe not done yet ("credential", "private_key"...).
    std::vector<std::string> wipeLeft;
    // The folder of the private file that keeps the device's credential when
    // no keyring keeps it.
    std::optional<std::string> credentialFolder;
    // Why the stored identity cannot be read now (the whole sentence); none
    // when it reads or none is stored.
    std::optional<std::string> credentialUnreadable;
};

// The lines status adds after the specified ones: whether the agent runs,
// the server, and each item once: those the last completed walk listed that
// the firm holds, apart the items the firm holds that it did not list (by
// the reason it recorded; never said gone), waiting in all (in human units), held back by reason; a kind missing here
// is not an item held back (its own line names it). A walk not finished
// counts none of its items until it ends, and the last pass says so.
std::string statusAdditions(const StatusFacts& facts);
// The facts as one JSON object and a line feed, for scripts.
std::string statusJSON(const StatusFacts& facts);
// The steps of the revocation wipe among `steps` (raw values), in their
// order, in the custodian's words ("the queue, the device key"); empty when
// none is one.
std::string wipeStepsInWords(const std::vector<std::string>& steps);
// "3 items (1 could not be read: /home/u/locked; 2 not found by the last
// walk)": the items the firm holds that the last walk did not list.
std::string notListedWords(const CollectorStore::NotSeenItems& notSeen);
// "1 item", "0 items", "2 items".
std::string itemCount(std::int64_t count);
// 0 bytes, 999 bytes, 1.5 kB, 12 MB, 3.4 GB (powers of 1000).
std::string humanSize(std::int64_t bytes);
// A background collector (--agent or --daemon) holds this state folder's
// collector lock.
bool agentProcessRuns(const std::string& stateFolder);
// The arguments (after the program's name) of that process (empty when they
// cannot be read); none when no background collector runs.
std::optional<std::vector<std::string>> agentArguments(const std::string& stateFolder);
// What collection waits for while a scope waits for the custodian's
// acceptance: "Waiting for you to accept the firm's new scope (version 2)".
std::string scopeAwaitingWords(const ScopeAwaiting& awaiting, bool acceptedBefore, bool askedAgain = false);
// The scope that waits as every line names it: "the firm's scope (version 1)",
// "the firm's new scope (version 2)" (another was accepted before); the very
// scope accepted before, asked for again, is no "new" one.
std::string scopeAwaitingName(std::int64_t version, bool acceptedBefore, bool askedAgain);
// What the background agent says while the scope waits (its note in status).
std::string scopeAwaitingNote(std::int64_t version, bool acceptedBefore, bool askedAgain);
// "Next pass" while collection is paused by these flags; none when it is not paused.
std::optional<std::string> nextPassHeldWords(const PauseFlags& flags);
// When the next pass is due: the end of the last pass (else of its walk) plus
// the interval, or "not known" (no agent, no finished pass, or a time that
// does not read); after the acceptance while a scope waits for it.
std::string nextPassText(const StatusFacts& facts);

}  // namespace orvo::collect
