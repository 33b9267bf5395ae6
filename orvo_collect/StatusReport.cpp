/*
 * Builds the extra lines of the status output and the status as canonical JSON, both from one
 * StatusFacts. Item figures come from the latest state of each item (itemsIn adds up the count or
 * the bytes over a set of states). Word tables and small formatting helpers (item counts, decimal
 * sizes, the scope-awaiting phrases, the next pass time) are shared by the text and the JSON so
 * that both say the same thing. statusAdditions writes lines that each end in a line feed.
 * statusJSON writes the same facts as a JCS canonical object followed by a line feed, with null
 * wherever a fact is absent.
 */
#include "orvo_collect/StatusReport.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <iterator>
#include <string_view>
#include <utility>

#include "OrvoCollectorAgent/Pass/LeftOutItems.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::collect {

namespace {

using Items = std::vector<CollectorStore::LatestItems>;

// Only a verified item counts as sent. The states here and in waitingStates do not overlap, so no
// item is counted twice.
constexpr std::array<EntryState, 1> sentStates{EntryState::verified};
// Items in any other state, such as held back, are in neither total.
constexpr std::array<EntryState, 3> waitingStates{EntryState::hashed, EntryState::declared, EntryState::uploaded};

// field is a pointer to member, so the same sum gives the item count (&LatestItems::count) or the
// bytes (&LatestItems::bytes).
std::int64_t itemsIn(const Items& items, std::span<const EntryState> states,
                     std::int64_t CollectorStore::LatestItems::*field) {
    std::int64_t total = 0;
    for (const auto& item : items)
        if (std::find(states.begin(), states.end(), item.state) != states.end()) total += item.*field;
    return total;
}

// Why items were held back, in the words the walk's own lines use, the
// reasons a walk gives first.
constexpr std::array<std::pair<NotFrozenReason, std::string_view>, 9> heldBackWords{{
    {NotFrozenReason::refused, "unreadable"},
    {NotFrozenReason::oversize, "too large"},
    {NotFrozenReason::symlink, "link"},
    {NotFrozenReason::dataless, "cloud-only"},
    {NotFrozenReason::unstable, "changed while read"},
    {NotFrozenReason::sourceChangedBeforeTransfer, "changed before it was sent"},
    {NotFrozenReason::transferFailed, "could not be sent"},
    {NotFrozenReason::notTransferable, "not taken by the firm"},
    {NotFrozenReason::outOfScope, "out of the scope"},
}};

}  // namespace

// Reasons with a count of zero or less are skipped. A count of 5 with 2 unreadable at A and B and
// 3 not found reads "5 items (2 could not be read: A, B; 3 not found by the last walk)". With no
// reasons it is just "5 items".
std::string notListedWords(const CollectorStore::NotSeenItems& notSeen) {
    using Why = CollectorStore::NotSeenReason;
    std::string reasons;
    for (const auto& [reason, n] : notSeen.reasons) {
        if (n <= 0) continue;
        std::string words = std::to_string(n);
        switch (reason) {
            case Why::unreadable: {
                words += " could not be read";
                std::string places;
                // The places are joined only under the unreadable reason, even when other reasons
                // come first.
                for (const std::string& place : notSeen.unreadablePlaces) places += (places.empty() ? "" : ", ") + place;
                if (!places.empty()) words += ": " + places;
                break;
            }
            case Why::outsideScope: words += " outside the scope or its dates now"; break;
            case Why::notFound: words += " not found by the last walk"; break;
        }
        reasons += (reasons.empty() ? "" : "; ") + words;
    }
    const std::string count = itemCount(notSeen.count);
    return reasons.empty() ? count : count + " (" + reasons + ")";
}

