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

    // What is wrong with `folder`/agent.json when it is there and load gives
    // none, in words that follow its name ("is not JSON", "is empty", "is a
    // folder, not a file", ...); none when it is missing or loads. Never
    // writes, never throws.
    static std::optional<std::string> problem(const std::string& folder) noexcept;
    // Whether `folder`/agent.json is a folder that holds something (the
    // program never removes such a folder: a person does).
    static bool isFolderWithContent(const std::string& folder) noexcept;
    // Why the background agent cannot use `folder`/agent.json, for a person:
    // the file, what is wrong with it (`problem`) and what mends it. With
    // `serverRecorded` (the queue names the firm's server) the agent writes
    // the file anew from it when it starts.
    static std::string problemWords(const std::string& folder, const std::string& problem, bool serverRecorded);
    // The file's path in `folder`.
    static std::string path(const std::string& folder);

    // Creates `folder` and its missing parents (mode 0700), then replaces
    // `folder`/agent.json atomically with a 0600 file. Throws FileSystemError;
    // an existing file is then left as it was.
    void save(const std::string& folder) const;
    // As save, in place of a broken file: an empty folder of that name is
    // removed first. Throws FileSystemError.
    void saveOver(const std::string& folder) const;

    // The file's bytes.
    std::string encoded() const;

    // `server` as a URL when it passes the collector's address rule (https to
    // any host, or http to a loopback host); none otherwise.
    std::optional<URL> serverURL() const;
};

}  // namespace orvo
