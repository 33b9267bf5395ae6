#include "orvo_collect/StatusReport.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::collect {

namespace {

std::int64_t totalWaiting(const StatusFacts& facts, std::int64_t CollectorStore::TierBacklog::*field) {
    std::int64_t total = 0;
    for (const auto& [tier, backlog] : facts.waiting) total += backlog.*field;
    return total;
}

}  // namespace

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

std::optional<std::vector<std::string>> agentArguments(const std::string& stateFolder) {
    return CollectorLock::agentArguments(stateFolder);
}

bool agentProcessRuns(const std::string& stateFolder) { return agentArguments(stateFolder).has_value(); }

std::string nextPassText(const StatusFacts& facts) {
    if (!facts.agentInterval || !facts.lastPassEnded) return "not known";
    std::tm parts{};
    char zone = 0;
    // The store writes UTC as YYYY-MM-DDTHH:MM:SS[.fff]Z; the fraction does not matter here.
    if (std::sscanf(facts.lastPassEnded->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone) != 7 ||
        (zone != 'Z' && zone != '.'))
        return "not known";
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t ended = ::timegm(&parts);
    if (ended == static_cast<std::time_t>(-1)) return "not known";
    return RFC3339::format(static_cast<std::int64_t>(ended) + *facts.agentInterval, 0);
}

std::string statusAdditions(const StatusFacts& facts) {
    std::string text;
    if (facts.revoked)
        text += "This computer's collector was revoked by the firm" +
                (facts.revokedAt ? " on " + *facts.revokedAt : std::string()) + ".\n";
    text += facts.agentRunning ? "Background agent: running\n" : "Background agent: not running\n";
    if (facts.serverHost) text += "Server: " + *facts.serverHost + "\n";
    if (facts.credentialFolder)
        text += "Credential: kept in a private file, not in a keyring: " + *facts.credentialFolder + "\n";
    if (facts.queue) {
        const std::int64_t sent = facts.states.contains("verified") ? facts.states.at("verified") : 0;
        text += "Sent to the firm: " + std::to_string(sent) + " items\n";
        text += "Waiting in all: " + std::to_string(totalWaiting(facts, &CollectorStore::TierBacklog::count)) +
                " items, " + humanSize(totalWaiting(facts, &CollectorStore::TierBacklog::bytes)) + "\n";
        // Items left out of the freeze, by the reason the walk gave.
        std::string held;
        constexpr std::string_view prefix = "not_frozen/";
        for (const auto& [state, count] : facts.states) {
            if (!state.starts_with(prefix) || count == 0) continue;
            std::string reason = state.substr(prefix.size());
            for (char& c : reason)
                if (c == '_') c = ' ';
            held += (held.empty() ? "" : ", ") + reason + " (" + std::to_string(count) + ")";
        }
        if (!held.empty()) text += "Held back: " + held + "\n";
        if (!facts.lastPassStarted)
            text += "Last pass: none yet\n";
        else if (facts.lastPassEnded)
            text += "Last pass: finished " + *facts.lastPassEnded + "\n";
        else
            text += "Last pass: started " + *facts.lastPassStarted + ", not finished\n";
        text += "Next pass: " + nextPassText(facts) + "\n";
    }
    return text;
}

std::string statusJSON(const StatusFacts& facts) {
    JSONObject object;
    object.set("queue", facts.queue);
    object.set("enrolled", facts.enrolled);
    object.set("agent_running", facts.agentRunning);
    object.set("server_host", facts.serverHost ? JSONValue(*facts.serverHost) : JSONValue());
    object.set("credential_unreadable",
               facts.credentialUnreadable ? JSONValue(*facts.credentialUnreadable) : JSONValue());
    if (facts.queue) {
        object.set("state", facts.state);
        object.set("items_listed", facts.itemsListed);
        JSONObject states;
        for (const auto& [state, count] : facts.states) states.set(state, count);
        object.set("states", JSONValue(std::move(states)));
        JSONObject waiting;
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
        JSONObject last;
        last.set("started_at", facts.lastPassStarted ? JSONValue(*facts.lastPassStarted) : JSONValue());
        last.set("ended_at", facts.lastPassEnded ? JSONValue(*facts.lastPassEnded) : JSONValue());
        last.set("finished", facts.lastPassEnded.has_value());
        object.set("last_pass", facts.lastPassStarted ? JSONValue(std::move(last)) : JSONValue());
        const std::string next = nextPassText(facts);
        object.set("next_pass", next == "not known" ? JSONValue() : JSONValue(next));
    }
    object.set("revoked", facts.revoked);
    object.set("revoked_at", facts.revokedAt ? JSONValue(*facts.revokedAt) : JSONValue());
    return JCS::canonicalString(JSONValue(std::move(object))) + "\n";
}

}  // namespace orvo::collect