namespace {

// Reasons are listed in the table's order and only those with a count above zero. Items covering a
// whole store are left out, and a not-found item is counted under "not found" rather than under
// its reason. For example, 2 unreadable, 1 oversize and 3 not found read "unreadable (2), too
// large (1), not found (3)".
std::string heldBackLine(const Items& items) {
    std::string held;
    const auto add = [&held](std::string_view words, std::int64_t count) {
        if (count > 0) held += (held.empty() ? "" : ", ") + std::string(words) + " (" + std::to_string(count) + ")";
    };
    for (const auto& [reason, words] : heldBackWords) {
        std::int64_t count = 0;
        for (const auto& item : items)
            if (item.state == EntryState::notFrozen && item.reason == reason && !item.wholeStore && !item.notFound)
                count += item.count;
        add(words, count);
    }
    // A folder the scope names that is not there was not refused to this account.
    std::int64_t notFound = 0;
    for (const auto& item : items)
        if (item.state == EntryState::notFrozen && item.notFound && !item.wholeStore) notFound += item.count;
    add("not found", notFound);
    return held;
}

// A pass is finished once all of its walk reached the firm; its walk may
// have finished long before, with uploads still going or cut short.
std::string lastPassWords(const StatusFacts& facts) {
    // The cases are tested in this order, so an unfinished walk is reported before anything about
    // sending.
    if (!facts.lastPassStarted) return "none yet";
    if (!facts.lastPassEnded)
        return "started " + *facts.lastPassStarted +
               ", not finished (the items its walk lists are counted above once the walk ends)";
    // The time of the last send is preferred, and the walk's end stands in when it is not known.
    if (facts.lastPassSent) return "finished " + facts.lastPassFinished.value_or(*facts.lastPassEnded);
    if (facts.collectingNow) return "walk finished " + *facts.lastPassEnded + ", still sending";
    return "walk finished " + *facts.lastPassEnded +
           ", sending stopped before the end (the next run sends the rest)";
}

// The steps of the revocation wipe, in their order, in the custodian's words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> wipeStepWords{{
    {"transfer_queue", "the queue"},
    {"staging", "the staging copies"},
    {"local_index", "the index"},
    {"credential", "the credential"},
    {"private_key", "the device key"},
}};

// What the revocation wipe has not deleted yet, in the custodian's words.
std::string wipeLeftLine(const std::vector<std::string>& left) {
    // Steps that are not in wipeStepWords are dropped, so a list of only unknown steps gives no
    // line at all.
    const std::string named = wipeStepsInWords(left);
    if (named.empty()) return {};
    return "Not yet deleted after the revocation: " + named +
           "; the collector deletes what is left at its next start that can\n";
}

// Gives the last_pass.sending value in the JSON, from the same facts that lastPassWords uses.
std::string_view sendingWord(const StatusFacts& facts) {
    if (facts.lastPassSent) return "done";
    return facts.collectingNow ? "under_way" : "stopped";
}

}  // namespace

// Output follows the order of wipeStepWords, not the order of the input. A step listed twice is
// named once.
std::string wipeStepsInWords(const std::vector<std::string>& steps) {
    std::string named;
    for (const auto& [step, word] : wipeStepWords)
        if (std::find(steps.begin(), steps.end(), step) != steps.end())
            named += (named.empty() ? "" : ", ") + std::string(word);
    return named;
}

