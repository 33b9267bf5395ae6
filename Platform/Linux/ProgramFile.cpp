#include "Platform/Linux/ProgramFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string_view>

namespace orvo {

namespace {

// The path /proc/self/exe names; none when it cannot be read, is cut short
// or names a file already gone.
std::optional<std::string> procPath() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) return std::nullopt;
    return path;
}

std::optional<std::string> workingFolder() {
    std::array<char, 4096> buffer{};
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return std::string(buffer.data());
}

std::optional<std::string> absolute(const std::string& path) {
    if (path.starts_with("/")) return path;
    const auto folder = workingFolder();
    if (!folder) return std::nullopt;
    return *folder + (folder->ends_with("/") ? "" : "/") + path;
}

bool executableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// What the shell ran for a name without "/": the first executable file of
// that name along PATH (an empty entry is the working folder).
std::optional<std::string> foundInPath(const std::string& name) {
    const char* variable = std::getenv("PATH");
    const std::string_view search = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = search.find(':', from);
        const std::string folder(search.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        const auto candidate = absolute((folder.empty() ? std::string(".") : folder) + "/" + name);
        if (candidate && executableFile(*candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        from = colon + 1;
    }
}

// Every descriptor above standard error is closed by the exec, whether or
// not whoever opened it asked for that (a library's socket, a duplicate).
void closeOnExec() noexcept {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

}  // namespace

// Only an allocation can fail below: that ends the program at its start
// (noexcept), which is no program file left unwatched without a word.
std::optional<ProgramFile> ProgramFile::startedBy(const char* argv0) noexcept {
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) return std::nullopt;
    std::optional<std::string> named;
    if (argv0 != nullptr && *argv0 != '\0') {
        const std::string given(argv0);
        named = given.find('/') != std::string::npos ? absolute(given) : foundInPath(given);
    }
    struct stat seen {};
    if (named && ::stat(named->c_str(), &seen) == 0 && seen.st_dev == running.st_dev && seen.st_ino == running.st_ino)
        return ProgramFile(std::move(*named), running.st_dev, running.st_ino);
    return current();
}

std::optional<ProgramFile> ProgramFile::current() noexcept {
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) return std::nullopt;
    auto path = procPath();
    if (!path) return std::nullopt;
    return ProgramFile(std::move(*path), running.st_dev, running.st_ino);
}

std::optional<ProgramFile> ProgramFile::at(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ProgramFile(path, st.st_dev, st.st_ino);
}

ProgramLook ProgramFile::look() const noexcept {
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        const int error = errno;
        // Nothing under the name, or a folder on its way gone: removed.
        if (error == ENOENT || error == ENOTDIR) return ProgramLook{ProgramLook::Seen::removed};
        return ProgramLook{ProgramLook::Seen::unknown, error};
    }
    if (named.st_dev == device_ && named.st_ino == inode_) return ProgramLook{ProgramLook::Seen::same};
    if (!S_ISREG(named.st_mode) || ::faccessat(AT_FDCWD, path_.c_str(), X_OK, AT_EACCESS) != 0)
        return ProgramLook{ProgramLook::Seen::unknown, 0};
    return ProgramLook{ProgramLook::Seen::replaced};
}

ProgramFile::StartCheck ProgramFile::checkStarts(int limitSeconds, const StartingSignals& signals) const noexcept {
    using Result = StartCheck::Result;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) return {Result::cannotExecute, ENOMEM};
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return {Result::cannotExecute, ENOMEM};
    }
    // The child says nothing on this process's output, and takes signals as
    // this program was given them (it blocks its stop signals for itself).
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    signals.applyTo(attributes);
    char version[] = "--version";
    char* const argv[] = {const_cast<char*>(path_.c_str()), version, nullptr};
    pid_t child = -1;
    const int error = ::posix_spawn(&child, path_.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return {Result::cannotExecute, error};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status) == 0 ? StartCheck{} : StartCheck{Result::failed, WEXITSTATUS(status)};
            return {Result::died, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        }
        if (ended < 0 && errno != EINTR) return {Result::noAnswer, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return {Result::noAnswer, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ProgramFile::execute(char* const argv[], const StartingSignals& signals) const noexcept {
    closeOnExec();
    const StartingSignals::Replaced replaced = signals.restore();
    ::execv(path_.c_str(), argv);
    const int error = errno;
    // Not replaced: this process goes on as it was.
    replaced.putBack();
    return error;
}

}  // namespace orvo
