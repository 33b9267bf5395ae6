#include "OrvoCollectorAgent/Runtime/CollectorLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <fstream>
#include <iterator>
#include <thread>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"

namespace orvo {

namespace {

std::string lockPath(const std::string& stateFolder) { return stateFolder + "/" + CollectorLock::fileName; }

int lockWithoutWaiting(int fd, int operation) {
    int r;
    do {
        r = ::flock(fd, operation | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// The process id the file names; 0 when it names none.
pid_t pidInFile(int fd) {
    char text[32] = {};
    ssize_t n;
    do {
        n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    const char* end = text + n;
    while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
    long value = 0;
    const auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end || value <= 0) return 0;
    return static_cast<pid_t>(value);
}

// The holder writes its id right after it takes the lock; a reader that came
// between the two gives it a moment.
pid_t pidOfHolder(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (const pid_t pid = pidInFile(fd)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

}  // namespace

std::variant<CollectorLock, CollectorLock::HeldBy> CollectorLock::acquire(const std::string& stateFolder) {
    PrivateFolders::make(stateFolder);
    const std::string path = lockPath(stateFolder);
    // Never waits on a FIFO or device planted under the name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) throw FileSystemError::fromErrno(errno);
    CollectorLock lock(fd);
    // Only this user's own regular file is trusted; another user could hold a
    // lock on theirs for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(st.st_mode)) throw FileSystemError::fromErrno(EINVAL);
    if (st.st_uid != ::geteuid()) throw FileSystemError::fromErrno(EACCES);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) throw FileSystemError::fromErrno(errno);
    // A probe takes the lock shared for a moment: a busy lock is tried again
    // for a little while before it is called another collector's.
    int error = 0;
    for (int attempt = 0; attempt < 25; ++attempt) {
        error = lockWithoutWaiting(fd, LOCK_EX);
        if (error != EWOULDBLOCK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error == EWOULDBLOCK) return HeldBy{pidOfHolder(fd)};
    if (error != 0) throw FileSystemError::fromErrno(error);
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        throw FileSystemError::fromErrno(errno);
    return lock;
}

std::optional<CollectorLock::HeldBy> CollectorLock::holder(const std::string& stateFolder) noexcept {
    // Opening a FIFO for reading would wait for a writer for ever.
    const int fd = ::open(lockPath(stateFolder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const CollectorLock probe(fd);
    // Only this user's own private regular file (no one else may write it, as
    // for every file of the state folder) tells of a collector: another
    // account could hold a lock on a file it planted for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return std::nullopt;
    const int error = lockWithoutWaiting(fd, LOCK_SH);
    if (error == 0) {
        ::flock(fd, LOCK_UN);
        return std::nullopt;
    }
    if (error != EWOULDBLOCK) return std::nullopt;
    return HeldBy{pidOfHolder(fd)};
}

std::optional<std::vector<std::string>> CollectorLock::holderArguments(const std::string& stateFolder) {
    const auto held = holder(stateFolder);
    if (!held || held->pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(held->pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        words.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (words.empty()) return std::nullopt;
    words.erase(words.begin());
    return words;
}

std::optional<std::vector<std::string>> CollectorLock::agentArguments(const std::string& stateFolder) {
    if (!holder(stateFolder)) return std::nullopt;
    const auto arguments = holderArguments(stateFolder);
    // Arguments that cannot be read (another mount of /proc) are taken as the agent's.
    if (!arguments) return std::vector<std::string>{};
    if (!isAgent(*arguments)) return std::nullopt;
    return arguments;
}

bool CollectorLock::isAgent(const std::vector<std::string>& arguments) noexcept {
    for (const std::string& word : arguments)
        if (word == "--agent" || word == "--daemon") return true;
    return false;
}

CollectorLock::CollectorLock(CollectorLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CollectorLock& CollectorLock::operator=(CollectorLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Closing the descriptor lets the lock go; the file stays (removing it could
// let two processes lock two different files of one name).
CollectorLock::~CollectorLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvo
