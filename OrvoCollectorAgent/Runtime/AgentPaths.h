#pragma once
#include <optional>
#include <string>

namespace orvo {

// The per-user state folder that the application and the agent share, and the
// files in it: "quintar-collector" in the user's XDG data folder
// ($XDG_DATA_HOME, else <home>/.local/share). Paths are plain
// concatenations: nothing is added or removed, so a home ending in "/" gives
// a doubled "/". No file-system access.
class AgentPaths {
public:
    static constexpr const char* folderName = "quintar-collector";
    // Where the data folder is when XDG_DATA_HOME does not say.
    static constexpr const char* defaultDataFolder = "/.local/share";

    // `home`: the user's home folder; the data folder is the default one.
    explicit AgentPaths(const std::string& home);
    // `dataHome`: the value of XDG_DATA_HOME; used only when absolute (the
    // XDG rule: a relative value is ignored).
    AgentPaths(const std::string& home, const std::optional<std::string>& dataHome);

    // XDG_DATA_HOME of this process, when set; read only by the programs'
    // entry points, never by the code the tests run in-process.
    static std::optional<std::string> dataHomeFromEnvironment();

    const std::string& base() const noexcept { return base_; }
    std::string queueDatabase() const { return base_ + "/queue.sqlite"; }
    std::string stagingDirectory() const { return base_ + "/staging"; }
    std::string indexDatabase() const { return base_ + "/index.sqlite"; }
    std::string queryLog() const { return base_ + "/query-log.jsonl"; }

    friend bool operator==(const AgentPaths&, const AgentPaths&) = default;

private:
    std::string base_;
};

}  // namespace orvo
