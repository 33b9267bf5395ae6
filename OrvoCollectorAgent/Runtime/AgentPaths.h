#pragma once
#include <string>

namespace orvo {

// The per-user state folder that the application and the agent share, and the
// files in it. Paths are plain concatenations: nothing is added or removed, so
// a home ending in "/" gives a doubled "/". No file-system access.
class AgentPaths {
public:
    // `home`: the user's home folder.
    explicit AgentPaths(const std::string& home);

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
