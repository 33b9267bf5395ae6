#include "ORVO_Collector/SystemdAgentService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>


extern char** environ;

namespace orvo {

namespace {

std::string firstLine(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

SystemdAgentService::SystemdAgentService(std::string home, std::string agentProgram, Runner runner)
    : home_(std::move(home)), agentProgram_(std::move(agentProgram)), runner_(std::move(runner)) {}

std::string SystemdAgentService::quoteExecWord(const std::string& word) {
    std::string quoted = "\"";
    for (const char c : word) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '%': quoted += "%%"; break;   // specifier
            case '$': quoted += "$$"; break;   // variable
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::string SystemdAgentService::unitText(const std::string& agentProgram) {
    if (agentProgram.empty() || agentProgram.front() != '/')
        throw AgentServiceError("the agent program's path is not absolute");
    for (const unsigned char c : agentProgram) {
        if (c < 0x20 || c == 0x7F) throw AgentServiceError("the agent program's path holds a control character");
    }
    return "[Unit]\n"
           "Description=ORVO Collector background agent\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + quoteExecWord(agentProgram) + " --agent\n"
           "Restart=on-failure\n"
           "RestartSec=60\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

AgentService::State SystemdAgentService::state() {
    if (!isExecutableFile(agentProgram_)) return State::notFound;
    std::error_code ec;
    if (!std::filesystem::exists(unitPath(), ec)) return State::notRegistered;
    std::string output;
    runner_({"systemctl", "--user", "is-enabled", unitName}, &output);
    return firstLine(output) == "enabled" ? State::running : State::notRegistered;
}

void SystemdAgentService::register_() {
    if (state() == State::running) {
        // Registered again from scratch; a failure here is not the caller's concern.
        runner_({"systemctl", "--user", "disable", "--now", unitName}, nullptr);
    }
    const std::string text = unitText(agentProgram_);
    try {
        std::filesystem::create_directories(unitFolder());
        const std::string temporary = unitPath() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            if (!out) throw AgentServiceError("could not write the agent's unit file");
        }
        std::filesystem::rename(temporary, unitPath());
    } catch (const std::filesystem::filesystem_error&) {
        throw AgentServiceError("could not write the agent's unit file");
    }
    if (runner_({"systemctl", "--user", "daemon-reload"}, nullptr) != 0)
        throw AgentServiceError("systemd did not load the agent's unit");
    if (runner_({"systemctl", "--user", "enable", "--now", unitName}, nullptr) != 0)
        throw AgentServiceError("systemd did not start the agent");
}

int SystemdAgentService::spawn(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFDs[2] = {-1, -1};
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
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output) *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvo
