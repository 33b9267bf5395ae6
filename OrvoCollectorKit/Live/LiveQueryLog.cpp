/*
 * Keeps the live query log as a JSON-lines file that is appended under a lock and rotated into
 * numbered parts, and reads the log back. The base LiveQueryLog answers replay and hit look-ups by
 * scanning entries(), and its noexcept wrappers turn read failures into logged defaults.
 * FileLiveQueryLog instead keeps an in-memory index of received ids and of where each query's
 * latest answer lies. loadIndex builds that index on the first look-up from every part and the
 * current file, and append extends it once it is loaded. Each open refuses a symlink and passes
 * through requirePrivateLog.
 */
#include "OrvoCollectorKit/Live/LiveQueryLog.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

// The base version reads and decodes the whole log on every call.
bool LiveQueryLog::received(const std::string& queryID) const {
    for (const LiveQueryLogEntry& e : entries())
        if (e.queryID == queryID && e.event == "received") return true;
    return false;
}

// Scans from the newest entry, so the latest answer for the id wins.
std::optional<std::vector<LiveIndexHit>> LiveQueryLog::answeredHits(const std::string& queryID) const {
    const std::vector<LiveQueryLogEntry> all = entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->queryID == queryID && it->event == "answered") return it->hits;
    return std::nullopt;
}

// Any exception, not just a read failure, becomes false after being logged.
bool LiveQueryLog::hasReceived(const std::string& queryID, const CollectorLog& log) const noexcept {
    try {
        return received(queryID);
    } catch (...) {
        logCaught(log, "live.query_log_unreadable");
    }
    return false;
}

std::optional<std::vector<LiveIndexHit>> LiveQueryLog::hits(const std::string& queryID,
                                                             const CollectorLog& log) const noexcept {
    try {
        return answeredHits(queryID);
    } catch (...) {
        logCaught(log, "live.query_log_unreadable");
    }
    return std::nullopt;
}

namespace {

// Closes the descriptor on every exit path, including each throw after the open.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);  // a failure to close is not looked at
    }
};

// Only a regular file of this user's that nobody else may write is a part of
// the log: a planted FIFO would block, a stranger's file could forge lines.
void requirePrivateLog(int fd) {
    // The mask 022 rejects group and other write bits: 0644 passes, while 0664 or 0646 fails with
    // EACCES.
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        throw FileSystemError::fromErrno(EACCES);
}

// O_NOFOLLOW refuses a symlink as the last path component. O_NONBLOCK keeps the open of a FIFO
// from hanging before requirePrivateLog rejects it. The file is read in 64 KiB chunks until end of
// file, and a read interrupted by EINTR is retried.
std::string readWhole(const std::string& path) {
    std::string bytes;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw FileSystemError::fromErrno(errno);
    requirePrivateLog(file.fd);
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
    return bytes;
}

// Calls `line` with each decodable entry of `bytes`, its offset and length.
void eachEntry(const std::string& bytes,
               const std::function<void(LiveQueryLogEntry&&, std::uint64_t, std::uint64_t)>& line) {
    // The offset is the byte position where a line starts, and the length leaves out the newline;
    // answeredHits later reads exactly that range. A last line without a newline is still decoded.
    // Empty lines and DecodingError lines are skipped, but any other exception propagates.
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view text(bytes.data() + start, end - start);
        const std::size_t at = start;
        start = end + 1;
        if (text.empty()) continue;
        LiveQueryLogEntry entry;
        try {
            entry = LiveQueryLogEntry::fromJSON(readResponseJSON(text));
        } catch (const DecodingError&) {
            continue;  // a line that does not decode is skipped
        }
        line(std::move(entry), at, text.size());
    }
}

// Uses lstat, so a dangling or foreign symlink still counts as an existing part. readWhole then
// refuses it.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Counts consecutive parts from 1 and stops at the first gap: with parts 1, 2 and 4 on disk it
// returns 2.
std::uint64_t partsOf(const std::string& path) {
    std::uint64_t n = 0;
    while (exists(liveQueryLogPart(path, n + 1))) ++n;
    return n;
}

}  // namespace

// For "logs/query-log.jsonl" with n = 3, this yields "logs/query-log.3.jsonl".
std::string liveQueryLogPart(const std::string& path, std::uint64_t n) {
    const std::filesystem::path p(path);
    const std::string name = p.stem().string() + "." + std::to_string(n) + p.extension().string();
    return (p.parent_path() / name).string();
}

