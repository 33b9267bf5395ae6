/*
 * Lets processes of one user wake each other through Unix datagram sockets in the state folder's
 * signals folder. post lists that folder, sends the bare name to every socket file whose name
 * starts with "name@" and belongs to this effective user, and removes long-refusing ones. observe,
 * under mutex_, lazily opens the folder and the eventfd, binds a fresh socket per listener, then
 * starts or wakes the delivery thread. run polls the eventfd plus a snapshot of the listener
 * sockets, and deliver drains each ready socket, calling the handler only for well-formed
 * datagrams from this user.
 */
#include "Platform/Linux/LinuxNotificationCenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

namespace {

// A socket that refuses datagrams is removed only once it is older than this,
// so a listener that is still between bind and its first receive is never taken
// for a dead one.
constexpr time_t staleAfterSeconds = 10;
// Bounds names so deliver's payload buffer (this plus one byte) can tell an oversized datagram by
// its MSG_TRUNC flag.
constexpr std::size_t maxNameLength = 64;

// The address of `fileName` in the open folder `folderFD` whose path is
// `folderPath`: the path itself when it fits the socket address, else the same
// folder reached through the descriptor.
std::optional<sockaddr_un> addressOf(int folderFD, const std::string& folderPath, const std::string& fileName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folderPath + "/" + fileName;
    // sun_path is 108 bytes on Linux, and ">=" keeps room for the NUL: a 107-byte path fits, a
    // 108-byte one falls back to the descriptor path through /proc.
    if (path.size() >= sizeof address.sun_path) path = "/proc/self/fd/" + std::to_string(folderFD) + "/" + fileName;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    // The size checks above guarantee that the path plus its terminating NUL fits in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Only used as address text; folders are opened through descriptors, not through this path.
std::string signalsFolderPath(const std::string& stateFolder) {
    return stateFolder + "/" + std::string(LinuxNotificationCenter::folderName);
}

}  // namespace

// Because "@" and "/" are refused, the prefix "a@" in post matches only sockets of "a", never
// those of "ab" or of a path.
bool LinuxNotificationCenter::isValidName(std::string_view name) noexcept {
    if (name.empty() || name.size() > maxNameLength) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

LinuxNotificationCenter::LinuxNotificationCenter(std::string stateFolder, CollectorLog log)
    : stateFolder_(std::move(stateFolder)), log_(std::move(log)) {}

// Stop is requested before the wake-up, so the thread sees it as soon as poll returns; joining
// first means socket files are unlinked only after the thread stops using them.
LinuxNotificationCenter::~LinuxNotificationCenter() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wakeThread();
        thread_.join();
    }
    for (const auto& listener : listeners_) {
        if (folder_.isOpen()) ::unlinkat(folder_.get(), listener->fileName.c_str(), 0);
    }
}

