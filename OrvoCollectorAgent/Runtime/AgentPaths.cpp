/*
 * Builds the state folder's path from a home folder and an optional XDG_DATA_HOME.
 */
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"

#include <cstdlib>

namespace orvo {

AgentPaths::AgentPaths(const std::string& home) : AgentPaths(home, std::nullopt) {}

AgentPaths::AgentPaths(const std::string& home, const std::optional<std::string>& dataHome) {
    // A relative or empty value is ignored: home "/h" with dataHome "data" gives
    // "/h/.local/share/quintar-collector".
    const bool usable = dataHome && !dataHome->empty() && dataHome->front() == '/';
    base_ = (usable ? *dataHome : home + defaultDataFolder) + "/" + folderName;
}

std::optional<std::string> AgentPaths::dataHomeFromEnvironment() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace orvo