// "1 item" for one and "N items" for any other count, 0 included.
std::string itemCount(std::int64_t count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

// Sizes use decimal units (1000, not 1024). 1500 gives "1.5 kB", 9960 gives "10 kB" since 9.96 ≥
// 9.95 drops the decimal, and 999600 gives 999.6 kB, which passes 999.5 and so becomes "1.0 MB".
// The largest unit is EB.
std::string humanSize(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    constexpr std::array units{"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1000;
    // Rounded to whole units from 10 up, so 999.5 already reads as the next unit.
    while (value >= 999.5 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text.data();
}

// Delegates to CollectorLock, which looks for the agent that runs on this state folder.
std::optional<std::vector<std::string>> agentArguments(const std::string& stateFolder) {
    return CollectorLock::agentArguments(stateFolder);
}

// The agent counts as running exactly when its arguments can be found.
bool agentProcessRuns(const std::string& stateFolder) { return agentArguments(stateFolder).has_value(); }

// "new" is said only when an earlier scope was accepted and this is not a request to accept the
// same one again; version 7 then reads "the firm's new scope (version 7)".
std::string scopeAwaitingName(std::int64_t version, bool acceptedBefore, bool askedAgain) {
    return std::string("the firm's ") + (acceptedBefore && !askedAgain ? "new " : "") + "scope (version " +
           std::to_string(version) + ")";
}

// "again" in the name's place would be doubled, so the name leaves it out and this sentence adds
// it.
std::string scopeAwaitingWords(const ScopeAwaiting& awaiting, bool acceptedBefore, bool askedAgain) {
    return "Waiting for you to accept " + scopeAwaitingName(awaiting.version, acceptedBefore, askedAgain) +
           (askedAgain ? " again: the firm asks you to accept it once more" : "");
}

// The same name as scopeAwaitingWords, for use where the phrase must stand on its own as a
// sentence.
std::string scopeAwaitingNote(std::int64_t version, bool acceptedBefore, bool askedAgain) {
    return scopeAwaitingName(version, acceptedBefore, askedAgain) +
           (askedAgain ? " waits for you to accept it again" : " waits for your acceptance") +
           " in ORVO Collector or at the terminal; the background collector collects once you accept it";
}

// The cases are tested in priority order: a revocation, then a pause on this computer (which also
// mentions a portal pause), then the portal, then the firm.
std::optional<std::string> nextPassHeldWords(const PauseFlags& flags) {
    // A revoked computer's status says the revocation on a line of its own.
    if (flags.revoked) return std::nullopt;
    if (flags.custodianPaused)
        return std::string("none while collection is paused on this computer") +
               (flags.portalPaused ? " and from your portal" : "") + ", until you resume it (orvo-collect resume)";
    if (flags.portalPaused) return "none while collection is paused from your portal, until you resume it there";
    if (flags.firmPaused) return "none while the firm pauses collection, until the firm resumes it";
    return std::nullopt;
}

// A hold and an awaiting scope come before any computed time. statusJSON relies on the exact text
// "not known" to give null.
std::string nextPassText(const StatusFacts& facts) {
    if (facts.nextPassHeld) return *facts.nextPassHeld;
    if (facts.scopeAwaiting)
        return "none until you accept " +
               scopeAwaitingName(facts.scopeAwaiting->version, facts.scopeAcceptedBefore, facts.scopeAskedAgain) +
               (facts.scopeAskedAgain ? " again" : "");
    if (!facts.agentInterval || !facts.lastPassEnded) return "not known";
    // The agent waits its interval from the end of its pass, which may end long after its walk.
    const std::string& ended = facts.lastPassFinished ? *facts.lastPassFinished : *facts.lastPassEnded;
    // The %c takes the character right after the seconds, so both "…SSZ" and "…SS.fffZ" give 7
    // fields. Any other end gives "not known".
    std::tm parts{};
    char zone = 0;
    // The store writes UTC as YYYY-MM-DDTHH:MM:SS[.fff]Z; the fraction does not matter here.
    if (std::sscanf(ended.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone) != 7 ||
        (zone != 'Z' && zone != '.'))
        return "not known";
    // std::tm counts years from 1900 and months from 0.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the parts as UTC, the same as the stored text.
    const std::time_t at = ::timegm(&parts);
    // A time that cannot be converted gives -1, and the next pass is then not known.
    if (at == static_cast<std::time_t>(-1)) return "not known";
    // The agent's interval, in seconds, is added to the end time in seconds since the epoch.
    return RFC3339::format(static_cast<std::int64_t>(at) + *facts.agentInterval, 0);
}

// Revocation, agent and scope lines come first. The queue's figures are added only when there is a
// queue.
std::string statusAdditions(const StatusFacts& facts) {
    std::string text;
    if (facts.revoked)
        text += "This computer's collector was revoked by the firm" +
                (facts.revokedAt ? " on " + *facts.revokedAt : std::string()) + ".\n";
    // wipeLeftLine carries its own line feed and is empty when nothing is left to delete.
    if (facts.revoked) text += wipeLeftLine(facts.wipeLeft);
    // A start failure is shown only when the agent is not running; statusJSON applies the same
    // rule to agent_start_failure.
    if (facts.agentRunning)
        text += facts.agentNote ? "Background agent: running, waiting: " + *facts.agentNote + "\n"
                                : "Background agent: running\n";
    else if (facts.agentStartFailure)
        text += "Background agent: not running (it could not start: " + *facts.agentStartFailure + ")\n";
    else
        text += facts.agentNote ? "Background agent: not running (" + *facts.agentNote + ")\n"
                                : "Background agent: not running\n";
    // A declined scope still counts as awaiting. Its decline time changes the wording, and the
    // scope still has to be accepted.
    if (facts.scopeAwaiting)
        text += "Scope: " +
                (facts.scopeDeclinedAt ? "you declined " : std::string()) +
                scopeAwaitingName(facts.scopeAwaiting->version, facts.scopeAcceptedBefore, facts.scopeAskedAgain) +
                (facts.scopeDeclinedAt ? " on " + *facts.scopeDeclinedAt + "; it still waits for your acceptance"
                 : facts.scopeAskedAgain ? ", which you accepted before, waits for you to accept it again"
                                         : " waits for your acceptance") +
                "; nothing new is collected until you accept it in ORVO Collector or at the "
                "terminal (orvo-collect --root ~ --server <the firm's address> shows it)\n";
    if (facts.serverHost) text += "Server: " + *facts.serverHost + "\n";
    if (facts.credentialFolder)
        text += "Credential: kept in a private file, not in a keyring: " + *facts.credentialFolder + "\n";
    if (facts.queue) {
        // Pointer to member picking the item count for itemsIn.
        const auto count = &CollectorStore::LatestItems::count;
        // The Parts' lines above count the queue's entries, which a figure of items would be read against.
        text += "Items listed and the counts by state under it are of the queue's entries (an item once for each "
                "walk that listed it); the counts below are of items, each once\n";
        // Only verified items, each counted once by its latest state.
        text += "Sent to the firm: " + itemCount(itemsIn(facts.items, sentStates, count)) +
                " on this computer that the firm holds\n";
        // Said only by what the last walk recorded: no walk sees what left.
        if (facts.notSeen.count > 0)
            text += "Also held by the firm, not listed by the last walk: " + notListedWords(facts.notSeen) + "\n";
        // Items and bytes come from the same waiting states, so the size belongs to the count next
        // to it.
        text += "Waiting in all: " + itemCount(itemsIn(facts.items, waitingStates, count)) + ", " +
                humanSize(itemsIn(facts.items, waitingStates, &CollectorStore::LatestItems::bytes)) + "\n";
        // The line is left out when nothing is held back.
        if (const std::string held = heldBackLine(facts.items); !held.empty()) text += "Held back: " + held + "\n";
        if (const std::string line =
                pass::changedBeforeSentLine(facts.changedBeforeSent.count, facts.changedBeforeSent.names);
            !line.empty())
            text += line + "\n";
        // Last pass and next pass are always written inside the queue block, even as "none yet" or
        // "not known".
        text += "Last pass: " + lastPassWords(facts) + "\n";
        text += "Next pass: " + nextPassText(facts) + "\n";
        // Queue rows that could not be read are in none of the figures above, so their number is
        // said apart.
        if (facts.ledgerRowsUnread > 0)
            text += "Left out of these counts: " + std::to_string(facts.ledgerRowsUnread) +
                    (facts.ledgerRowsUnread == 1 ? " row" : " rows") + " of the queue that could not be read\n";
    }
    return text;
}

// Keys outside the queue block are always present, as null when absent. Keys inside it appear only
// when there is a queue.
std::string statusJSON(const StatusFacts& facts) {
    JSONObject object;
    object.set("queue", facts.queue);
    object.set("enrolled", facts.enrolled);
    object.set("agent_running", facts.agentRunning);
    object.set("agent_note", facts.agentNote ? JSONValue(*facts.agentNote) : JSONValue());
    object.set("agent_start_failure",
               !facts.agentRunning && facts.agentStartFailure ? JSONValue(*facts.agentStartFailure) : JSONValue());
    JSONValue awaiting;
    if (facts.scopeAwaiting) {
        JSONObject scope;
        scope.set("version", facts.scopeAwaiting->version);
        scope.set("digest", facts.scopeAwaiting->digest);
        awaiting = JSONValue(std::move(scope));
    }
    object.set("scope_awaiting", std::move(awaiting));
    // A decline time without an awaiting scope is given as null.
    object.set("scope_declined_at", facts.scopeAwaiting && facts.scopeDeclinedAt ? JSONValue(*facts.scopeDeclinedAt)
                                                                                  : JSONValue());
    object.set("server_host", facts.serverHost ? JSONValue(*facts.serverHost) : JSONValue());
    object.set("credential_unreadable",
               facts.credentialUnreadable ? JSONValue(*facts.credentialUnreadable) : JSONValue());
    if (facts.queue) {
        object.set("state", facts.state);
        object.set("items_listed", facts.itemsListed);
        JSONObject states;
        for (const auto& [state, count] : facts.states) states.set(state, count);
        object.set("states", JSONValue(std::move(states)));
        // Each item once, by its latest walk.
        JSONObject items;
        items.set("sent", itemsIn(facts.items, sentStates, &CollectorStore::LatestItems::count));
        items.set("waiting", itemsIn(facts.items, waitingStates, &CollectorStore::LatestItems::count));
        items.set("waiting_bytes", itemsIn(facts.items, waitingStates, &CollectorStore::LatestItems::bytes));
        // Held by the firm, not listed by the last walk (apart from the counts
        // above), by the reason the walk recorded.
        items.set("not_seen_by_last_pass", facts.notSeen.count);
        JSONObject notSeen;
        for (const auto& [reason, n] : facts.notSeen.reasons)
            notSeen.set(std::string(CollectorStore::notSeenText(reason)), n);
        items.set("not_seen_reasons", JSONValue(std::move(notSeen)));
        JSONArray unreadablePlaces;
        for (const std::string& place : facts.notSeen.unreadablePlaces) unreadablePlaces.push_back(JSONValue(place));
        items.set("not_seen_unreadable_places", JSONValue(std::move(unreadablePlaces)));
        // By reason; what is not there ("not_found") apart from what could not be read.
        JSONObject held;
        // Unlike heldBackLine, every reason found is keyed, whether or not it is in heldBackWords.
        // Entries without a reason are skipped, and not-found entries that have one go under
        // "not_found".
        for (const auto& item : facts.items) {
            if (item.state != EntryState::notFrozen || !item.reason || item.wholeStore) continue;
            const std::string reason = item.notFound ? "not_found" : std::string(text(*item.reason));
            const JSONValue* before = held.find(reason);
            // Several entries with the same key add up into one figure.
            held.set(reason, (before ? before->asInt() : 0) + item.count);
        }
        items.set("held_back", JSONValue(std::move(held)));
        items.set("rows_unread", facts.ledgerRowsUnread);
        JSONObject changed;
        changed.set("count", facts.changedBeforeSent.count);
        JSONArray names;
        for (const std::string& name : facts.changedBeforeSent.names) names.push_back(JSONValue(name));
        changed.set("first", JSONValue(std::move(names)));
        items.set("changed_before_sent", JSONValue(std::move(changed)));
        object.set("items", JSONValue(std::move(items)));
        JSONObject waiting;
        // Every tier is written, with 0 items and 0 bytes when it has no backlog, so a reader
        // always finds all keys.
        for (const Tier tier : allTiers) {
            const auto found = facts.waiting.find(tier);
            const CollectorStore::TierBacklog backlog =
                found == facts.waiting.end() ? CollectorStore::TierBacklog{} : found->second;
            JSONObject one;
            one.set("items", backlog.count);
            one.set("bytes", backlog.bytes);
            waiting.set(std::string(text(tier)), JSONValue(std::move(one)));
        }
        object.set("waiting", JSONValue(std::move(waiting)));
        object.set("transport_mismatches", facts.transportMismatches);
        JSONArray notFound;
        for (const std::string& kind : facts.kindsNotFound) notFound.push_back(JSONValue(kind));
        object.set("kinds_not_found", JSONValue(std::move(notFound)));
        JSONObject last;
        last.set("started_at", facts.lastPassStarted ? JSONValue(*facts.lastPassStarted) : JSONValue());
        last.set("ended_at", facts.lastPassEnded ? JSONValue(*facts.lastPassEnded) : JSONValue());
        // finished needs both the walk's end and the send; a send with no recorded end gives
        // false.
        last.set("finished", facts.lastPassEnded.has_value() && facts.lastPassSent);
        last.set("walk_finished", facts.lastPassEnded.has_value());
        if (facts.lastPassEnded) last.set("sending", std::string(sendingWord(facts)));
        object.set("last_pass", facts.lastPassStarted ? JSONValue(std::move(last)) : JSONValue());
        const std::string next = nextPassText(facts);
        // Only a computed time is written. A held pass, an awaiting scope or an unknown time gives
        // null rather than its words.
        object.set("next_pass", next == "not known" || facts.scopeAwaiting || facts.nextPassHeld ? JSONValue()
                                                                                                 : JSONValue(next));
    }
    object.set("revoked", facts.revoked);
    object.set("revoked_at", facts.revokedAt ? JSONValue(*facts.revokedAt) : JSONValue());
    // The steps of the revocation's wipe not done yet, those the text names, in their order.
    JSONArray wipeLeft;
    // Steps are listed in wipeStepWords' order and only for a revoked computer; unknown steps are
    // dropped, as in the text.
    for (const auto& [step, word] : wipeStepWords)
        if (facts.revoked && std::find(facts.wipeLeft.begin(), facts.wipeLeft.end(), step) != facts.wipeLeft.end())
            wipeLeft.push_back(JSONValue(std::string(step)));
    object.set("wipe_left", JSONValue(std::move(wipeLeft)));
    // The canonical JSON form makes the same facts give the same bytes each time; the line feed
    // ends the output.
    return JCS::canonicalString(JSONValue(std::move(object))) + "\n";
}

}  // namespace orvo::collect
