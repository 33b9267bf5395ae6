#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {

// The contents of "agent.json" in the state folder: written by the
// application, read by the agent when it starts with --agent. The file is one
// JSON object with camel-case keys, sorted, without whitespace.
struct AgentConfig {
    std::string server;                       // "server": the collector API's base URL
    std::vector<std::string> sources;         // "sources": source names, in order, unchecked
    std::optional<std::string> deviceLabel;   // "deviceLabel": left out of the file when absent

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;

    // The configuration in `folder`/agent.json; none when the file is missing,
    // unreadable, not JSON, lacks "server" or "sources", or holds a value of the
    // wrong type under one of the three keys. Unknown keys are ignored. Never
    // writes, never throws.
    static std::optional<AgentConfig> load(const std::string& folder) noexcept;

    // Creates `folder` and its missing parents (mode 0700), then replaces
    // `folder`/agent.json atomically with a 0600 file. Throws FileSystemError;
    // an existing file is then left as it was.
    void save(const std::string& folder) const;

    // The file's bytes.
    std::string encoded() const;

    // `server` as a URL when it passes the collector's address rule (https to
    // any host, or http to a loopback host); none otherwise.
    std::optional<URL> serverURL() const;
};

}  // namespace orvo
