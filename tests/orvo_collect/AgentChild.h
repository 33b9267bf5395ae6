#pragma once
// The agent as a child process of a test, its standard output and error in
// files, so that the test reads its log while it runs and its exit code once
// it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::test {

class AgentChild {
public:
    AgentChild(const std::vector<std::string>& argv, const std::filesystem::path& folder)
        : outPath_(folder / "agent.out"), errPath_(folder / "agent.err") {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string out = outPath_.string(), err = errPath_.string();
        // A log left by an earlier agent in the folder is never read as this one's.
        std::filesystem::remove(outPath_);
        std::filesystem::remove(errPath_);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Ends with the test, whatever ends the test.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~AgentChild() {
        if (pid_ > 0 && !exitCode()) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    // The exit code once the agent has ended (128 + the signal when one ended it).
    std::optional<int> exitCode() {
        if (!exitCode_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitCode_;
    }
    int pid() const { return pid_; }
    std::string log() const { return std::filesystem::exists(errPath_) ? readFile(errPath_) : std::string(); }
    std::string output() const { return std::filesystem::exists(outPath_) ? readFile(outPath_) : std::string(); }
    // The log's bytes from `offset` on, moving `offset` past them: a test that
    // watches the log every millisecond reads only what is new.
    std::string logSince(std::size_t& offset) const {
        std::ifstream in(errPath_, std::ios::binary);
        if (!in) return {};
        in.seekg(static_cast<std::streamoff>(offset));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += bytes.size();
        return bytes;
    }

private:
    std::filesystem::path outPath_, errPath_;
    int pid_ = -1;
    std::optional<int> exitCode_;
};

}  // namespace orvo::test
