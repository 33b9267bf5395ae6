#include "OrvoCollectorKit/Live/LiveQueryLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

bool LiveQueryLog::hasReceived(const std::string& queryID) const noexcept {
    try {
        for (const LiveQueryLogEntry& e : entries())
            if (e.queryID == queryID && e.event == "received") return true;
    } catch (...) {
    }
    return false;
}

std::optional<std::vector<LiveIndexHit>> LiveQueryLog::hits(const std::string& queryID) const noexcept {
    try {
        const std::vector<LiveQueryLogEntry> all = entries();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->queryID == queryID && it->event == "answered") return it->hits;
    } catch (...) {
    }
    return std::nullopt;
}

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);  // a failure to close is not looked at
    }
};

}  // namespace

FileLiveQueryLog::FileLiveQueryLog(std::string path) : path_(std::move(path)) {
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!folder.empty()) PrivateFolders::make(folder);
    // Private from its first byte; an existing file is left as it is.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void FileLiveQueryLog::append(const LiveQueryLogEntry& entry) {
    std::string line = JCS::encodeCanonical(entry);
    line.push_back('\n');
    std::lock_guard guard(lock_);
    Descriptor file{::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) throw FileSystemError::fromErrno(errno);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<LiveQueryLogEntry> FileLiveQueryLog::entries() const {
    std::lock_guard guard(lock_);
    return readLiveQueryLog(path_);
}

std::vector<LiveQueryLogEntry> readLiveQueryLog(const std::string& path) {
    std::string bytes;
    {
        Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (file.fd < 0) throw FileSystemError::fromErrno(errno);
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileSystemError::fromErrno(errno);
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::vector<LiveQueryLogEntry> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view line(bytes.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        try {
            out.push_back(LiveQueryLogEntry::fromJSON(readResponseJSON(line)));
        } catch (...) {
            // a line that does not decode is skipped
        }
    }
    return out;
}

}  // namespace orvo
