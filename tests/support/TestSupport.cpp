/*
 * Provides POSIX test helpers: a temporary folder that deletes itself, whole-file reads and
 * writes, and two ways to run programs. runProcess forks, ties three pipes to the child's standard
 * streams, feeds input from a thread while polling stdout and stderr, then reaps the child and
 * folds its wait status into one exit code. ChildProcess keeps a long-running child in its own
 * process group and hands out its stdout line by line through a buffer. Its stop, which the
 * destructor also runs, ends the whole group. eventually and eventuallyPoking retry a condition
 * until a deadline.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orvo::test {

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "orvo-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place inside templ's buffer, which then becomes the
    // path.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made unreadable by a test are opened up again so they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so the permission change never reaches a target outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error_code overload swallows failures, so the destructor never throws.
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    // Streaming the whole buffer copies every byte, NULs included; an empty file gives an empty
    // string.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
    // Missing parent folders are created first, and trunc replaces any existing contents.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << bytes;
}

namespace {
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    // The pointers borrow argv's strings, so argv must outlive the returned vector; execvp needs
    // the terminating nullptr.
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) yields 137, as a shell reports it; anything else, such as a
    // stop, gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::optional<fs::path>& cwd) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the executed program; the dup2 copies on 0, 1 and 2
    // lack the flag, so only those survive exec.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // Built before fork so the child does nothing but dup2, chdir and exec.
    auto ptrs = argvPointers(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // 126 for an unusable cwd and 127 for a failed exec follow shell convention, keeping them
        // apart from the program's own codes.
        if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
        execvp(ptrs[0], ptrs.data());
        _exit(127);
    }
    // The parent drops the child's ends; if the write ends of stdout and stderr stayed open here,
    // the read loop would never see end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // Feed standard input from a thread so a chatty child cannot dead-lock us.
    std::thread feeder([fd = inPipe[1], &input] {
        // Ignoring SIGPIPE, which is process-wide, turns a child that quits before reading all
        // input into a failed write that ends the loop instead of a killed test.
        signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what gives the child end of input.
        close(fd);
    });
    ProcessResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts streams not yet at end of file; the loop ends when both are retired.
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so a closed pipe is still read, and its 0 or error
            // retires it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // The feeder finishes once input is written or a write fails, so it is joined before the child
    // is reaped.
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = decodeStatus(status);
    return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    auto ptrs = argvPointers(argv);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own process group lets stop signal -pid_ and reach the child's descendants too.
        setpgid(0, 0);
        // A test program that dies (a sanitizer's halt) takes its servers with
        // it, so none is left holding the test runner's output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only stdout is captured; stderr stays shared with the test.
        dup2(outPipe[1], 1);
        if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
        execvp(ptrs[0], ptrs.data());
        _exit(127);
    }
    close(outPipe[1]);
    outFd_ = outPipe[0];
}

ChildProcess::~ChildProcess() { stop(); }

// Complete buffered lines are served first; a trailing fragment with no newline is never returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (outFd_ < 0) return std::nullopt;
        // The remaining time is recomputed each round, so several partial reads together stay
        // within timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n <= 0) {
            close(outFd_);
            outFd_ = -1;
            // After end of output the loop goes back once to check the buffer, then returns
            // nullopt.
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

void ChildProcess::stop() {
    if (pid_ > 0) {
        // Both the group and the pid itself are signalled, covering a child not yet in its own
        // group.
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        // 50 checks 100 ms apart give the child about five seconds to exit after SIGTERM.
        for (int i = 0; i < 50; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Both parts reset their handles, so a second stop, such as the destructor's after an explicit
    // call, does nothing.
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

bool peersRequired() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string value = ci;
    // CI=true or CI=1 gives true; CI unset, empty, "0" or "false" gives false.
    return !value.empty() && value != "0" && value != "false";
}

bool commandExists(const std::string& name) {
    // command -v exits 0 only when the shell can resolve the name.
    return runProcess({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).exitCode == 0;
}

fs::path peersDir() { return fs::path(ORVO_PEERS_DIR); }
fs::path sourceDir() { return fs::path(ORVO_SOURCE_DIR); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
    // An empty poke whose first and repeat delays both equal limit.
    return eventuallyPoking([] {}, condition, limit, limit, limit, poll);
}

bool eventuallyPoking(const std::function<void()>& poke, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit, std::chrono::milliseconds pokeEvery,
                      std::chrono::milliseconds firstPoke, std::chrono::milliseconds poll) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    auto nextPoke = start + firstPoke;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= nextPoke) {
            poke();
            // The next poke is timed from when this one returns.
            nextPoke = std::chrono::steady_clock::now() + pokeEvery;
        }
        std::this_thread::sleep_for(poll);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return condition();
}

}  // namespace orvo::test
