#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvo {

// One collector per state folder: the agent, --daemon and a one-shot run hold
// an exclusive flock on "<state folder>/collector.lock" from start-up to exit;
// the file's text is the holder's process id. The kernel drops the lock when
// the holder exits, however it ends, so a stale file never counts as a holder.
// Others learn whether a collector runs by probing the lock without waiting;
// unlike /proc/<pid>/exe, this needs no right to look into the holder (which
// makes itself non-dumpable).
class CollectorLock {
public:
    static constexpr const char* fileName = "collector.lock";

    // Another process holds the lock; its id when the file names one (0 when
    // it has not written it yet or wrote something else).
    struct HeldBy {
        pid_t pid = 0;
    };

    // Takes the lock for this process, creating the file (0600, never through
    // a link) and the state folder's own entry when missing. A probe holding
    // the lock for a moment is waited out briefly. Throws FileSystemError when
    // the file cannot be opened or is not this user's private regular file.
    static std::variant<CollectorLock, HeldBy> acquire(const std::string& stateFolder);

    // The process holding the lock, or none (also when the file is missing or
    // cannot be read). Creates nothing.
    static std::optional<HeldBy> holder(const std::string& stateFolder) noexcept;

    // The arguments (after the program's name) of the holding process, read
    // from /proc/<pid>/cmdline, which a non-dumpable process still shows to
    // its own user; none when no process holds the lock or they cannot be read.
    static std::optional<std::vector<std::string>> holderArguments(const std::string& stateFolder);

    // The arguments of the holder when it is a background collector (empty
    // when they cannot be read); none when no process holds the lock or the
    // holder is a one-shot run.
    static std::optional<std::vector<std::string>> agentArguments(const std::string& stateFolder);

    // Whether arguments like those are a background collector's (--agent or
    // --daemon) rather than a one-shot run's.
    static bool isAgent(const std::vector<std::string>& arguments) noexcept;

    CollectorLock(CollectorLock&& other) noexcept;
    CollectorLock& operator=(CollectorLock&& other) noexcept;
    CollectorLock(const CollectorLock&) = delete;
    CollectorLock& operator=(const CollectorLock&) = delete;
    ~CollectorLock();

private:
    explicit CollectorLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orvo
