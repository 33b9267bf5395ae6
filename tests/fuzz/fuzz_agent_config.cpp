// The agent's settings file is read from the state folder by the agent,
// status and the application: any bytes in it either load as settings or
// are said wrong in words, never both and never neither, and settings that
// load are written back to the same bytes' meaning.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "OrvoCollectorAgent/Runtime/AgentConfig.h"

namespace {

// One private folder for the whole run, its agent.json rewritten per input.
const std::string& folder() {
    static const std::string made = [] {
        std::string path = (std::filesystem::temp_directory_path() / "fuzz-agent-config-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) std::abort();
        return path;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(orvo::AgentConfig::path(folder()), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::filesystem::permissions(orvo::AgentConfig::path(folder()), std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write);
    const auto config = orvo::AgentConfig::load(folder());
    const auto problem = orvo::AgentConfig::problem(folder());
    if (config.has_value() == problem.has_value()) std::abort();
    if (problem && problem->empty()) std::abort();
    if (config) {
        config->save(folder());
        const auto again = orvo::AgentConfig::load(folder());
        if (!again || !(*again == *config)) std::abort();
    }
    return 0;
}