// Writing 1 adds to the eventfd counter and makes it readable, which ends the thread's poll; a
// failed write is ignored.
void LinuxNotificationCenter::wakeThread() noexcept {
    if (!wake_.isOpen()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void LinuxNotificationCenter::post(std::string_view name) noexcept {
    try {
        if (!isValidName(name)) return;
        FileDescriptor state(::open(stateFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!state.isOpen()) return;
        const std::string folderNameText(folderName);
        FileDescriptor folder(
            ::openat(state.get(), folderNameText.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isOpen()) return;  // nobody has ever listened here
        // closedir closes the descriptor it was given, so listing gets a duplicate while folder
        // stays open for fstatat and unlinkat.
        const int listing = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return;
        DIR* dir = ::fdopendir(listing);
        if (dir == nullptr) {
            ::close(listing);
            return;
        }
        const std::string prefix = std::string(name) + "@";
        const std::string folderPath = signalsFolderPath(stateFolder_);
        FileDescriptor sender;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string fileName = entry->d_name;
            // A file name shorter than the prefix compares unequal here and is skipped.
            if (fileName.compare(0, prefix.size(), prefix) != 0) continue;
            struct stat st {};
            if (::fstatat(folder.get(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // AT_SYMLINK_NOFOLLOW plus these checks mean only socket files owned by this effective
            // user are sent to.
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
            const auto address = addressOf(folder.get(), folderPath, fileName);
            if (!address) continue;
            // The sending socket is created only once a matching listener is found, then reused
            // for the rest of the listing.
            if (!sender.isOpen()) {
                sender.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                if (!sender.isOpen()) break;
            }
            // Never blocks: a listener whose queue is full has wake-ups pending already.
            const ssize_t sent = ::sendto(sender.get(), name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
            // ECONNREFUSED means the file exists but no socket is bound to it. With
            // staleAfterSeconds 10, a file modified 3 seconds ago is kept and one modified 30
            // seconds ago is removed.
            if (sent < 0 && errno == ECONNREFUSED && ::time(nullptr) - st.st_mtime > staleAfterSeconds) {
                ::unlinkat(folder.get(), fileName.c_str(), 0);
            }
        }
        ::closedir(dir);
    } catch (const std::exception&) {
        // Posting reports nothing.
    }
}

// The folder and the eventfd are created once, under the lock, and then shared by every later
// registration.
std::optional<NotificationCenter::Token> LinuxNotificationCenter::observe(std::string_view name, Handler handler) {
    if (!isValidName(name) || !handler) return std::nullopt;
    std::lock_guard lock(mutex_);
    try {
        if (!folder_.isOpen()) {
            PrivateFolders::make(stateFolder_);
            FileDescriptor state(PrivateFile::openFolder(stateFolder_));
            folder_.reset(PrivateFile::openOwnSubfolder(state.get(), std::string(folderName)));
        }
        if (!wake_.isOpen()) {
            wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake_.isOpen()) return std::nullopt;
        }
    } catch (const FileSystemError&) {
        return std::nullopt;
    }

    auto listener = std::make_shared<Listener>();
    listener->name = std::string(name);
    // The random suffix lets several listeners of one name, in one process or many, each bind a
    // file of their own.
    listener->fileName = listener->name + "@" + PrivateFile::randomHex(8);
    listener->handler = std::move(handler);
    listener->socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener->socket.isOpen()) return std::nullopt;
    // The kernel attaches the sender's credentials to every datagram, so a
    // datagram from another user is recognised and dropped.
    const int on = 1;
    if (::setsockopt(listener->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return std::nullopt;
    const auto address = addressOf(folder_.get(), signalsFolderPath(stateFolder_), listener->fileName);
    if (!address) return std::nullopt;
    if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::nullopt;
    }
    // bind gives the socket file the umask's mode; only this user posts to it.
    if (::fchmodat(folder_.get(), listener->fileName.c_str(), 0600, 0) != 0) {
        ::unlinkat(folder_.get(), listener->fileName.c_str(), 0);
        return std::nullopt;
    }
    // Tokens count up from 1 in registration order and are never reused.
    listener->token = nextToken_++;
    listeners_.push_back(listener);
    // The first registration starts the thread; later ones wake it so that run takes a new
    // snapshot of listeners_ that includes the new socket.
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } else {
        wakeThread();  // the thread polls the new socket from its next round
    }
    return listener->token;
}

// Each round copies listeners_ under the lock, so poll and the handlers run without mutex_ and
// observe is never blocked by them.
void LinuxNotificationCenter::run(std::stop_token stop) {
    std::vector<std::shared_ptr<Listener>> current;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(mutex_);
            current = listeners_;
        }
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& listener : current) fds.push_back(pollfd{listener->socket.get(), POLLIN, 0});
        // A timeout of -1 waits with no limit. Any error other than EINTR ends the delivery thread
        // for good.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Reading the eventfd resets its counter to zero, so the next poll blocks again instead of
        // returning at once.
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
        if (stop.stop_requested()) return;
        // The offset of one skips fds[0], the eventfd; fds[i + 1] belongs to current[i].
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (fds[i + 1].revents != 0) deliver(*current[i]);
        }
    }
}

void LinuxNotificationCenter::deliver(Listener& listener) {
    char payload[maxNameLength + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    // The loop drains every queued datagram, since one poll wake-up may stand for several posts.
    for (;;) {
        iovec io{payload, sizeof payload};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(listener.socket.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: drained
        }
        bool fromThisUser = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            // The length check keeps the copy below within the control data the kernel actually
            // wrote.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                fromThisUser = credentials.uid == ::geteuid();
            }
        }
        // Datagrams from another user, or longer than 64 bytes (cut to 65 and flagged), are
        // dropped.
        if (!fromThisUser || (message.msg_flags & MSG_TRUNC) != 0) continue;
        if (std::string_view(payload, static_cast<std::size_t>(n)) != listener.name) continue;
        try {
            listener.handler();
        } catch (...) {
            // Handlers must not throw; one that does never ends the delivery thread.
            logCaught(log_, "signal.handler_failed");
        }
    }
}

}  // namespace orvo
