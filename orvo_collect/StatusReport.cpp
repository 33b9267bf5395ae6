#include "orvo_collect/StatusReport.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo::collect {

namespace {

std::string linkTarget(const std::string& path) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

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

bool agentProcessRuns() {
    const std::string self = linkTarget("/proc/self/exe");
    if (self.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        if (linkTarget(entry.path().string() + "/exe") != self) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        for (const char* mode : {"--agent", "--daemon"})
            if (args.find(std::string(1, '\0') + mode + '\0') != std::string::npos) return true;
    }
    return false;
}

std::string statusAdditions(const StatusFacts& facts) {
    std::string text;
    text += facts.agentRunning ? "Background agent: running\n" : "Background agent: not running\n";
    if (facts.serverHost) text += "Server: " + *facts.serverHost + "\n";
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
    }
    return text;
}

std::string statusJSON(const StatusFacts& facts) {
    JSONObject object;
    object.set("queue", facts.queue);
    object.set("enrolled", facts.enrolled);
    object.set("agent_running", facts.agentRunning);
    object.set("server_host", facts.serverHost ? JSONValue(*facts.serverHost) : JSONValue());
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
    }
    return JCS::canonicalString(JSONValue(std::move(object))) + "\n";
}

}  // namespace orvo::collect
