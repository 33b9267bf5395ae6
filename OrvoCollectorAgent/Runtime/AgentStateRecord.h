#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// What the background agent last said of itself, in "agent-state" in the
// state folder: running, waiting (and for what), or ended (and why). `status`
// and the application read it to tell why no agent runs, or what a running
// one waits for; the collector lock alone says whether one runs.
struct AgentStateRecord {
    static constexpr const char* fileName = "agent-state";
    // The longest file read; a longer one is not this record.
    static constexpr std::size_t maxBytes = 4096;

    enum class State { running, waiting, ended };
    State state = State::running;
    pid_t pid = 0;
    // For a person: what the agent waits for, or why it ended; empty while it runs.
    std::string words;

    friend bool operator==(const AgentStateRecord&, const AgentStateRecord&) = default;

    // "<state>\n<pid>\n<words>\n".
    std::string encoded() const;
    // None for anything that is not such a text (a words line with a control
    // character, a pid that is no positive number, more than maxBytes).
    static std::optional<AgentStateRecord> parse(std::string_view text) noexcept;
    // The record in `stateFolder`; none when missing, not this user's
    // private file, or not a record.
    static std::optional<AgentStateRecord> load(const std::string& stateFolder) noexcept;
    // Replaces the record in `stateFolder` atomically (0600). Throws FileSystemError.
    void save(const std::string& stateFolder) const;

    // What `record` adds to whether the agent runs, for status and the
    // application: what the running agent (holding the lock as `holder`)
    // waits for, or why none runs ("it ended: ..."; a record left by a
    // process that ended without a word says so); none when it collects or
    // left no record.
    static std::optional<std::string> note(const std::optional<AgentStateRecord>& record, bool running,
                                           std::optional<pid_t> holder);
};

}  // namespace orvo
