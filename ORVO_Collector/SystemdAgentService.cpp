/*
 * Registers, inspects, starts and removes this user's background agent. It uses a systemd user
 * unit when systemctl accepts it, and otherwise a desktop autostart entry plus a process this
 * application starts itself. External commands go through the runner, whose exit code and captured
 * output decide each step. Whether the agent runs is asked of the running check, which by default
 * reads the agent's lock in the state folder. A detached start records its pid in process-wide
 * state that a reaper thread later fills with the exit status, which `startFailure` reads.
 */
#include "ORVO_Collector/SystemdAgentService.h"

#include "packaging/AgentUnitTemplate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "OrvoCollectorAgent/Runtime/AgentInterval.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"


// Passed to every spawned child, so it inherits this process's environment.
extern char** environ;

namespace orvo {

namespace {

// The whole text when there is no newline. systemctl's answer is compared on its first line only.
std::string firstLine(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// stat follows symlinks, so a link to an executable counts; a folder with its execute bit fails
// S_ISREG.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

SystemdAgentService::SystemdAgentService(std::string home, std::string agentProgram, std::string stateFolder,
                                         Runner runner, RunningCheck running, Starter starter, CollectorLog log)
    : home_(std::move(home)),
      agentProgram_(std::move(agentProgram)),
      stateFolder_(std::move(stateFolder)),
      runner_(std::move(runner)),
      running_(std::move(running)),
      starter_(std::move(starter)),
      log_(std::move(log)) {
    // The default check ignores the program path and asks only whether an agent holds the lock in
    // the state folder.
    if (!running_) running_ = [folder = stateFolder_](const std::string&) { return agentHoldsLock(folder); };
}

namespace {

// Both unit and autostart text are checked here before anything is written: the path must be
// absolute, with no control character, quote or backslash.
void checkProgramPath(const std::string& agentProgram) {
    if (agentProgram.empty() || agentProgram.front() != '/')
        throw AgentServiceError("the agent program's path is not absolute");
    for (const unsigned char c : agentProgram) {
        if (c < 0x20 || c == 0x7F) throw AgentServiceError("the agent program's path holds a control character");
        // systemd refuses a program path with these, however it is quoted.
        if (c == '"' || c == '\'' || c == '\\')
            throw AgentServiceError("the agent program's path holds a quote or a backslash, which systemd cannot start");
    }
}

// Writes `path` plus ".new", then renames it over `path`, so a reader sees either the old file or
// the whole new one. Filesystem errors, including from making the folder, become
// AgentServiceError.
void writeAtomically(const std::string& folder, const std::string& path, const std::string& text) {
    try {
        std::filesystem::create_directories(folder);
        const std::string temporary = path + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            // Checked after close, so a failed final flush also counts as a failed write.
            if (!out) throw AgentServiceError("could not write " + path);
        }
        std::filesystem::rename(temporary, path);
    } catch (const std::filesystem::filesystem_error&) {
        throw AgentServiceError("could not write " + path);
    }
}

}  // namespace

std::string SystemdAgentService::autostartText(const std::string& agentProgram) {
    checkProgramPath(agentProgram);
    // Desktop entry quoting: the path in double quotes, with ", `, $ and \ escaped.
    std::string quoted = "\"";
    for (const char c : agentProgram) {
        // The reserved character is put behind a backslash, and that backslash is itself escaped
        // for the entry's string form, hence two. Since the path check refuses quotes and
        // backslashes, only ` and $ reach this.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        // % starts a field code in Exec, so a literal one is doubled: "/opt/a%b" becomes
        // "/opt/a%%b".
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    quoted += "\"";
    // TryExec (a plain string: the path holds no backslash): an entry left
    // behind once the program was removed starts nothing.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=ORVO Collector background agent\n"
           "TryExec=" + agentProgram + "\n"
           "Exec=" + quoted + " --agent\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool SystemdAgentService::agentHoldsLock(const std::string& stateFolder) {
    return agentArguments(stateFolder).has_value();
}

std::optional<std::vector<std::string>> SystemdAgentService::agentArguments(const std::string& stateFolder) {
    return CollectorLock::agentArguments(stateFolder);
}

// Empty when no agent holds the lock; otherwise the interval is read from the running agent's own
// arguments.
std::optional<std::int64_t> SystemdAgentService::passInterval() {
    const auto arguments = agentArguments(stateFolder_);
    if (!arguments) return std::nullopt;
    return AgentInterval::of(*arguments);
}

namespace {

// The last agent this application started detached, and how it ended: read
// by startFailure on the runner's side while the reaper thread writes it.
struct DetachedStart {
    // Guards `pid` and `exitStatus`, which the reaper thread and `startFailure` touch from
    // different threads.
    std::mutex mutex;
    pid_t pid = -1;
    // Empty while the process has not ended, or after a new start resets it.
    std::optional<int> exitStatus;  // -1: ended by a signal
};
// A function-local static: one record shared by every service object in the process.
DetachedStart& lastDetached() {
    static DetachedStart start;
    return start;
}

// "Key=Value" lines of `systemctl show`.
std::string shown(const std::string& output, const std::string& key) {
    // Returns the value of the first line starting with "key=", or empty if none:
    // "ActiveState=failed\nSubState=failed" with key "SubState" gives "failed".
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(from, end - from);
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
        from = end + 1;
    }
    return {};
}

// For example status "1" and words "no key" give "it stopped at once with exit status 1: no key".
// An empty status or "-1" leaves the status out.
std::string endedAtOnce(const std::string& status, const std::string& words) {
    std::string said = "it stopped at once";
    if (!status.empty() && status != "-1") said += " with exit status " + status;
    if (!words.empty()) said += ": " + words;
    return said;
}

}  // namespace

// Polls every 100 ms until `startWait_` has passed, returning nothing as soon as the running check
// succeeds. It sleeps between polls, so it blocks its caller for up to `startWait_`.
std::optional<std::string> SystemdAgentService::startFailure() {
    const auto deadline = std::chrono::steady_clock::now() + startWait_;
    std::error_code ec;
    // Chosen once, before polling: an autostart entry means the agent was started detached, so its
    // recorded exit is consulted instead of systemd.
    const bool detached = std::filesystem::exists(autostartPath(), ec);
    for (;;) {
        if (running_ && running_(agentProgram_)) return std::nullopt;
        if (detached) {
            DetachedStart& start = lastDetached();
            std::lock_guard hold(start.mutex);
            // Any recorded end counts as a failure, even status 0, since the running check has
            // just said no agent runs.
            if (start.exitStatus) return endedAtOnce(std::to_string(*start.exitStatus), {});
        } else {
            std::string output;
            runner_({"systemctl", "--user", "show", "-p", "ActiveState", "-p", "SubState", "-p", "ExecMainStatus",
                     unitName},
                    &output);
            // SubState auto-restart is checked too, so a unit that systemd is about to start again
            // after an exit still counts as failed.
            if (shown(output, "ActiveState") == "failed" || shown(output, "SubState") == "auto-restart") {
                // The agent's own last words, as the unit's journal kept them.
                std::string journal;
                runner_({"journalctl", "--user", "-u", unitName, "-n", "20", "-o", "cat", "--no-pager"}, &journal);
                std::string words;
                std::size_t from = 0;
                while (from < journal.size()) {
                    std::size_t end = journal.find('\n', from);
                    if (end == std::string::npos) end = journal.size();
                    const std::string line = journal.substr(from, end - from);
                    // The last matching line wins; 14 is the length of the "orvo-collect: "
                    // prefix.
                    if (line.starts_with("orvo-collect: ")) words = line.substr(14);
                    from = end + 1;
                }
                return endedAtOnce(shown(output, "ExecMainStatus"), words);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The count is divided by 1000 with truncation: a count of 2500 reads "2 seconds".
    return "it did not start within " + std::to_string(startWait_.count() / 1000) + " seconds";
}

// Returns false for an empty argv or a failed spawn. posix_spawn, unlike posix_spawnp, does not
// search PATH, so argv[0] must be the program's path. All three standard streams go to /dev/null.
bool SystemdAgentService::startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: closing the application or its terminal does not end the agent.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child stays a child of the application until either ends; the
    // application reaps it when it exits (SIGCHLD is not ignored by Qt, so
    // a reaper thread waits for it).
    if (spawned != 0) return false;
    {
        DetachedStart& start = lastDetached();
        std::lock_guard hold(start.mutex);
        start.pid = pid;
        start.exitStatus.reset();
    }
    // Retries waitpid on EINTR. It stores the exit code, or -1 for a signal, only while this pid
    // is still the last one started, so an older child's end never overwrites a newer start's
    // record.
    std::thread([pid] {
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped != pid) return;
        DetachedStart& start = lastDetached();
        std::lock_guard hold(start.mutex);
        if (start.pid == pid) start.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }).detach();
    return true;
}

std::string SystemdAgentService::quoteExecWord(const std::string& word) {
    std::string quoted = "\"";
    for (const char c : word) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '%': quoted += "%%"; break;  // specifier
            // A `$` stays: systemd expands variables in the arguments only,
            // never in the program's path, where "$$" would name another file.
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

// Replaces the first exec placeholder with the quoted path, and throws if the template has none.
std::string SystemdAgentService::unitText(const std::string& agentProgram) {
    checkProgramPath(agentProgram);
    // The package's unit and this one come from one template.
    std::string text = agentUnitTemplate;
    constexpr std::string_view placeholder = "@ORVO_AGENT_EXEC@";
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) throw AgentServiceError("the agent's unit template names no program");
    text.replace(at, placeholder.size(), quoteExecWord(agentProgram));
    // A condition's path is taken as written, but for its specifiers.
    constexpr std::string_view conditionPlaceholder = "@ORVO_AGENT_PROGRAM@";
    std::string condition;
    for (const char c : agentProgram) condition += c == '%' ? std::string("%%") : std::string(1, c);
    // Each search resumes after the text just put in, so a path containing the placeholder is
    // never replaced again.
    for (std::size_t from = text.find(conditionPlaceholder); from != std::string::npos;
         from = text.find(conditionPlaceholder, from + condition.size()))
        text.replace(from, conditionPlaceholder.size(), condition);
    return text;
}

// The checks run in this order: a missing program is notFound before anything else, then running;
// an autostart entry means stopped; no unit file means notRegistered; otherwise systemctl's
// is-enabled answer decides.
AgentService::State SystemdAgentService::state() {
    if (!isExecutableFile(agentProgram_)) return State::notFound;
    std::error_code ec;
    if (running_ && running_(agentProgram_)) return State::running;
    if (std::filesystem::exists(autostartPath(), ec)) return State::stopped;
    if (!std::filesystem::exists(unitPath(), ec)) return State::notRegistered;
    std::string output;
    runner_({"systemctl", "--user", "is-enabled", unitName}, &output);
    return firstLine(output) == "enabled" ? State::stopped : State::notRegistered;
}

// Throws when the program is missing or, on the autostart path, when the agent cannot be started.
void SystemdAgentService::register_() {
    if (!isExecutableFile(agentProgram_)) throw AgentServiceError("the agent program is missing");
    std::error_code ec;
    if (std::filesystem::exists(unitPath(), ec)) {
        // Registered again from scratch; a failure here is not the caller's concern.
        std::string output;
        runner_({"systemctl", "--user", "is-enabled", unitName}, &output);
        // `disable --now` also stops a running unit before its file is rewritten.
        if (firstLine(output) == "enabled") runner_({"systemctl", "--user", "disable", "--now", unitName}, nullptr);
    }
    writeAtomically(unitFolder(), unitPath(), unitText(agentProgram_));
    // Both commands must exit 0; && skips enabling when the reload fails, which falls through to
    // the autostart path.
    if (runner_({"systemctl", "--user", "daemon-reload"}, nullptr) == 0 &&
        runner_({"systemctl", "--user", "enable", "--now", unitName}, nullptr) == 0) {
        // systemd runs it; an autostart entry left from before would start a second one.
        std::error_code removeError;
        // Errors are collected in `removeError`, so a missing entry does not throw.
        std::filesystem::remove(autostartPath(), removeError);
        return;
    }
    // No user manager here: the session starts the agent at login, and this
    // time the application does.
    writeAtomically(home_ + "/.config/autostart", autostartPath(), autostartText(agentProgram_));
    // The agent is started only when none already runs.
    if (running_ && running_(agentProgram_)) return;
    // No starter at all counts the same as a failed start.
    if (!starter_ || !starter_({agentProgram_, "--agent"})) throw AgentServiceError("the agent could not be started");
}

// Never throws: every failure is logged and the rest is left as it is.
void SystemdAgentService::unregister() {
    try {
        std::error_code ec;
        if (std::filesystem::exists(unitPath(), ec)) {
            runner_({"systemctl", "--user", "disable", "--now", unitName}, nullptr);
            // systemctl removes the link itself; without a user manager it is removed here.
            const std::filesystem::path wants = std::filesystem::path(unitFolder()) / "default.target.wants" / unitName;
            // Only a symlink is removed, so a regular file of that name stays.
            if (std::filesystem::is_symlink(wants, ec)) std::filesystem::remove(wants, ec);
            std::filesystem::remove(unitPath(), ec);
            runner_({"systemctl", "--user", "daemon-reload"}, nullptr);
        }
        std::filesystem::remove(autostartPath(), ec);
    } catch (...) {
        // Whatever is left is tried again at the next refresh.
        logCaught(log_, "agent_service.unregister_failed");
    }
}

// Runs argv through a PATH search with stdout captured and stdin and stderr on /dev/null. It
// returns the exit code, or -1 when the spawn or wait fails or a signal ended the child. `output`
// is set only when the wait succeeds.
int SystemdAgentService::spawn(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFDs[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's read end out of the child; dup2 onto fd 1 gives the child a copy
    // without that flag.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
            if (n > 0) {
                // Reading goes on past the cap so the child never blocks on a full pipe; the text
                // kept stops growing once it reaches 65536 bytes.
                if (text.size() < 65536) text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }
    ::close(pipeFDs[0]);
    if (spawned != 0) return -1;
    int status = 0;
    // Retried on EINTR; any other wait error returns -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output) *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvo
