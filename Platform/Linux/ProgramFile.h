#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/ProgramLook.h"
#include "Platform/Linux/StartingSignals.h"

namespace orvo {

// The program file this process runs from, and the path it was started by.
// A package removal unlinks that path; an upgrade puts another file under it
// (dpkg renames a new copy over it, another installer turns a link to a new
// copy): either way this process no longer runs the installed program. The
// path is looked up again each time (links followed), never /proc/self/exe,
// which keeps naming the old file after a link was turned.
class ProgramFile {
public:
    // The program as `argv0` names it: made absolute against the working
    // folder when it holds a "/", else found in PATH, as the shell found it.
    // When that does not name this process's own file now, the path
    // /proc/self/exe gives stands instead. None when neither can be looked at.
    static std::optional<ProgramFile> startedBy(const char* argv0) noexcept;
    // The program as /proc/self/exe names it now.
    static std::optional<ProgramFile> current() noexcept;
    // The file at `path` taken for the one this process runs from (tests).
    static std::optional<ProgramFile> at(const std::string& path) noexcept;

    const std::string& path() const noexcept { return path_; }
    // What the path names now.
    ProgramLook look() const noexcept;
    // How the program at the path fared when run in a child with only
    // "--version", and with the signals this process started with: it answers and exits 0, or it cannot be executed (the
    // errno: ENOEXEC for a file of no known format, ENOENT for a missing
    // interpreter), exits with another code, dies by a signal (a truncated
    // program) or does not end within `limit`.
    struct StartCheck {
        enum class Result { runs, cannotExecute, failed, died, noAnswer };
        Result result = Result::runs;
        // The errno, the exit code or the signal; 0 otherwise.
        int detail = 0;
    };
    StartCheck checkStarts(int limitSeconds, const StartingSignals& signals) const noexcept;
    // Runs the program at the path in this process with `argv`, every
    // descriptor but standard input, output and error closed on the way and
    // the signals put back as this process started with them. Returns only
    // when it could not be run, with the errno (the signals left restored).
    int execute(char* const argv[], const StartingSignals& signals) const noexcept;

private:
    ProgramFile(std::string path, dev_t device, ino_t inode) noexcept
        : path_(std::move(path)), device_(device), inode_(inode) {}
    std::string path_;
    dev_t device_;
    ino_t inode_;
};

}  // namespace orvo