FileLiveQueryLog::FileLiveQueryLog(std::string path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {
    // PrivateFolders::make runs only when the path has a parent folder. A bare file name is
    // created in the working directory.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!folder.empty()) PrivateFolders::make(folder);
    // Private from its first byte; an existing file is left as it is.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::uint64_t FileLiveQueryLog::partCount() const { return partsOf(path_); }

// A later answered line replaces the recorded position of an earlier one, so feeding lines oldest
// first leaves the latest answer indexed.
void FileLiveQueryLog::indexLine(const LiveQueryLogEntry& entry, LineAt at) const {
    if (entry.event == "received") received_.insert(entry.queryID);
    if (entry.event == "answered") answered_[entry.queryID] = at;
}

// The maps are emptied before reading, so a retry after a failed load starts clean. Parts 1 to n
// are read first and the current file, numbered 0, last; with two parts the order is part 1, part
// 2, then the current file. This way its answers override older ones. An unreadable part is
// skipped, but an unreadable current file throws, clears the index and leaves loaded_ false, so
// the next look-up tries again.
void FileLiveQueryLog::loadIndex() const {
    if (loaded_) return;
    std::unordered_set<std::string> received;
    std::unordered_map<std::string, LineAt> answered;
    received_.swap(received);
    answered_.swap(answered);
    try {
        const std::uint64_t parts = partCount();
        for (std::uint64_t part = 1; part <= parts + 1; ++part) {
            const std::uint64_t number = part <= parts ? part : 0;
            std::string bytes;
            try {
                bytes = readWhole(number ? liveQueryLogPart(path_, number) : path_);
            } catch (const FileSystemError&) {
                if (number == 0) throw;
                continue;  // a part that is gone, or not this user's alone, is not read
            }
            eachEntry(bytes, [&](LiveQueryLogEntry&& e, std::uint64_t offset, std::uint64_t length) {
                indexLine(e, LineAt{number, offset, length});
            });
        }
    } catch (...) {
        received_.clear();
        answered_.clear();
        throw;
    }
    loaded_ = true;
}

// The lock covers loadIndex because it writes the mutable index members.
bool FileLiveQueryLog::received(const std::string& queryID) const {
    std::lock_guard guard(lock_);
    loadIndex();
    return received_.contains(queryID);
}

// Only the indexed line is read back, with pread at its recorded offset and length. A read that
// hits end of file early, or a line whose id or event no longer matches, is reported as EIO rather
// than returning another query's hits.
std::optional<std::vector<LiveIndexHit>> FileLiveQueryLog::answeredHits(const std::string& queryID) const {
    std::lock_guard guard(lock_);
    loadIndex();
    const auto found = answered_.find(queryID);
    if (found == answered_.end()) return std::nullopt;
    const LineAt at = found->second;
    const std::string file = at.part ? liveQueryLogPart(path_, at.part) : path_;
    Descriptor fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) throw FileSystemError::fromErrno(errno);
    requirePrivateLog(fd.fd);
    std::string line(at.length, '\0');
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::pread(fd.fd, line.data() + done, line.size() - done,
                                  static_cast<off_t>(at.offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno);
        }
        if (n == 0) throw FileSystemError::fromErrno(EIO);  // the file was cut under the index
        done += static_cast<std::size_t>(n);
    }
    const LiveQueryLogEntry entry = LiveQueryLogEntry::fromJSON(readResponseJSON(line));
    if (entry.queryID != queryID || entry.event != "answered") throw FileSystemError::fromErrno(EIO);
    return entry.hits;
}

// The entry is encoded before the lock is taken, so an encoding failure leaves the file untouched.
// The open has no O_CREAT, so a deleted log is not made again here. Rotation happens only when the
// file is non-empty and the line would push it past maxBytes_. With a maximum of 100, a size of 90
// and a 20-byte line, it rotates. An empty file always takes the line, however long it is.
void FileLiveQueryLog::append(const LiveQueryLogEntry& entry) {
    std::string line = JCS::encodeCanonical(entry);
    line.push_back('\n');
    std::lock_guard guard(lock_);
    Descriptor file{::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw FileSystemError::fromErrno(errno);
    requirePrivateLog(file.fd);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) throw FileSystemError::fromErrno(errno);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0 && size + line.size() > maxBytes_) {
        // The full file becomes the next part; the custodian's record is kept whole.
        const std::uint64_t part = partCount() + 1;
        const std::string target = liveQueryLogPart(path_, part);
        // link fails with EEXIST rather than replacing an existing part. Only after the link
        // succeeds is the current name removed, so the full file is never lost.
        if (::link(path_.c_str(), target.c_str()) != 0) throw FileSystemError::fromErrno(errno);
        if (::unlink(path_.c_str()) != 0) throw FileSystemError::fromErrno(errno);
        ::close(file.fd);
        file.fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0) throw FileSystemError::fromErrno(errno);
        // The file moved whole, so the offsets of lines indexed in part 0 stay valid under the new
        // part number. The received set holds no positions and needs no change.
        for (auto& [id, at] : answered_)
            if (at.part == 0) at.part = part;
        size = 0;
    }
    // Handles partial writes and retries after EINTR until the whole line, newline included, is
    // written.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The index is extended only once it is loaded; otherwise the first look-up reads this line
    // from disk. The line's offset is the file size taken before the write, since O_APPEND writes
    // at the end and lock_ is held throughout.
    if (loaded_) indexLine(entry, LineAt{0, size, line.size() - 1});
}

// Reads every part and the current file under the same lock that append holds.
std::vector<LiveQueryLogEntry> FileLiveQueryLog::entries() const {
    std::lock_guard guard(lock_);
    return readLiveQueryLog(path_);
}

std::vector<LiveQueryLogEntry> readLiveQueryLog(const std::string& path) {
    std::vector<LiveQueryLogEntry> out;
    const std::uint64_t parts = partsOf(path);
    // The current file first: a log that cannot be read is refused whole.
    const std::string current = readWhole(path);
    // The current file was read first but its entries are added last, after parts 1 to n, which
    // keeps the result oldest first.
    for (std::uint64_t part = 1; part <= parts; ++part) {
        std::string bytes;
        try {
            bytes = readWhole(liveQueryLogPart(path, part));
        } catch (const FileSystemError&) {
            continue;  // a part removed by the custodian meanwhile
        }
        eachEntry(bytes, [&](LiveQueryLogEntry&& e, std::uint64_t, std::uint64_t) { out.push_back(std::move(e)); });
    }
    eachEntry(current, [&](LiveQueryLogEntry&& e, std::uint64_t, std::uint64_t) { out.push_back(std::move(e)); });
    return out;
}

}  // namespace orvo
